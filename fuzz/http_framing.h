// A small, strict reading of HTTP/1.1 request framing, written for the
// http_session fuzz model and independent of the server's parser: the
// request line, header fields, and where a body announced by
// Content-Length or chunked coding ends.
//
// Each piece can read strictly (what the HTTP/1.1 grammar allows) or
// leniently (what the grammar lets a server also accept: a bare LF as line
// end, a bare CR as a space, folded field lines, empty lines before the
// request line, bytes beyond the URI set in the target, HTTP/1.2 to 1.9).
// Where the two readings differ, a server may rightly do either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fuzz::framing {

struct Field {
  std::string name, value;  // the value without surrounding white space
};

struct Head {
  enum class Status {
    kComplete,    // the head ends within the input
    kIncomplete,  // the input ends first, with nothing wrong so far
    kBad,         // not a request head, whatever follows
  };
  Status status = Status::kIncomplete;
  std::string why;  // for kBad
  // Offsets from the start of the reading: where the request line begins
  // (after empty lines a lenient reading skips), just past it, and just
  // past the head. line_end is 0 until the request line is complete.
  std::size_t line_begin = 0, line_end = 0, end = 0;
  std::string method, target;
  int version = 0;  // 10 or 11; for kBad, the version refused, or 0
  std::vector<Field> fields;
};

Head ReadHead(std::string_view in, bool lenient);

// The first value of field `name` (any case), if there is one.
std::optional<std::string> First(const Head& head, std::string_view name);
bool EqualFold(std::string_view a, std::string_view b);

// How the body is delimited, from the header fields.
struct Framing {
  enum class Kind { kNone, kLength, kChunked, kBad };
  Kind kind = Kind::kNone;
  std::uint64_t length = 0;  // kLength
  std::string why;           // kBad
  // Status codes a server may refuse the request with: 400, and 501 for a
  // transfer coding other than chunked before it.
  bool may_be_501 = false;
  // The request's framing is sound only for a lenient reading that must
  // also close the connection after it (chunked coding in HTTP/1.0).
  bool close_after = false;
  // Transfer-Encoding whose codings leave the body's length unknown (chunked
  // not last, chunked twice, none at all, one that is no token): always kBad.
  bool transfer_coding_unknown_length = false;
};

Framing FramingOf(const Head& head, bool lenient);

// What a reading of field lines and chunk lines lets through beyond the
// grammar, each on its own: a server may take any of them and refuse the
// others. (A head's lenient reading takes them all.)
struct Leniency {
  bool bare_lf = false;  // a bare LF ends a chunk line or a trailer line
  bool bare_cr = false;  // a bare CR in a trailer value reads as a space
  bool fold = false;     // obs-fold: a trailer line that begins with white
                         // space continues the field before it
  static Leniency Strict() { return {}; }
  static Leniency All() { return {true, true, true}; }
};

// Reads a body framed as `f` from `in` at `at` (moved past what was read).
// kTooLarge: the length, or the chunk sizes announced so far, exceed
// `limit`; kCut: the input ends first; kBadOverLimit: a chunk line that is
// wrong after a size that would exceed the limit, which a server may call
// either (whether it checks the size or the line first is its own).
// The trailer fields come back as read: the grammar lets any field stand
// there, and what a server makes of framing fields in a trailer is its own.
struct Body {
  enum class Status { kDone, kCut, kBad, kTooLarge, kBadOverLimit };
  Status status = Status::kDone;
  std::string data;
  std::vector<Field> trailer;
};

Body ReadBody(std::string_view in, std::size_t& at, const Framing& f, std::uint64_t limit, Leniency lenient);

// Whether the connection persists after this request, by its version and
// the Connection field's options (close wins). nullopt: the Connection
// field is no list of tokens, which a server may refuse or ignore.
std::optional<bool> KeepAlive(const Head& head);

// Whether a field value is a list of tokens (#token: elements separated
// by commas and optional white space, empty elements allowed).
bool IsTokenList(std::string_view value);

}  // namespace quorvel::fuzz::framing
