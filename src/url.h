// Request-target helpers for the HTTP layer and the route table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::url {

// Decodes %XX escapes of a path; nullopt when an escape is malformed
// ("%", "%4", "%zz"). '+' stays '+'.
std::optional<std::string> DecodePath(std::string_view escaped);

// The canonical form of a path: rooted, no empty, "." or ".." elements; a
// trailing slash is kept ("/api//health/" -> "/api/health/").
std::string CleanPath(std::string_view path);

// Escapes a decoded path for a Location header: every byte outside the
// unreserved and path-safe set becomes %XX, so no control byte, space or
// non-ASCII byte reaches the header.
std::string EscapePath(std::string_view path);

}  // namespace quorvel::url
