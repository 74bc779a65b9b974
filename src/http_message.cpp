#include "http_message.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "url.h"

namespace quorvel::http {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

std::string_view TrimOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Every Transfer-Encoding field together is a list of codings; the body's
// length is known only when the list is well formed and chunked is its
// last coding and comes once.
bool FramedByTransferEncoding(const HeadParser::value_type& h) {
  bool any = false, chunked_last = false;
  auto fields = h.equal_range(bhttp::field::transfer_encoding);
  for (auto field = fields.first; field != fields.second; ++field) {
    std::string_view rest = field->value();
    for (;;) {
      auto comma = rest.find(',');
      std::string_view coding = TrimOws(rest.substr(0, comma));
      if (!coding.empty()) {
        if (!std::all_of(coding.begin(), coding.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); }))
          return false;
        if (chunked_last) return false;  // chunked was not the last, or came twice
        chunked_last = EqualFoldAscii(coding, "chunked");
        any = true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return any && chunked_last;
}

// Whether the client keeps the connection open after this request. A list
// field may come as several lines, and a close in any Connection line ends
// the connection; Beast's keep_alive() reads only the first line.
bool KeepAlive(const HeadParser::value_type& h) {
  bool close = false, keep = false;
  auto fields = h.equal_range(bhttp::field::connection);
  for (auto field = fields.first; field != fields.second; ++field) {
    bhttp::token_list options{field->value()};
    close = close || options.exists("close");
    keep = keep || options.exists("keep-alive");
  }
  if (close) return false;
  return h.version() >= 11 || keep;
}

bool ReadTarget(std::string_view target, Request& request) {
  if (target.empty()) return false;
  if (target.front() != '/') {
    // absolute-form: scheme "://" authority path
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    auto rest = target.substr(scheme_end + 3);
    auto slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!target.empty() && target.front() == '?') {
      request.raw_query = std::string(target.substr(1));
      request.path = "/";
      return true;
    }
  }
  auto q = target.find('?');
  if (q != std::string_view::npos) request.raw_query = std::string(target.substr(q + 1));
  auto path = url::DecodePath(target.substr(0, q));
  if (!path) return false;
  request.path = std::move(*path);
  return true;
}

// Beast's serializer, collected into one string: the bytes of the message
// as Beast writes them (header only, for a HEAD reply).
std::string Serialize(bhttp::response<bhttp::string_body>& res, bool header_only) {
  bhttp::response_serializer<bhttp::string_body> sr(res);
  if (header_only) sr.split(true);
  std::string out;
  // Room for the head as well: one allocation rather than a few growths.
  out.reserve(res.body().size() + 256);
  error_code ec;
  while (!(header_only ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec) break;
  }
  return out;
}

}  // namespace

std::size_t HeadEnd(const beast::flat_buffer& buffer) {
  auto data = buffer.cdata();
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  auto at = bytes.find("\r\n\r\n");
  return at == std::string_view::npos ? 0 : at + 4;
}

bool RequestLineTooLong(const beast::flat_buffer& buffer, std::size_t limit) {
  auto data = buffer.cdata();
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  auto begin = bytes.find_first_not_of("\r\n");
  if (begin == std::string_view::npos) return false;
  bytes.remove_prefix(begin);
  auto end = bytes.find('\n');
  if (end == std::string_view::npos) return bytes.size() > limit;
  if (end > 0 && bytes[end - 1] == '\r') --end;
  return end > limit;
}

HeadKind ReadRequestHead(const HeadParser& head, Request& request, RequestFacts& facts) {
  const auto& h = head.get();
  request.method = std::string(h.method_string());
  for (const auto& f : h) request.header.Add(f.name_string(), TrimOws(f.value()));
  facts.version = h.version();
  facts.client_keeps = KeepAlive(h);
  facts.head_only = h.method() == bhttp::verb::head;
  facts.expect_continue = facts.version >= 11 && EqualFoldAscii(TrimOws(h[bhttp::field::expect]), "100-continue");

  const bool has_transfer_encoding = h.find(bhttp::field::transfer_encoding) != h.end();
  if (has_transfer_encoding && !FramedByTransferEncoding(h)) return HeadKind::kBad;
  // RFC 9112 section 6.1: an HTTP/1.0 peer may not know chunked coding, so
  // the framing of such a message is faulty, whatever it says; the request
  // is read as chunked and answered, and the connection ends after the
  // reply, so nothing behind it is taken for a request.
  facts.framing_faulty = has_transfer_encoding && facts.version < 11;
  std::string_view target = h.target();
  if (target == "*") return request.method == "OPTIONS" ? HeadKind::kServerOptions : HeadKind::kBad;
  return ReadTarget(target, request) ? HeadKind::kRequest : HeadKind::kBad;
}

WriteResult BufferedWriter::Write(std::string_view bytes) {
  if (!status_) WriteHeader(200);
  body_.append(bytes);
  return {bytes.size(), {}};
}

void BufferedWriter::WriteHeader(int status) {
  if (status_) return;
  status_ = status;
  sent_header_ = header_;
}

std::string ReplyBytes(BufferedWriter& w, unsigned version, bool keep_alive, bool head_only) {
  bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(w.status()), version);
  bool has_type = false;
  for (const auto& [name, value] : w.sent_header().fields()) {
    if (EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Connection") ||
        EqualFoldAscii(name, "Transfer-Encoding"))
      continue;
    if (EqualFoldAscii(name, "Content-Type")) has_type = true;
    res.insert(name, value);
  }
  if (!has_type && !w.body().empty()) res.set(bhttp::field::content_type, SniffContentType(w.body()));
  if (!w.sent_header().Has("Date")) res.set(bhttp::field::date, HttpDate());
  res.keep_alive(keep_alive);
  // A HEAD reply announces the length but carries no body.
  res.content_length(w.body().size());
  if (!head_only) res.body() = std::move(w.body());
  return Serialize(res, head_only);
}

std::string RefusalBytes(int status) {
  bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), 11);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(status) + " " + std::string(StatusText(status));
  res.prepare_payload();
  return Serialize(res, false);
}

std::string HttpDate() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{now - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace quorvel::http
