// The access-token guard and the access token itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "http.h"

namespace quorvel {

// Wraps `next` so that it runs only for requests whose first "X-Token"
// header equals `accessToken`; every other request gets 401 "unauthorized".
// The comparison takes the same time wherever the texts differ.
http::Handler auth(http::Handler next, std::string accessToken);

// Whether the request's first "X-Token" header equals `accessToken`: the
// guard's own test, in the same time wherever the texts differ.
bool CarriesToken(const http::Request& r, std::string_view accessToken);

// The HTTP layer's `may_block` rule for a route table whose handlers at
// `waiting_paths` wait (on the daemon's lock, a child, the body) behind
// `auth(..., accessToken)`: true exactly for a request to one of those paths
// that the guard will admit, by the guard's own comparison. Everything else
// (the health check, 301, 404 and every 401) never waits, so it is answered
// on the thread that read it, whatever the workers hold.
std::function<bool(const http::Request&)> waitingHandlerRule(std::vector<std::string> waiting_paths,
                                                             std::string accessToken);

// True for the token's form: 44 characters of standard base64 (43 of the
// alphabet, then "=") that a strict decoder turns into exactly 32 bytes, so
// the last of the 43 is one of "AEIMQUYcgkosw048".
bool IsTokenForm(std::string_view token);

// Where the token comes from: the environment variable when it is set and
// not empty, else the content of the token file with surrounding white
// space removed. `file_content` is what fs::ReadSmallFile gave: the text,
// nullopt when there is no such file, or why it could not be read (no
// access, too large, ...). The errors say what is wrong and where the
// token is looked for; they never hold the token.
inline constexpr std::string_view kTokenVariable = "QUORVEL_VPN_TOKEN";
ErrorOr<std::string> ChooseAccessToken(const std::optional<std::string>& env_value,
                                       const ErrorOr<std::optional<std::string>>& file_content,
                                       std::string_view file_path);

}  // namespace quorvel
