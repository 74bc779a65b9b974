// Reading the JSON bodies that clients send. Only what the daemon needs: one
// string member of an object, picked out by name, with every other member
// checked for syntax and skipped.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace quorvel::json {

// Reads the first JSON value in `input`; whatever follows that value is not
// looked at. The value must be an object or null.
//
// Returns the value of the object's member whose name equals `name` (ASCII)
// under Unicode simple case folding, so "LINK", "Link" and "lin\u212a" (the
// Kelvin sign) all match "link". When several members match, the last one
// with a string value wins; a null value changes nothing; no match, or a
// top-level null, gives the empty text. Escapes are resolved; bytes that are
// not UTF-8 and surrogate escapes that do not form a pair each become U+FFFD.
//
// Fails on empty input, malformed or truncated JSON, a top-level value other
// than an object or null, and a matching member whose value is neither a
// string nor null. Nesting of any depth is read without recursion.
ErrorOr<std::string> ReadStringMember(std::string_view input, std::string_view name);

}  // namespace quorvel::json
