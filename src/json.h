// JSON values as the daemon writes them: compact, one line, members of a
// map in ascending byte order of their keys, members of a record in the
// order given, and text escaped so that it is safe inside HTML as well.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::json {

class Value;
using Member = std::pair<std::string, Value>;

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}

  // An object whose members keep the order given (a record).
  static Value Record(std::vector<Member> members);
  // An object whose members are sorted by key (a map).
  static Value Map(std::vector<Member> members);

  void EncodeTo(std::string& out) const;

 private:
  using Object = std::vector<Member>;
  std::variant<std::nullptr_t, bool, std::int64_t, std::string, std::shared_ptr<const Object>> v_;
};

std::string Encode(const Value& v);

// Appends `text` as a JSON string: quotes, backslash escapes, \u00XX for
// other control bytes, \u003c \u003e \u0026 for < > &, \u2028 \u2029 for
// the line and paragraph separators, \ufffd for bytes that are not UTF-8.
void EncodeString(std::string& out, std::string_view text);

}  // namespace quorvel::json
