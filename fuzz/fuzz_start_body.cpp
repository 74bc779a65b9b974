// The /api/start body: the JSON reader that picks the "link" member out of
// whatever a client sends, and (in the Windows build's replay) the start
// handler that writes it to config.json. The input is the body as received.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json.h"
#include "json_read.h"
#include "start_config.h"
#include "utf8.h"

namespace {

using quorvel::fuzz::Check;

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = quorvel::utf8::Decode(s, i);
    if (d.len == 0) return false;
    i += d.len;
  }
  return true;
}

// Each byte that starts no valid sequence replaced by U+FFFD, as the
// writer's \ufffd and the reader's replacement both do.
std::string Sanitized(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto d = quorvel::utf8::Decode(s, i);
    if (d.len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, d.len));
      i += d.len;
    }
  }
  return out;
}

}  // namespace

// Nothing to set up; defined for the Windows replay driver, which calls it.
extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  // Whatever arrives: an error or valid UTF-8, and never more than three
  // bytes out per byte in (a lone byte becomes the 3-byte U+FFFD; an
  // escape gives fewer bytes than it takes), so the memory a body within
  // the start bound costs stays bounded.
  auto link = quorvel::json::ReadStringMember(body, "link");
  if (link) {
    Check(ValidUtf8(*link), "the link is valid UTF-8");
    Check(link->size() <= 3 * size, "the link is at most three times the body");
    // The same body read again gives the same answer.
    auto again = quorvel::json::ReadStringMember(body, "link");
    Check(again && *again == *link, "reading is deterministic");
  } else {
    Check(link.error_text().rfind("invalid json: ", 0) == 0, "errors say invalid json");
  }
  // On to the configuration file, where the platform has one.
  quorvel::fuzz::CheckStartThroughConfig(body, link);

  // The writer and the reader agree: the input as a link, written by the
  // daemon's JSON writer, reads back as itself (its non-UTF-8 bytes as
  // U+FFFD), also with other members around it and any case of the name.
  std::string expected = Sanitized(body);
  std::string doc = "{\"other\":[1,{\"link\":2}],";
  doc += (size & 1) ? "\"LINK\":" : "\"lin\xE2\x84\xAA\":";  // Kelvin sign folds to k
  quorvel::json::EncodeString(doc, body);
  doc += ",\"x\":null}";
  auto back = quorvel::json::ReadStringMember(doc, "link");
  Check(back.ok(), "a written link reads back");
  Check(*back == expected, "a written link reads back unchanged");

  // The first value ends the reading: trailing bytes are not looked at.
  auto trailing = quorvel::json::ReadStringMember(doc + std::string(body), "link");
  Check(trailing.ok() && *trailing == expected, "trailing bytes are ignored");
  return 0;
}
