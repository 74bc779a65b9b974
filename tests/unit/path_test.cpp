/*
 * Checks the URL path helpers and the Windows path helpers against fixed inputs. Percent-decoding
 * yields no value for a broken escape, cleaning turns any path into a rooted one without empty,
 * "." or ".." segments, and escaping makes a path safe to put in a Location header. The Windows
 * cases show how joining, cleaning and taking the directory treat drives, UNC shares and relative
 * paths.
 */
#include <gtest/gtest.h>

#include "url.h"
#include "winpath.h"

namespace quorvel {
namespace {

TEST(UrlPath, DecodeRejectsBadEscapes) {
  EXPECT_EQ(url::DecodePath("/api/%68ealth"), "/api/health");
  // A plus sign is kept as it is, and %2F turns into a real slash, so decoding can add segments;
  // cleaning is a separate step.
  EXPECT_EQ(url::DecodePath("/a+b%2Fc"), "/a+b/c");
  EXPECT_EQ(url::DecodePath("/%e2%82%ac"), "/\xE2\x82\xAC");
  // Each case is a "%" without two hex digits after it: at the end, with one digit, or with a
  // non-hex character.
  for (const char* bad : {"/%", "/%4", "/%zz", "/%g0", "/a%2"})
    EXPECT_EQ(url::DecodePath(bad), std::nullopt) << bad;
}

TEST(UrlPath, Clean) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},           {"/", "/"},
      {"/api/health", "/api/health"},
      {"/api//health", "/api/health"},
      {"/api/./health", "/api/health"},
      {"/api/x/../health", "/api/health"},
      {"/../api/health", "/api/health"},
      {"/api/health/", "/api/health/"},
      {"/api//health/", "/api/health/"},
      {"//", "/"},         {"/./", "/"},
      {"api/health", "/api/health"},
  };
  // An empty path gives "/", a missing leading slash is added, ".." at the root is dropped, and a
  // trailing slash is kept.
  for (const auto& c : cases) EXPECT_EQ(url::CleanPath(c.in), c.out) << c.in;
}

TEST(UrlPath, EscapeForLocation) {
  EXPECT_EQ(url::EscapePath("/api/health"), "/api/health");
  EXPECT_EQ(url::EscapePath("/a b\r\n"), "/a%20b%0D%0A");
  EXPECT_EQ(url::EscapePath("/\xC2\xB5"), "/%C2%B5");
  // "?", "#" and "%" are escaped too, with uppercase hex, so the path cannot begin a query or a
  // fragment or look like an escape.
  EXPECT_EQ(url::EscapePath("/a?b#c%"), "/a%3Fb%23c%25");
}

TEST(WinPath, JoinCleanDir) {
  EXPECT_EQ(winpath::Join({"C:\\dir", "xray", "xray.exe"}), "C:\\dir\\xray\\xray.exe");
  EXPECT_EQ(winpath::Join({"C:\\dir\\", "xray", "config.json"}), "C:\\dir\\xray\\config.json");
  EXPECT_EQ(winpath::Join({"", "xray", "xray.exe"}), "xray\\xray.exe");
  // Forward slashes become backslashes, and ".", ".." and doubled separators are resolved before
  // the last part is added.
  EXPECT_EQ(winpath::Join({"C:/a//b/./c/..", "x"}), "C:\\a\\b\\x");
  // ".." never climbs above a UNC share's root.
  EXPECT_EQ(winpath::Join({"\\\\srv\\share\\d", "..", "..", "x"}), "\\\\srv\\share\\x");
  EXPECT_EQ(winpath::Join({"", ""}), "");
  // Leading ".." in a relative path is kept, but ".." above a drive root is dropped; an empty path
  // cleans to ".".
  EXPECT_EQ(winpath::Clean("..\\a\\..\\..\\b"), "..\\..\\b");
  EXPECT_EQ(winpath::Clean("C:\\..\\a"), "C:\\a");
  EXPECT_EQ(winpath::Clean(""), ".");

  EXPECT_EQ(winpath::Dir("C:\\dir\\quorvel-daemon.exe"), "C:\\dir");
  // When the parent is a root (a drive or a share), the trailing separator is kept; a bare file
  // name gives ".".
  EXPECT_EQ(winpath::Dir("C:\\quorvel-daemon.exe"), "C:\\");
  EXPECT_EQ(winpath::Dir("Z:\\tmp\\x y\\xray\\xray.exe"), "Z:\\tmp\\x y\\xray");
  EXPECT_EQ(winpath::Dir("\\\\srv\\share\\a.exe"), "\\\\srv\\share\\");
  EXPECT_EQ(winpath::Dir("a.exe"), ".");
}

}  // namespace
}  // namespace quorvel
