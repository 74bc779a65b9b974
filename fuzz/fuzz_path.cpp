// Request paths: percent-decoding, cleaning, and the route table's redirect
// decision. The input is a request target ("/a%2F..?q"), as the HTTP layer
// hands it over after the request line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_writer.h"
#include "fuzz_check.h"
#include "http.h"
#include "path_model.h"
#include "router.h"
#include "url.h"

namespace {

using quorvel::fuzz::Check;

// Clean: rooted, no empty, "." or ".." element; only the root or a kept
// trailing slash end in '/'.
bool IsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  std::string_view rest = p.substr(1);
  if (rest.back() == '/') rest.remove_suffix(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The redirect body's escaping, as HTML wants it inside a quoted
// attribute: written apart from the router's.
std::string HtmlAttribute(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&#34;";
    else if (c == '\'') out += "&#39;";
    else out += c;
  }
  return out;
}

using Writer = quorvel::testing::RecordingWriter;

const quorvel::ServeMux& Mux() {
  static const quorvel::ServeMux* mux = [] {
    auto* m = new quorvel::ServeMux;
    for (const char* p : {"/api/start", "/api/stop", "/api/status", "/api/health", "/api/proxy/enable",
                          "/api/proxy/disable", "/api/proxy/status"})
      m->Handle(p, [](quorvel::http::ResponseWriter& w, quorvel::http::Request& r) {
        w.Write("route " + r.path);
      });
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  auto q = target.find('?');
  std::string_view escaped = target.substr(0, q);
  std::string query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  // The HTTP layer's parser lets no control byte, space or DEL into a
  // target; the query is passed on undecoded, so it holds none either.
  for (unsigned char c : query)
    if (c <= 0x20 || c == 0x7F) return 0;

  // Decoding: fails exactly when a '%' lacks two hex digits; otherwise
  // every escape turns into its byte.
  auto expected = quorvel::fuzz::path::PercentDecode(escaped);
  auto decoded = quorvel::url::DecodePath(escaped);
  Check(decoded.has_value() == expected.has_value(), "DecodePath accepts exactly the well-formed escapes");
  if (!decoded) return 0;
  Check(*decoded == *expected, "DecodePath gives each escape's byte");

  // Cleaning: the dot segments removed as RFC 3986 removes them, no empty
  // segment; clean, idempotent, and no longer than the input plus the root.
  std::string clean = quorvel::url::CleanPath(*decoded);
  Check(clean == quorvel::fuzz::path::Canonical(*decoded), "CleanPath removes dot and empty segments");
  Check(IsClean(clean), "CleanPath output is clean");
  Check(quorvel::url::CleanPath(clean) == clean, "CleanPath is idempotent");
  Check(clean.size() <= decoded->size() + 1, "CleanPath adds at most the root slash");
  if (IsClean(*decoded)) Check(clean == *decoded, "CleanPath leaves a clean path alone");

  // Escaping for Location: only header-safe bytes, and it decodes back.
  std::string escaped_clean = quorvel::url::EscapePath(clean);
  for (unsigned char c : escaped_clean)
    Check(c > 0x20 && c < 0x7F && c != '?' && c != '#', "EscapePath leaves no unsafe byte");
  Check(quorvel::url::DecodePath(escaped_clean) == clean, "EscapePath decodes back");

  // The route table: a path not clean is redirected to its clean form on
  // this server (never "//host" or a scheme), keeping the query.
  quorvel::http::Request r;
  r.method = size % 3 == 0 ? "GET" : size % 3 == 1 ? "HEAD" : "POST";
  r.path = *decoded;
  r.raw_query = query;
  Writer w;
  Mux().ServeHTTP(w, r);
  if (clean != *decoded) {
    Check(w.status == 301, "an unclean path is redirected");
    std::string location = w.header.Get("Location");
    Check(location.size() >= 1 && location[0] == '/', "a redirect stays on this server");
    Check(location.size() < 2 || (location[1] != '/' && location[1] != '\\'),
          "a redirect never starts with two slashes");
    auto lq = location.find('?');
    std::string_view lpath = std::string_view(location).substr(0, lq);
    Check(quorvel::url::DecodePath(lpath) == clean, "a redirect points at the cleaned path");
    Check(!query.empty() ? location.substr(lpath.size()) == "?" + query : lq == std::string::npos,
          "a redirect keeps the query, and only it");
    if (r.method != "POST") {
      // HEAD's is the same, so its announced length is GET's; it is never sent.
      Check(w.body.find('<', 1) == w.body.find("</a>"), "the redirect body escapes the location");
      Check(w.body == "<a href=\"" + HtmlAttribute(location) + "\">Moved Permanently</a>.\n",
            "the redirect body is the link with &, <, >, \" and ' escaped");
    } else {
      Check(w.body.empty(), "only GET and HEAD get a redirect body");
    }
  } else if (w.status == 200) {
    Check(w.body == "route " + clean, "a clean known path reaches its handler");
  } else {
    Check(w.status == 404 && w.body == "404 page not found\n", "a clean unknown path gets 404");
  }
  return 0;
}
