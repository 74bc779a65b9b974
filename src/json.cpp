/*
 * Turns Value trees into compact JSON text. Record shares one immutable member vector in the order
 * given, and Map sorts that vector by key first. EncodeTo switches on which variant alternative is
 * held and recurses into object members. Every key and string goes through EncodeString.
 */
#include "json.h"

#include <algorithm>

#include "utf8.h"

namespace quorvel::json {

Value Value::Record(std::vector<Member> members) {
  Value v;
  v.v_ = std::make_shared<const Object>(std::move(members));
  return v;
}

Value Value::Map(std::vector<Member> members) {
  // The sort is stable, so members with equal keys keep their given order; keys are compared byte
  // by byte as std::string.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  return Record(std::move(members));
}

void Value::EncodeTo(std::string& out) const {
  // The indices follow the declaration order of v_'s alternatives: null, bool, int64, string,
  // object.
  switch (v_.index()) {
    case 0: out += "null"; break;
    case 1: out += std::get<1>(v_) ? "true" : "false"; break;
    case 2: out += std::to_string(std::get<2>(v_)); break;
    case 3: EncodeString(out, std::get<3>(v_)); break;
    case 4: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : *std::get<4>(v_)) {
        if (!first) out += ',';
        first = false;
        EncodeString(out, key);
        out += ':';
        value.EncodeTo(out);
      }
      out += '}';
      break;
    }
  }
}

std::string Encode(const Value& v) {
  std::string out;
  v.EncodeTo(out);
  return out;
}

void EncodeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A length of 0 means the byte starts no valid sequence. That one byte becomes U+FFFD, and
    // reading resumes at the next byte.
    std::size_t n = utf8::Decode(s, i).len;
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9 in UTF-8. Checking n == 3 first keeps s[i + 1] and
    // s[i + 2] inside the string.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace quorvel::json
