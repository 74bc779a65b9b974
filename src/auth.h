// The access-token guard and the access token itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "http.h"

namespace quorvel {

// Wraps `next` so that it runs only for requests whose first "X-Token"
// header equals `accessToken`; every other request gets 401 "unauthorized".
// The comparison takes the same time wherever the texts differ.
http::Handler auth(http::Handler next, std::string accessToken);

// True for the token's form: 44 characters of standard base64 (43 of the
// alphabet, then "=") that decode to 32 bytes.
bool IsTokenForm(std::string_view token);

// Where the token comes from: the environment variable when it is set and
// not empty, else the content of the token file with surrounding white
// space removed. `file_content` is nullopt when the file cannot be read.
// The errors say what is wrong and where the token is looked for; they
// never hold the token.
inline constexpr std::string_view kTokenVariable = "QUORVEL_VPN_TOKEN";
ErrorOr<std::string> ChooseAccessToken(const std::optional<std::string>& env_value,
                                       const std::optional<std::string>& file_content,
                                       std::string_view file_path);

}  // namespace quorvel
