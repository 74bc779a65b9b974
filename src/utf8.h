// UTF-8 decoding and encoding for the JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::utf8 {

struct Decoded {
  std::uint32_t cp;  // the code point
  std::size_t len;   // bytes taken; 0 when s[i] starts no valid sequence
};

// Decodes the sequence at s[i]. Overlong forms, encoded surrogates, values
// above U+10FFFF and truncated sequences are invalid (len 0).
Decoded Decode(std::string_view s, std::size_t i);

// Appends the code point's encoding.
void Append(std::string& out, std::uint32_t cp);

}  // namespace quorvel::utf8
