/*
 * Guards handlers with an access token and chooses that token at start-up. auth wraps a handler so
 * that only requests passing CarriesToken reach it; every other request gets a 401 through
 * writeError. waitingHandlerRule applies that same test, so the HTTP layer's choice of which
 * requests may wait agrees with the guard. ChooseAccessToken takes the environment value first,
 * else the trimmed file content, and accepts either only when IsTokenForm holds.
 */
#include "auth.h"

#include <algorithm>
#include <utility>

#include "reply.h"

namespace quorvel {
namespace {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length is no secret (every token has 44 characters).
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // No early exit: every byte pair is XORed into diff, so the loop runs the full length wherever
  // the first difference lies. For "ab" against "ac", 'b'^'c' leaves diff at 1 and the result is
  // false.
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::string_view TrimSpace(std::string_view s) {
  // Only the six ASCII white-space characters are trimmed; every other byte, including those above
  // 0x7F, is kept.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool CarriesToken(const http::Request& r, std::string_view accessToken) {
  return ConstantTimeEqual(r.header.Get("X-Token"), accessToken);
}

http::Handler auth(http::Handler next, std::string accessToken) {
  return [next = std::move(next), token = std::move(accessToken)](http::ResponseWriter& w,
                                                                   http::Request& r) {
    if (CarriesToken(r, token)) {
      next(w, r);
      return;
    }
    writeError(w, "unauthorized", 401);
  };
}

std::function<bool(const http::Request&)> waitingHandlerRule(std::vector<std::string> waiting_paths,
                                                             std::string accessToken) {
  return [paths = std::move(waiting_paths), token = std::move(accessToken)](const http::Request& r) {
    // The exact path match comes first, and && skips the token comparison for any path not in the
    // list.
    return std::find(paths.begin(), paths.end(), r.path) != paths.end() && CarriesToken(r, token);
  };
}

bool IsTokenForm(std::string_view t) {
  if (t.size() != 44 || t[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i)
    if (!IsBase64Char(t[i])) return false;
  // 43 characters carry 258 bits, 2 more than 32 bytes: the last character
  // must leave those two at zero, as a strict decoder requires. The ones
  // that do are every fourth of the alphabet.
  return std::string_view("AEIMQUYcgkosw048").find(t[42]) != std::string_view::npos;
}

ErrorOr<std::string> ChooseAccessToken(const std::optional<std::string>& env_value,
                                       const ErrorOr<std::optional<std::string>>& file_content,
                                       std::string_view file_path) {
  const std::string form = "44 characters of standard base64 encoding 32 bytes";
  // A variable set to an empty string counts as unset, so the file is consulted. A set but
  // malformed value fails at once, without looking at the file.
  if (env_value && !env_value->empty()) {
    if (!IsTokenForm(*env_value))
      return Failure{"access token in environment variable " + std::string(kTokenVariable) +
                     " is malformed: it must be " + form};
    return *env_value;
  }
  if (!file_content)
    return Failure{"cannot read the access token: " + file_content.error_text() +
                   " (it is looked for in environment variable " + std::string(kTokenVariable) +
                   ", then in the file " + std::string(file_path) + ")"};
  if (!file_content.value())
    return Failure{"access token not found: set environment variable " +
                   std::string(kTokenVariable) + " or put the token in the file " +
                   std::string(file_path)};
  // Only the file's text is trimmed, so a token file ending in a newline still passes; the
  // environment value must be exact.
  std::string_view token = TrimSpace(*file_content.value());
  if (!IsTokenForm(token))
    return Failure{"access token in file " + std::string(file_path) + " is malformed: it must be " +
                   form};
  return std::string(token);
}

}  // namespace quorvel
