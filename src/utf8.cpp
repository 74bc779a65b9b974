/*
 * Encodes code points into UTF-8 and decodes one sequence at a time. Decoding refuses any byte
 * pattern that is not the shortest form of a scalar value.
 */
#include "utf8.h"

namespace quorvel::utf8 {

void Append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes carry 11 bits. For U+00E9, 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29,
    // giving 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

Decoded Decode(std::string_view s, std::size_t i) {
  // The caller must pass i < s.size(); only the bytes after s[i] are checked against the length.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  // The range for the second byte is narrowed by the lead byte. After 0xE0 and 0xF0, it rules out
  // overlong forms. After 0xED, it rules out surrogates D800–DFFF. After 0xF4, it rules out values
  // above 10FFFF. 0xC0, 0xC1 and 0xF5 and above are refused as leads.
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  if (b(i + 1) < lo || b(i + 1) > hi) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, n};
}

}  // namespace quorvel::utf8
