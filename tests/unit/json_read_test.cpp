/*
 * Checks json::ReadStringMember, which takes JSON text and a member name and yields either that
 * member's string value or an error. A table of cases pins down what is accepted: the top level
 * may be an object or null, names match after case folding, and the last of repeated names wins.
 * Strings are unescaped, with U+FFFD in place of bad UTF-8 and lone surrogates, and values that
 * are only skipped still get strict syntax checks. A second test feeds millions of nested brackets
 * to show that nesting depth is not bounded by the call stack.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json_read.h"

namespace quorvel {
namespace {

// An empty optional in a case's want column means ReadStringMember must fail.
const std::optional<std::string> kError;
// Wraps an expected result; Text("") is what a missing member or a null top level yields, so an
// absent link reads as empty rather than as an error.
std::optional<std::string> Text(std::string s) { return s; }

TEST(JsonRead, StartBodies) {
  // UTF-8 encoding of U+FFFD, which the cases below expect once per bad byte or unpaired
  // surrogate, e.g. the three-byte encoded surrogate ED A0 80 yields three of them.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: an error
    const char* what;
  } cases[] = {
      // Top-level value.
      {"", kError, "empty"},
      {" \r\n\t", kError, "only space"},
      {"null", Text(""), "null"},
      {"{}", Text(""), "empty object"},
      {" {\"link\":\"abc\"} ", Text("abc"), "plain"},
      {"[]", kError, "array"},
      {"\"abc\"", kError, "string"},
      {"5", kError, "number"},
      {"true", kError, "boolean"},
      {"nul", kError, "truncated null"},
      {"\xEF\xBB\xBF{}", kError, "byte-order mark"},
      {"\f{}", kError, "form feed is no space"},
      // Whatever follows the value is not examined.
      {"{\"link\":\"abc\"}{[\"\xFF", Text("abc"), "trailing garbage"},
      {"{\"link\":\"abc\"}\n{\"link\":\"def\"}", Text("abc"), "second value"},
      {"nullnull", Text(""), "null then more"},
      // Member names.
      {"{\"LINK\":\"abc\"}", Text("abc"), "upper case"},
      {"{\"Link\":\"abc\"}", Text("abc"), "mixed case"},
      {"{\"lin\\u212a\":\"abc\"}", Text("abc"), "Kelvin sign escaped"},
      {"{\"lin\xE2\x84\xAA\":\"abc\"}", Text("abc"), "Kelvin sign raw"},
      {"{\"\\u006c\\u0069nk\":\"abc\"}", Text("abc"), "escaped letters"},
      {"{\"l\xC4\xB1nk\":\"abc\"}", Text(""), "dotless i does not fold"},
      {"{\"l\xC4\xB0nk\":\"abc\"}", Text(""), "dotted capital I does not fold"},
      {"{\"links\":\"abc\",\"lin\":\"x\",\"link \":\"y\"}", Text(""), "near names"},
      {"{\"li\\u0000nk\":\"abc\"}", Text(""), "embedded NUL"},
      {"{\"other\":\"x\",\"link\":\"abc\",\"more\":1}", Text("abc"), "others ignored"},
      {"{\"link\":\"a\",\"link\":\"b\"}", Text("b"), "last wins"},
      {"{\"link\":\"a\",\"LINK\":\"b\"}", Text("b"), "last folded wins"},
      {"{\"link\":null}", Text(""), "null value"},
      {"{\"link\":\"a\",\"link\":null}", Text("a"), "null changes nothing"},
      {"{\"link\":5}", kError, "number value"},
      {"{\"link\":true}", kError, "boolean value"},
      {"{\"link\":[\"a\"]}", kError, "array value"},
      {"{\"link\":{}}", kError, "object value"},
      {"{\"link\":\"a\",\"Link\":5}", kError, "wrong type after a string"},
      {"{\"link\":5,\"link\":\"a\"}", kError, "wrong type before a string"},
      {"{\"other\":5}", Text(""), "other member's type is free"},
      // Strings.
      {"{\"link\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", Text("\"\\/\b\f\n\r\t"), "short escapes"},
      {"{\"link\":\"\\u0041\\u00e9\\u20AC\\u0000\"}", Text(std::string("A\xC3\xA9\xE2\x82\xAC\0", 7)),
       "unicode escapes"},
      {"{\"link\":\"\\ud83d\\ude00\"}", Text("\xF0\x9F\x98\x80"), "surrogate pair"},
      {"{\"link\":\"\\ud800x\"}", Text(fffd + "x"), "lone high surrogate"},
      {"{\"link\":\"\\udc00\"}", Text(fffd), "lone low surrogate"},
      {"{\"link\":\"\\ud800\\ud800\\udc00\"}", Text(fffd + "\xF0\x90\x80\x80"), "high then pair"},
      {"{\"link\":\"\\ud800\\u0041\"}", Text(fffd + "A"), "high then letter"},
      {"{\"link\":\"\\udc00\\ud800\"}", Text(fffd + fffd), "reversed pair"},
      {"{\"link\":\"a\xFF" "b\"}", Text("a" + fffd + "b"), "invalid byte"},
      {"{\"link\":\"\xE2\x82\"}", Text(fffd + fffd), "truncated sequence"},
      {"{\"link\":\"\xED\xA0\x80\"}", Text(fffd + fffd + fffd), "encoded surrogate"},
      {"{\"link\":\"\xC0\xAF\"}", Text(fffd + fffd), "overlong"},
      {"{\"link\":\"\xF4\x90\x80\x80\"}", Text(fffd + fffd + fffd + fffd), "above U+10FFFF"},
      {"{\"link\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"}",
       Text("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"), "valid UTF-8 passes"},
      {"{\"link\":\"a\x01\"}", kError, "raw control character"},
      {"{\"link\":\"a\nb\"}", kError, "raw line feed"},
      {"{\"link\":\"\\x41\"}", kError, "unknown escape"},
      {"{\"link\":\"\\u12\"}", kError, "short unicode escape"},
      {"{\"link\":\"\\u12g4\"}", kError, "bad hex digit"},
      {"{\"link\":\"\\ud800\\u12\"}", kError, "bad escape after high surrogate"},
      // Syntax of the object and of skipped values.
      {"{\"a\":[1,{\"b\":null},[]],\"link\":\"x\",\"c\":{\"d\":[true,false,-1.5e+3,0,2E-2]}}",
       Text("x"), "nested values skipped"},
      {"{\"link\":\"abc\"", kError, "unclosed object"},
      {"{\"link\":\"abc", kError, "unclosed string"},
      {"{\"link\":", kError, "missing value"},
      {"{\"link\" \"abc\"}", kError, "missing colon"},
      {"{\"link\":\"abc\" \"x\":1}", kError, "missing comma"},
      {"{\"link\":\"abc\",}", kError, "trailing comma"},
      {"{link:\"abc\"}", kError, "bare name"},
      {"{'link':'abc'}", kError, "single quotes"},
      {"{\"a\":[1,],\"link\":\"x\"}", kError, "trailing comma in array"},
      {"{\"a\":[1 2]}", kError, "missing comma in array"},
      {"{\"a\":{\"b\"}}", kError, "member without value"},
      {"{\"a\":[}", kError, "mismatched close"},
      {"{\"a\":01}", kError, "leading zero"},
      {"{\"a\":1.}", kError, "no fraction digits"},
      {"{\"a\":-}", kError, "bare minus"},
      {"{\"a\":1e}", kError, "no exponent digits"},
      {"{\"a\":+1}", kError, "plus sign"},
      {"{\"a\":.5}", kError, "no integer part"},
      {"{\"a\":tru}", kError, "truncated literal"},
      {"{\"a\":True}", kError, "capitalised literal"},
      {"{\"a\":NaN}", kError, "NaN"},
      {"{\"a\":\"\xFF\"}", Text(""), "invalid UTF-8 in a skipped string"},
  };
  // Each case is read for the member "link"; since matching folds case, "LINK", "Link" and "lin"
  // followed by the Kelvin sign all count as that name.
  for (const auto& c : cases) {
    auto got = json::ReadStringMember(c.in, "link");
    if (c.want) {
      // ASSERT ends the whole test at the first case that fails unexpectedly, so got is
      // dereferenced below only after a success.
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error_text();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      // Only failure is checked for error cases; the error text is not compared.
      EXPECT_FALSE(got.ok()) << c.what;
    }
  }
}

// Checks that nesting depth costs heap rather than call stack: well-formed deep values are skipped
// and the member after them is still found, and unclosed deep input fails instead of crashing.
TEST(JsonRead, DeepNestingUsesNoCallStack) {
  // Deep enough that reading it recursively would overflow a thread's stack.
  const std::size_t depth = 2'000'000;
  std::string closed = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') +
                       ",\"link\":\"x\"}";
  auto got = json::ReadStringMember(closed, "link");
  ASSERT_TRUE(got.ok()) << got.error_text();
  EXPECT_EQ(*got, "x");

  // Builds depth/4 = 500000 nested objects, each opened by {"b": and closed after the innermost
  // value 1, so deep objects are covered as well as deep arrays.
  std::string objects = "{\"a\":";
  for (std::size_t i = 0; i < depth / 4; ++i) objects += "{\"b\":";
  objects += "1" + std::string(depth / 4, '}') + ",\"link\":\"y\"}";
  got = json::ReadStringMember(objects, "link");
  ASSERT_TRUE(got.ok()) << got.error_text();
  EXPECT_EQ(*got, "y");

  // Three failures: brackets never closed inside a skipped member, an array at the top level, and
  // deep arrays as the link value, which is a wrong type.
  EXPECT_FALSE(json::ReadStringMember("{\"a\":" + std::string(depth, '['), "link").ok());
  EXPECT_FALSE(json::ReadStringMember(std::string(depth, '['), "link").ok());
  EXPECT_FALSE(json::ReadStringMember("{\"link\":" + std::string(depth, '['), "link").ok());
}

}  // namespace
}  // namespace quorvel
