/*
 * Routes each request by exact path, in the order Handle added the routes, and the first equal
 * path wins. A path that cleaning would change is redirected to its cleaned form before any route
 * is tried, and a path that matches no route gets a 404.
 */
#include "router.h"

#include "reply.h"
#include "url.h"

namespace quorvel {
namespace {

// Covers the five characters that could end the quoted href or open a tag in the redirect body.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void ServeMux::Handle(std::string path, http::Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

void ServeMux::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  std::string clean = url::CleanPath(r.path);
  // The raw path is compared; e.g. "/api//status?x=1" cleans to "/api/status", so the reply is 301
  // with Location "/api/status?x=1".
  if (clean != r.path) {
    std::string location = url::EscapePath(clean);
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    w.Header().Set("Location", location);
    // HEAD gets GET's reply, body included: the HTTP layer sends HEAD no
    // body but announces its length, as a HEAD reply must.
    if (r.method == "GET" || r.method == "HEAD") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n");
    } else {
      w.WriteHeader(301);
    }
    return;
  }
  // Only r.path is matched, so a different query never changes the route.
  for (const auto& [path, handler] : routes_) {
    if (path == r.path) {
      handler(w, r);
      return;
    }
  }
  writeError(w, "404 page not found", 404);
}

}  // namespace quorvel
