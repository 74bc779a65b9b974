// The built quorvel-daemon.exe as Windows reads it: its version resource
// and its application manifest carry the project's version (QUORVEL_VERSION,
// from CMake) and what a shipped binary needs; its product version also
// names the commit built (quorvel_commit.h, written by the build).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "handle_windows.h"
#include "quorvel_commit.h"
#include "wide_windows.h"
#include "win_test_support.h"

namespace quorvel {
namespace {

// Built once on first call and reused by both tests, so every check reads the same file path.
const std::wstring& DaemonExe() {
  static const std::wstring exe = testing::BuildPath(QUORVEL_DAEMON_EXE);
  return exe;
}

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};

// Parses QUORVEL_VERSION as three unsigned fields, e.g. "1.4.2" gives 1, 4, 2; if fewer than three
// parse, the expectation fails and the unparsed fields stay 0.
Version ProjectVersion() {
  Version v;
  EXPECT_EQ(std::sscanf(QUORVEL_VERSION, "%u.%u.%u", &v.major, &v.minor, &v.patch), 3)
      << QUORVEL_VERSION;
  return v;
}

// A string of the block that the resource's first translation names, or
// "<missing>".
std::string StringValue(const std::vector<unsigned char>& info, const char* name) {
  // Laid out like one entry of the version resource's Translation list: a language, then a code
  // page, both 16-bit.
  struct Translation {
    WORD language, code_page;
  }* translation = nullptr;
  UINT size = 0;
  // Only the first translation is used; a missing list, or one shorter than a single pair, yields
  // "<no translation>" rather than reading past it.
  if (!::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &size) ||
      size < sizeof *translation)
    return "<no translation>";
  wchar_t block[64];
  // Each field is four lowercase hex digits, language first, so language 0x0409 with code page
  // 0x04b0 gives \StringFileInfo\040904b0\.
  std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translation->language,
                translation->code_page);
  wchar_t* value = nullptr;
  if (!::VerQueryValueW(info.data(), (block + WideFromUtf8(name)).c_str(),
                        reinterpret_cast<void**>(&value), &size))
    return "<missing>";
  // The size counts wide characters and may include the terminator, so trailing nulls are dropped
  // before comparing with the exact wanted text.
  std::wstring text(value, size);
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return Utf8FromWide(text);
}

TEST(Release, VersionResourceCarriesTheProjectVersion) {
  DWORD ignored = 0;
  // A size of zero means the file has no version resource or could not be read; the error code is
  // printed to tell these apart.
  DWORD size = ::GetFileVersionInfoSizeW(DaemonExe().c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource in " << Utf8FromWide(DaemonExe()) << ", error "
                      << ::GetLastError();
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(DaemonExe().c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  ASSERT_GE(fixed_size, sizeof *fixed);
  // A fixed-info block without this signature is not a valid VS_FIXEDFILEINFO, so the version
  // fields below would mean nothing.
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const Version v = ProjectVersion();
  // MAKELONG takes the low word first: 1.4.2 gives MS 0x00010004 and LS 0x00020000, the fourth
  // (build) part always 0.
  const DWORD ms = MAKELONG(v.minor, v.major), ls = MAKELONG(0, v.patch);
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const struct {
    const char* name;
    std::string want;
  } strings[] = {
      {"FileVersion", QUORVEL_VERSION},
      {"ProductVersion", QUORVEL_PRODUCT_VERSION_TEXT},
      {"ProductName", "Quorvel VPN"},
      {"FileDescription", "Quorvel VPN Daemon"},
      {"CompanyName", "Quorvel"},
      {"OriginalFilename", "quorvel-daemon.exe"},
      {"InternalName", "quorvel-daemon"},
  };
  // A missing translation or key shows up in the failure as its placeholder text rather than as an
  // empty string.
  for (const auto& s : strings) EXPECT_EQ(StringValue(info, s.name), s.want) << s.name;
  // The version, then the whole commit id (marked when the tree had changes
  // to tracked files), or "unknown" for a build outside a git checkout.
  const std::string product = StringValue(info, "ProductVersion");
  // The version's dots are escaped so they match only literal dots; then "+" must be followed by a
  // 40-hex-digit commit with an optional ".dirty", or "unknown".
  EXPECT_TRUE(std::regex_match(
      product, std::regex(std::regex_replace(std::string(QUORVEL_VERSION), std::regex("\\."), "\\.") +
                          "\\+([0-9a-f]{40}(\\.dirty)?|unknown)")))
      << product;
  EXPECT_TRUE(std::regex_match(StringValue(info, "LegalCopyright"),
                               std::regex("Copyright \\(C\\) [0-9]{4} Quorvel")))
      << StringValue(info, "LegalCopyright");
}

TEST(Release, ManifestRunsAsInvokerOnWindows10And11WithLongPaths) {
  // Mapped as data and image resource only, so the daemon's code is never run or initialized; only
  // its resources are readable.
  ScopedLibrary exe(::LoadLibraryExW(DaemonExe().c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(exe) << "error " << ::GetLastError();
  // The manifest the loader reads for an executable: RT_MANIFEST number 1.
  HRSRC found = ::FindResourceW(exe.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no manifest resource";
  HGLOBAL loaded = ::LoadResource(exe.get(), found);
  ASSERT_NE(loaded, nullptr);
  const char* bytes = static_cast<const char*>(::LockResource(loaded));
  // The resource is not null-terminated, so its length comes from SizeofResource.
  const std::string manifest(bytes, ::SizeofResource(exe.get(), found));

  const Version v = ProjectVersion();
  // Manifest versions have four parts; the fourth is fixed at 0, so 1.4.2 becomes 1.4.2.0.
  const std::string version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                              std::to_string(v.patch) + ".0";
  const struct {
    const char* what;
    std::string pattern;
  } wanted[] = {
      {"XML declaration", R"(^<\?xml version="1\.0" encoding="UTF-8" standalone="yes"\?>)"},
      {"identity with the project version",
       R"(<assemblyIdentity\s+type="win32"\s+name="Quorvel\.VPN\.Daemon"\s+version=")" +
           std::regex_replace(version, std::regex("\\."), "\\.") + R"("\s+processorArchitecture="\*"/>)"},
      {"asInvoker", R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"},
      {"Windows 10 and 11", R"(<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"/>)"},
      {"long paths",
       R"(<longPathAware xmlns="http://schemas\.microsoft\.com/SMI/2016/WindowsSettings">true</longPathAware>)"},
  };
  // regex_search lets each element sit anywhere in the manifest; only the XML declaration is
  // anchored, by its ^, to the start.
  for (const auto& w : wanted)
    EXPECT_TRUE(std::regex_search(manifest, std::regex(w.pattern))) << w.what << " in\n" << manifest;
}

}  // namespace
}  // namespace quorvel
