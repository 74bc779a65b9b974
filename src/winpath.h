// Lexical Windows path handling: backslash separators, a volume ("C:" or
// "\\server\share") kept in front, empty and "." elements dropped, ".."
// cancelling the element before it. Nothing touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel::winpath {

// The volume name at the start of `path`: "C:", "\\server\share", or empty.
std::string_view VolumeName(std::string_view path);

// The shortest lexically equal path; "." for an empty result.
std::string Clean(std::string_view path);

// Joins the non-empty elements with backslashes and cleans the result;
// empty when every element is empty.
std::string Join(std::initializer_list<std::string_view> elements);

// The path without its last element, cleaned; a file directly under a
// drive root gives that root ("C:\a.exe" -> "C:\").
std::string Dir(std::string_view path);

}  // namespace quorvel::winpath
