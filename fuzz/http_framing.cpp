/*
 * A reference HTTP/1.x request reader for the fuzz checks. ReadHead splits the request line and
 * field lines into a Head. FramingOf then decides from those fields whether a body follows and how
 * it is delimited. ReadBody reads that body, by length or by chunks, from an offset the caller
 * passes and advances. A lenient flag or Leniency widens what is accepted: bare LF, folded lines,
 * bare CR, leading empty lines, and HTTP/1.x minors above 1. Running out of bytes is kept apart
 * from malformed input, so a caller can tell "wait for more" from "refuse".
 */
#include "http_framing.h"

#include <cstring>
#include <limits>

namespace quorvel::fuzz::framing {
namespace {

bool IsTchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The c != 0 test matters because strchr also finds the string's terminating NUL, so byte 0
  // would otherwise count as a tchar.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTchar(c)) return false;
  return true;
}

// The bytes of a request-target's URI forms (origin, absolute, authority,
// asterisk): unreserved, percent, sub-delims, ":@/?" and the brackets of an
// IP literal.
bool IsTargetChar(unsigned char c, bool lenient) {
  // A lenient target takes any byte but controls, space and DEL, bytes of 0x80 and up included; a
  // strict one takes only the URI set below.
  if (lenient) return (c > 0x20 && c < 0x7F) || c >= 0x80;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("-._~%!$&'()*+,;=:@/?[]", c) != nullptr;
}

// Tab, space, visible ASCII and any byte of 0x80 or more (obs-text); every other control byte and
// DEL are refused.
bool IsFieldByte(unsigned char c) { return c == '\t' || c == ' ' || (c > 0x20 && c != 0x7F); }

// Only the HTTP optional white space, so a CR, LF or vertical tab is never trimmed away.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A line end at `i`: its length, 0 when the input ends first (a CR as the
// last byte), -1 when there is none here.
int LineEnd(std::string_view in, std::size_t i, bool lenient) {
  if (i >= in.size()) return 0;
  // A strict reading returns -1 for a bare LF, so the callers see it as a stray byte and refuse
  // it.
  if (in[i] == '\n') return lenient ? 1 : -1;
  if (in[i] != '\r') return -1;
  // A CR as the last byte may still become CRLF, so it counts as incomplete rather than bad.
  if (i + 1 >= in.size()) return 0;
  return in[i + 1] == '\n' ? 2 : -1;
}

// Splits a field value as a list: elements trimmed, empty ones dropped.
std::vector<std::string_view> ListOf(std::string_view v) {
  std::vector<std::string_view> out;
  // Example: " a, ,b," gives {"a", "b"}; a value with no comma gives one element, or none when it
  // is blank.
  for (;;) {
    auto comma = v.find(',');
    std::string_view e = Trim(v.substr(0, comma));
    if (!e.empty()) out.push_back(e);
    if (comma == std::string_view::npos) return out;
    v.remove_prefix(comma + 1);
  }
}

bool ParseDecimal(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // This holds exactly when v*10+d would exceed the maximum, so "18446744073709551616" fails on
    // its last digit instead of wrapping.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

Head Bad(Head h, const char* why) {
  // The head keeps whatever was already read (method, target, version), so a caller can still use
  // them when refusing.
  h.status = Head::Status::kBad;
  h.why = why;
  return h;
}

// Reads field lines from `at` up to and including the empty line that ends
// them (a head's fields, or a chunked body's trailer section).
Head::Status ReadFields(std::string_view in, std::size_t& at, Leniency lenient, bool after_start_line,
                        std::vector<Field>& fields, std::string& why) {
  // True until the first field is stored, so a fold right after the request line is told apart
  // from a fold of a real field.
  bool first_line = after_start_line;
  for (;;) {
    if (at >= in.size()) return Head::Status::kIncomplete;
    int eol = LineEnd(in, at, lenient.bare_lf);
    if (eol == 0) return Head::Status::kIncomplete;
    if (eol > 0) {
      at += static_cast<std::size_t>(eol);
      return Head::Status::kComplete;
    }
    // LineEnd returned -1 here on a CR, so that CR is followed by something other than LF.
    if (in[at] == '\r') {
      why = "bare CR";
      return Head::Status::kBad;
    }
    // A line that starts with space or tab is an obs-fold continuation and has no name of its own.
    const bool continued = IsSpace(in[at]);
    if (continued && !lenient.fold) {
      why = first_line ? "white space before the first field" : "folded field line";
      return Head::Status::kBad;
    }
    // A head's lenient reading drops white space between the request line
    // and the first field; a trailer has no such line to follow.
    if (continued && fields.empty() && !after_start_line) {
      why = "white space before the first trailer field";
      return Head::Status::kBad;
    }
    std::string name;
    if (!continued) {
      std::size_t colon = at;
      while (colon < in.size() && IsTchar(static_cast<unsigned char>(in[colon]))) ++colon;
      // A name running to the end of the input might still be completed by more bytes.
      if (colon >= in.size()) return Head::Status::kIncomplete;
      // The name must be non-empty and followed directly by ':', so "Host :" is refused at the
      // space.
      if (in[colon] != ':' || colon == at) {
        why = "bad field name";
        return Head::Status::kBad;
      }
      name.assign(in.substr(at, colon - at));
      at = colon + 1;
    }
    // The value, to the line end: a lenient reading takes a bare CR for a
    // space and a bare LF for the end.
    std::string value;
    for (;;) {
      if (at >= in.size()) return Head::Status::kIncomplete;
      int end = LineEnd(in, at, lenient.bare_lf);
      if (end == 0) return Head::Status::kIncomplete;
      if (end > 0) {
        at += static_cast<std::size_t>(end);
        break;
      }
      unsigned char c = static_cast<unsigned char>(in[at]);
      // A CR that starts CRLF was already taken by LineEnd above, so only a bare CR reaches this
      // test.
      if (c == '\r' && lenient.bare_cr) {
        value += ' ';
      } else if (IsFieldByte(c)) {
        value += static_cast<char>(c);
      } else {
        why = c == '\r' ? "bare CR in a field" : c == '\n' ? "bare LF in a field" : "control byte in a field";
        return Head::Status::kBad;
      }
      ++at;
    }
    std::string_view trimmed = Trim(value);
    if (continued) {
      // A folded line continues the field before it; white space alone
      // between the request line and the first field is dropped.
      if (!first_line && !fields.empty() && !trimmed.empty()) {
        Field& last = fields.back();
        // Example: "A: x" then " y" gives "x y"; if A's value was empty it becomes "y". A fold of
        // white space alone adds nothing.
        last.value = std::string(Trim(last.value.empty() ? std::string(trimmed) : last.value + " " + std::string(trimmed)));
      }
      continue;
    }
    // Repeated names stay separate fields in arrival order; First returns the earliest.
    fields.push_back({std::move(name), std::string(trimmed)});
    first_line = false;
  }
}

}  // namespace

// Folds ASCII letters only; bytes of 0x80 and up must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns the first field whose name matches without regard to case; a present but empty value
// gives "", not nullopt.
std::optional<std::string> First(const Head& head, std::string_view name) {
  for (const Field& f : head.fields)
    if (EqualFold(f.name, name)) return f.value;
  return std::nullopt;
}

Head ReadHead(std::string_view in, bool lenient) {
  Head h;
  std::size_t at = 0;
  // Empty lines before a request line: a lenient reading skips them.
  if (lenient) {
    // Each CRLF, or bare LF, before the request line is skipped.
    for (int eol; (eol = LineEnd(in, at, true)) > 0;) at += static_cast<std::size_t>(eol);
  }
  h.line_begin = at;
  std::size_t m = at;
  while (m < in.size() && IsTchar(static_cast<unsigned char>(in[m]))) ++m;
  // When the input ends inside the method, h is returned without being marked bad, as every early
  // return of h here does.
  if (m >= in.size()) return h;
  if (in[m] != ' ' || m == at) return Bad(h, "bad method");
  h.method.assign(in.substr(at, m - at));
  std::size_t t = m + 1;
  while (t < in.size() && IsTargetChar(static_cast<unsigned char>(in[t]), lenient)) ++t;
  if (t >= in.size()) return h;
  if (in[t] != ' ' || t == m + 1) return Bad(h, "bad target");
  h.target.assign(in.substr(m + 1, t - m - 1));
  std::size_t v = t + 1;
  static constexpr std::string_view kHttp = "HTTP/";
  // Comparing byte by byte keeps "HTT" incomplete, while "HTX" is refused at once.
  for (std::size_t i = 0; i < kHttp.size(); ++i) {
    if (v + i >= in.size()) return h;
    if (in[v + i] != kHttp[i]) return Bad(h, "bad version");
  }
  v += kHttp.size();
  // Example: "HTTP/1" stays incomplete, "HTTP/x" is bad, and "HTTP/1x" is bad at the second
  // position, which must be '.'.
  if (v + 3 > in.size()) {
    // Judge what is there: "HTTP/x" with x not a digit is wrong already.
    for (std::size_t i = v; i < in.size(); ++i)
      if ((i - v == 1) ? in[i] != '.' : (in[i] < '0' || in[i] > '9')) return Bad(h, "bad version");
    return h;
  }
  if (in[v] < '0' || in[v] > '9' || in[v + 1] != '.' || in[v + 2] < '0' || in[v + 2] > '9')
    return Bad(h, "bad version");
  int major = in[v] - '0', minor = in[v + 2] - '0';
  // "HTTP/2.0" records 20 before it is refused; strict refuses 1.2 and up, lenient takes them.
  if (major != 1 || (!lenient && minor > 1)) {
    h.version = major * 10 + minor;  // so that a refusal may say 505
    return Bad(h, "unsupported version");
  }
  // Any accepted minor other than 0 reads as 1.1, so a lenient "HTTP/1.5" gives 11.
  h.version = minor == 0 ? 10 : 11;
  at = v + 3;
  int eol = LineEnd(in, at, lenient);
  if (eol == 0) return h;
  // A space or any other byte after "HTTP/1.1" is refused.
  if (eol < 0) return Bad(h, "request line does not end after the version");
  at += static_cast<std::size_t>(eol);
  h.line_end = at;
  std::string why;
  // One flag switches every field leniency on or off together.
  Head::Status s = ReadFields(in, at, lenient ? Leniency::All() : Leniency::Strict(), true, h.fields, why);
  if (s == Head::Status::kBad) return Bad(h, why.c_str());
  h.status = s;
  // end is set only on a complete head, just past the empty line that ends it.
  if (s == Head::Status::kComplete) h.end = at;
  return h;
}

Framing FramingOf(const Head& head, bool lenient) {
  Framing f;
  auto bad = [&](const char* why) {
    f.kind = Framing::Kind::kBad;
    f.why = why;
    return f;
  };
  std::vector<std::string_view> codings;
  bool has_te = false, has_cl = false;
  std::optional<std::uint64_t> length;
  int cl_fields = 0;
  // A bad Content-Length returns at once, before any later Transfer-Encoding is looked at.
  for (const Field& field : head.fields) {
    if (EqualFold(field.name, "Transfer-Encoding")) {
      has_te = true;
      for (std::string_view c : ListOf(field.value)) codings.push_back(c);
    } else if (EqualFold(field.name, "Content-Length")) {
      has_cl = true;
      ++cl_fields;
      auto list = ListOf(field.value);
      // An empty element is no length: "5," is as wrong as "".
      std::size_t commas = 0;
      for (char c : field.value) commas += c == ',';
      // Example: "5," lists {5} against one comma and is refused; "5, 5" lists two values against
      // one comma and passes this test.
      if (list.empty() || list.size() != commas + 1) return bad("bad Content-Length");
      for (std::string_view e : list) {
        std::uint64_t n;
        if (!ParseDecimal(e, n)) return bad("bad Content-Length");
        if (length && *length != n) return bad("conflicting Content-Length");
        length = n;
      }
      // The same length repeated: a server may take it once or refuse it.
      if ((list.size() > 1 || cl_fields > 1) && !lenient) return bad("repeated Content-Length");
    }
  }
  if (has_te) {
    int chunked = 0, tokens = 0;
    for (std::string_view c : codings) {
      tokens += IsToken(c);
      chunked += EqualFold(c, "chunked");
    }
    // Set before any refusal: bad() changes and copies f, so this flag reaches the caller even
    // when the framing is refused.
    f.transfer_coding_unknown_length = codings.empty() || !EqualFold(codings.back(), "chunked") || chunked > 1 ||
                                       tokens < static_cast<int>(codings.size());
    // Both framings together are refused whatever the leniency.
    if (has_cl) return bad("Content-Length and Transfer-Encoding");
    if (tokens < static_cast<int>(codings.size())) return bad("bad transfer coding");
    if (codings.empty()) return bad("empty Transfer-Encoding");
    if (!EqualFold(codings.back(), "chunked")) return bad("chunked is not the last coding");
    if (chunked > 1) return bad("chunked twice");
    if (codings.size() > 1) {
      // An unknown coding before chunked: 501 or 400, or (leniently) the
      // chunks read as if it were not there.
      f.may_be_501 = true;
      if (!lenient) return bad("a transfer coding other than chunked");
    }
    if (head.version == 10) {
      if (!lenient) return bad("Transfer-Encoding in HTTP/1.0");
      // A lenient reading of chunks under HTTP/1.0 also asks that the connection close afterwards.
      f.close_after = true;
    }
    f.kind = Framing::Kind::kChunked;
    return f;
  }
  // has_cl means a length was parsed, as an empty list returns above; a length of 0 leaves the
  // framing as it was, with no body.
  if (has_cl && *length > 0) {
    f.kind = Framing::Kind::kLength;
    f.length = *length;
  }
  return f;
}

Body ReadBody(std::string_view in, std::size_t& at, const Framing& f, std::uint64_t limit, Leniency lenient) {
  Body b;
  if (f.kind == Framing::Kind::kNone) return b;
  if (f.kind == Framing::Kind::kLength) {
    // An oversized length is refused before any byte is read.
    if (f.length > limit) {
      b.status = Body::Status::kTooLarge;
      return b;
    }
    // A short body consumes all that is there and reports kCut.
    if (in.size() - at < f.length) {
      b.status = Body::Status::kCut;
      at = in.size();
      return b;
    }
    b.data.assign(in.substr(at, static_cast<std::size_t>(f.length)));
    at += static_cast<std::size_t>(f.length);
    return b;
  }
  auto cut = [&] {
    b.status = Body::Status::kCut;
    at = in.size();
    return b;
  };
  auto bad = [&] {
    b.status = Body::Status::kBad;
    return b;
  };
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::uint64_t total = 0;
  for (;;) {
    // chunk-size [ chunk-ext ] CRLF
    std::uint64_t size = 0;
    std::size_t digits = 0;
    while (at < in.size() && hex(in[at]) >= 0) {
      // Another hex digit would push bits out of 64; e.g. a seventeenth digit after
      // 0x1000000000000000 is refused.
      if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return bad();
      size = size * 16 + static_cast<std::uint64_t>(hex(in[at]));
      ++at;
      ++digits;
    }
    // Digits running to the end may go on, so this is cut and not bad.
    if (at >= in.size()) return cut();
    if (digits == 0) return bad();
    // Accepted chunks keep total at most limit, so limit - total cannot wrap. Example: limit 10,
    // total 8, size 3 gives over.
    const bool over = size > limit - total;
    auto bad_line = [&] {
      // A malformed line on an over-limit chunk gets its own status, apart from one within the
      // limit.
      b.status = over ? Body::Status::kBadOverLimit : Body::Status::kBad;
      return b;
    };
    // *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
    for (;;) {
      std::size_t p = at;
      while (p < in.size() && IsSpace(in[p])) ++p;
      if (p >= in.size()) return cut();
      if (in[p] != ';') {
        // White space after the size is allowed only before a ';' extension.
        if (p != at) return bad_line();  // white space not followed by an extension
        break;
      }
      ++p;
      while (p < in.size() && IsSpace(in[p])) ++p;
      std::size_t name = p;
      while (p < in.size() && IsTchar(static_cast<unsigned char>(in[p]))) ++p;
      if (p >= in.size()) return cut();
      if (p == name) return bad_line();
      std::size_t q = p;
      while (q < in.size() && IsSpace(in[q])) ++q;
      if (q >= in.size()) return cut();
      if (in[q] == '=') {
        ++q;
        while (q < in.size() && IsSpace(in[q])) ++q;
        if (q >= in.size()) return cut();
        if (in[q] == '"') {
          ++q;
          for (;;) {
            if (q >= in.size()) return cut();
            unsigned char c = static_cast<unsigned char>(in[q]);
            if (c == '"') {
              ++q;
              break;
            }
            if (c == '\\') {
              if (q + 1 >= in.size()) return cut();
              unsigned char e = static_cast<unsigned char>(in[q + 1]);
              // A quoted pair may escape any field byte, but not a control byte or DEL.
              if (!(e == '\t' || e == ' ' || (e > 0x20 && e != 0x7F))) return bad_line();
              q += 2;
              continue;
            }
            if (!(c == '\t' || c == ' ' || (c > 0x20 && c != 0x7F))) return bad_line();
            ++q;
          }
        } else {
          std::size_t value = q;
          while (q < in.size() && IsTchar(static_cast<unsigned char>(in[q]))) ++q;
          if (q >= in.size()) return cut();
          if (q == value) return bad_line();
        }
        p = q;
      }
      at = p;
    }
    int eol = LineEnd(in, at, lenient.bare_lf);
    if (eol == 0) return cut();
    if (eol < 0) return bad_line();
    at += static_cast<std::size_t>(eol);
    // The limit is enforced only once the size line is complete, so a line still arriving reports
    // kCut first.
    if (over) {
      b.status = Body::Status::kTooLarge;
      return b;
    }
    total += size;
    if (size == 0) {
      std::string why;
      // The trailer uses the same field reader, but white space before its first field is refused
      // because no start line precedes it.
      Head::Status s = ReadFields(in, at, lenient, false, b.trailer, why);
      if (s == Head::Status::kIncomplete) return cut();
      if (s == Head::Status::kBad) return bad();
      return b;
    }
    if (in.size() - at < size) return cut();
    b.data.append(in.substr(at, static_cast<std::size_t>(size)));
    at += static_cast<std::size_t>(size);
    // Chunk data must be followed by a line end; any other byte there is bad.
    eol = LineEnd(in, at, lenient.bare_lf);
    if (eol == 0) return cut();
    if (eol < 0) return bad();
    at += static_cast<std::size_t>(eol);
  }
}

// Empty elements are dropped first, so "" and "," count as valid token lists.
bool IsTokenList(std::string_view value) {
  for (std::string_view element : ListOf(value))
    if (!IsToken(element)) return false;
  return true;
}

std::optional<bool> KeepAlive(const Head& head) {
  bool close = false, keep = false;
  for (const Field& f : head.fields) {
    if (!EqualFold(f.name, "Connection")) continue;
    if (!IsTokenList(f.value)) return std::nullopt;
    for (std::string_view option : ListOf(f.value)) {
      close |= EqualFold(option, "close");
      keep |= EqualFold(option, "keep-alive");
    }
  }
  if (close) return false;
  return head.version >= 11 || keep;
}

}  // namespace quorvel::fuzz::framing
