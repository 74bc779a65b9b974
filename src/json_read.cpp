#include "json_read.h"

#include <cstdint>
#include <vector>

#include "utf8.h"

namespace quorvel::json {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// Whether `key` (valid UTF-8) equals the ASCII `name` under Unicode simple
// case folding. Besides the ASCII letters themselves, exactly two code
// points fold onto ASCII: U+017F (long s) onto "s" and U+212A (Kelvin sign)
// onto "k".
bool EqualFoldToAscii(std::string_view key, std::string_view name) {
  auto lower = [](std::uint32_t c) -> std::uint32_t { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    utf8::Decoded d = utf8::Decode(key, i);
    if (d.len == 0) return false;
    i += d.len;
    std::uint32_t cp = d.cp;
    if (cp == 0x017F) cp = 's';
    if (cp == 0x212A) cp = 'k';
    if (lower(cp) != lower(static_cast<unsigned char>(want))) return false;
  }
  return i == key.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  bool Consume(char c) {
    if (AtEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    auto digit = [&] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
    auto digits = [&] {
      if (!digit()) return false;
      while (digit()) ++pos_;
      return true;
    };
    Consume('-');
    if (Consume('0')) {
    } else if (!digits()) {
      return false;
    }
    if (Consume('.') && !digits()) return false;
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!Consume('+')) Consume('-');
      if (!digits()) return false;
    }
    return true;
  }

  // A string starting at the opening quote; its decoded text is appended to
  // `out` unless that is null.
  bool String(std::string* out) {
    if (!Consume('"')) return false;
    for (;;) {
      if (AtEnd()) return false;
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        // A run of plain ASCII is copied in one piece: configurations are
        // large and mostly that.
        std::size_t end = pos_ + 1;
        while (end < s_.size()) {
          unsigned char e = static_cast<unsigned char>(s_[end]);
          if (e < 0x20 || e >= 0x80 || e == '"' || e == '\\') break;
          ++end;
        }
        if (out) out->append(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      utf8::Decoded d = utf8::Decode(s_, pos_);
      if (d.len == 0) {
        // Each byte that starts no valid sequence stands for one U+FFFD.
        if (out) utf8::Append(*out, kReplacement);
        ++pos_;
      } else {
        if (out) out->append(s_.substr(pos_, d.len));
        pos_ += d.len;
      }
    }
  }

  // "name" followed by a colon.
  bool MemberName(std::string* out) {
    SkipSpace();
    if (!String(out)) return false;
    SkipSpace();
    return Consume(':');
  }

  // Checks and skips one value of any kind. Containers are tracked on an
  // explicit stack, so deep nesting costs heap, never call stack.
  bool SkipValue() {
    std::vector<bool> open;  // one entry per open container; true for an object
    for (;;) {
      SkipSpace();
      if (AtEnd()) return false;
      char c = Peek();
      if (c == '{' || c == '[') {
        ++pos_;
        SkipSpace();
        if (!Consume(c == '{' ? '}' : ']')) {
          open.push_back(c == '{');
          if (c == '{' && !MemberName(nullptr)) return false;
          continue;
        }
      } else if (c == '"') {
        if (!String(nullptr)) return false;
      } else if (c == 't') {
        if (!Literal("true")) return false;
      } else if (c == 'f') {
        if (!Literal("false")) return false;
      } else if (c == 'n') {
        if (!Literal("null")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!Number()) return false;
      } else {
        return false;
      }
      // A value has ended: close containers until one takes another element.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (Consume(',')) {
          if (open.back() && !MemberName(nullptr)) return false;
          break;
        }
        if (!Consume(open.back() ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  // The escape at the backslash.
  bool Escape(std::string* out) {
    ++pos_;
    if (AtEnd()) return false;
    char e = s_[pos_++];
    char plain;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        int unit = Hex4(pos_);
        if (unit < 0) return false;
        pos_ += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // Only a high surrogate directly followed by an escaped low one
          // makes a character; anything else is one U+FFFD, and what
          // follows is read on its own.
          int low = -1;
          if (cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") low = Hex4(pos_ + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            pos_ += 6;
          } else {
            cp = kReplacement;
          }
        }
        if (out) utf8::Append(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }

  int Hex4(std::size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = HexValue(s_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

Failure Invalid(const char* why) { return Failure{std::string("invalid json: ") + why}; }

}  // namespace

ErrorOr<std::string> ReadStringMember(std::string_view input, std::string_view name) {
  Reader in(input);
  in.SkipSpace();
  if (in.AtEnd()) return Invalid("no value");
  std::string result;
  if (in.Peek() == 'n') {
    if (!in.Literal("null")) return Invalid("syntax");
    return result;
  }
  if (!in.Consume('{')) return Invalid("not an object");
  in.SkipSpace();
  if (in.Consume('}')) return result;
  for (;;) {
    std::string key;
    if (!in.MemberName(&key)) return Invalid("syntax");
    in.SkipSpace();
    if (!in.AtEnd() && EqualFoldToAscii(key, name)) {
      if (in.Peek() == '"') {
        std::string value;
        if (!in.String(&value)) return Invalid("syntax");
        result = std::move(value);
      } else if (in.Peek() == 'n') {
        if (!in.Literal("null")) return Invalid("syntax");
      } else {
        return Invalid("member is not a string");
      }
    } else if (!in.SkipValue()) {
      return Invalid("syntax");
    }
    in.SkipSpace();
    if (in.Consume('}')) return result;
    if (!in.Consume(',')) return Invalid("syntax");
  }
}

}  // namespace quorvel::json
