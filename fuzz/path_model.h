// Request paths as the URI standard reads them, written for the fuzz
// targets and independent of the daemon's url:: helpers, which the targets
// check against it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::fuzz::path {

// RFC 3986 section 2.1: every "%" HEXDIG HEXDIG becomes its byte, all
// other bytes stay as they are ('+' too); nullopt when a '%' is not
// followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view escaped);

// The path the route table redirects a decoded path to: rooted (a path
// without a leading '/' is taken as if it had one); a run of slashes read
// as one, so no segment is empty; then the dot segments removed by the
// algorithm of RFC 3986 section 5.2.4. Where that algorithm leaves a
// trailing slash for a final "." or ".." ("/a/b/.." -> "/a/"), the route
// table keeps one only when the request's path ended in '/': routes are
// matched exactly, and a slash the client did not send would turn a
// routed path ("/api/health/." -> "/api/health") into a 404.
std::string Canonical(std::string_view decoded);

}  // namespace quorvel::fuzz::path
