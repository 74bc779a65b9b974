/*
 * Checks json::Encode on Value trees and EncodeString on raw bytes: maps come out with keys
 * sorted, records in insertion order, and strings escaped.
 */
#include <gtest/gtest.h>

#include "json.h"

namespace quorvel::json {
namespace {

TEST(JsonWrite, MapsSortKeysRecordsKeepOrder) {
  EXPECT_EQ(Encode(Value::Map({{"service", true}, {"http", true}})), R"({"http":true,"service":true})");
  EXPECT_EQ(Encode(Value::Map({{"status", "enabled"}, {"proxy", true}})),
            R"({"proxy":true,"status":"enabled"})");
  // A record keeps "running" before "pid" even though sorting would swap them.
  EXPECT_EQ(Encode(Value::Record({{"running", true}, {"pid", 812}})), R"({"running":true,"pid":812})");
  EXPECT_EQ(Encode(Value::Record({})), "{}");
  EXPECT_EQ(Encode(Value()), "null");
  EXPECT_EQ(Encode(Value(std::int64_t{-42})), "-42");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC2\xB5 \xF0\x9F\x98\x80", "\"\xC2\xB5 \xF0\x9F\x98\x80\""},
      {"\xFF", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    EncodeString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace quorvel::json
