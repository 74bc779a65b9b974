// The write-through check of the files the daemon writes as SYSTEM (the
// core's configuration): a link or a file with other names is refused.
// Wine follows a file link when it opens it, so the real files cannot show
// a link's refusal; the table of what the opened entry reports does.
#include <windows.h>

#include <gtest/gtest.h>

#include "fs_windows.h"

namespace quorvel {
namespace {

TEST(WriteThrough, RefusesLinksAndFilesWithOtherNames) {
  const std::string kLink = "refusing to write through a reparse point (a link to another place)";
  const std::string kNames = "refusing to write a file that has other names (hard links)";
  struct Case {
    DWORD attributes;
    DWORD links;
    std::string want;  // "" when writing is fine
    const char* what;
  } cases[] = {
      {FILE_ATTRIBUTE_NORMAL, 1, {}, "a plain file"},
      {FILE_ATTRIBUTE_ARCHIVE, 1, {}, "an archived file"},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, 1, {}, "read-only and hidden"},
      {FILE_ATTRIBUTE_NORMAL, 0, {}, "no link count (some file systems give none)"},
      {FILE_ATTRIBUTE_REPARSE_POINT, 1, kLink, "a symbolic link or a junction"},
      {FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, 1, kLink, "a link with other attributes"},
      {FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 1, kLink, "a folder link"},
      {FILE_ATTRIBUTE_REPARSE_POINT, 2, kLink, "a link that also has other names: the link first"},
      {FILE_ATTRIBUTE_NORMAL, 2, kNames, "a file with a second name"},
      {FILE_ATTRIBUTE_ARCHIVE, 1024, kNames, "a file with many names"},
      {FILE_ATTRIBUTE_NORMAL, 0xFFFFFFFF, kNames, "the largest count"},
  };
  for (const Case& c : cases) {
    BY_HANDLE_FILE_INFORMATION info{};
    info.dwFileAttributes = c.attributes;
    info.nNumberOfLinks = c.links;
    EXPECT_EQ(fs::WriteThroughRefusal(info), c.want) << c.what;
  }
}

}  // namespace
}  // namespace quorvel
