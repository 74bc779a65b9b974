// The access token: its form check, where it is taken from, the guard that
// compares it with the X-Token header, and the second comparison, the one
// that picks the thread a request runs on (the HTTP layer's `may_block`
// rule): it must admit exactly what the guard admits, on exactly the
// waiting paths. The input's first byte picks how the rest is split into
// the values the pieces see.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth.h"
#include "fake_writer.h"
#include "fuzz_check.h"
#include "http.h"

namespace {

using quorvel::fuzz::Check;

// The value of a standard base64 character, -1 for any other.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64 decoding, written out here independently of the
// daemon: the number of bytes `t` decodes to, or -1 when it is not padded
// base64 or the bits the padding leaves over are not zero.
int DecodedLength(std::string_view t) {
  if (t.empty() || t.size() % 4 != 0) return -1;
  std::size_t pad = 0;
  while (pad < 2 && t[t.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < t.size() - pad; ++i)
    if (Base64Value(t[i]) < 0) return -1;
  // One "=" leaves 2 bits of the last character over, two leave 4.
  if (pad > 0 && (Base64Value(t[t.size() - 1 - pad]) & (pad == 1 ? 0x3 : 0xF)) != 0) return -1;
  return static_cast<int>(t.size() / 4 * 3 - pad);
}

using Writer = quorvel::testing::RecordingWriter;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  // The form: exactly what decodes to 32 bytes, 44 characters long.
  bool form = quorvel::IsTokenForm(rest);
  Check(form == (rest.size() == 44 && DecodedLength(rest) == 32), "IsTokenForm is 32 bytes of base64");

  // The source: the environment value (when set and not empty) wins; the
  // file's content is trimmed; no error text ever holds the value offered.
  std::string_view a = rest, b;
  if (auto cut = rest.find('\0'); cut != std::string_view::npos) {
    a = rest.substr(0, cut);
    b = rest.substr(cut + 1);
  }
  std::optional<std::string> env, file;
  if (mode & 1) env = std::string(a);
  if (mode & 2) file = std::string(mode & 1 ? b : a);
  const std::string path = "C:\\Program Files\\Quorvel VPN\\token";
  auto chosen = quorvel::ChooseAccessToken(env, file, path);
  if (env && !env->empty()) {
    Check(chosen.ok() == quorvel::IsTokenForm(*env), "an environment token is taken iff well-formed");
    if (chosen) Check(*chosen == *env, "the environment token is taken as it is");
  } else if (file) {
    std::string_view trimmed = Trim(*file);
    Check(chosen.ok() == quorvel::IsTokenForm(trimmed), "a file token is taken iff well-formed");
    if (chosen) Check(*chosen == trimmed, "the file token is taken trimmed");
  } else {
    Check(!chosen.ok(), "no source, no token");
  }
  if (!chosen) {
    // The error text depends only on which source failed, never on the
    // value offered: the same with any other malformed value.
    std::optional<std::string> other_env, other_file;
    if (env) other_env = env->empty() ? std::string() : std::string("?");
    if (file) other_file = std::string("?");
    auto other = quorvel::ChooseAccessToken(other_env, other_file, path);
    Check(!other.ok() && other.error_text() == chosen.error_text(), "an error never shows the token");
  }

  // The guard: the handler runs iff the first X-Token header equals the
  // token; the others get 401 and nothing of the handler. The thread rule
  // agrees with it: a request it sends to a worker is one the guard admits
  // (else a worker would be tied up by anyone), and one the guard admits
  // on a waiting path goes to a worker (else a waiting handler would block
  // an I/O thread).
  if (form) {
    std::string token(rest);
    bool ran = false;
    auto guarded = quorvel::auth([&](quorvel::http::ResponseWriter& w, quorvel::http::Request&) {
      ran = true;
      w.Write("ok");
    }, token);
    // Candidates: the token with one byte changed (picked by the mode), the
    // token cut short, and the token itself.
    std::string changed = token;
    changed[mode % 44] = static_cast<char>(changed[mode % 44] ^ (1 + (mode >> 6)));
    const std::vector<std::string> waiting = {"/api/start", "/api/stop"};
    auto may_block = quorvel::waitingHandlerRule(waiting, token);
    // Paths: waiting ones, and ones that differ from them in case, a
    // trailing slash or a byte, which must not count.
    static const char* const kPaths[] = {"/api/start", "/api/stop", "/api/health", "/API/START", "/api/start/",
                                         "/api/sto", ""};
    const std::string path = kPaths[(mode >> 3) % (sizeof kPaths / sizeof kPaths[0])];
    const bool waiting_path = path == waiting[0] || path == waiting[1];
    for (const std::string& offered : {changed, token.substr(0, 43), token, token + " ", std::string()}) {
      quorvel::http::Request r;
      r.method = "GET";
      r.path = path;
      r.header.Add(mode & 4 ? "x-token" : "X-Token", offered);
      r.header.Add("X-Token", token);  // a second value never counts
      Writer w;
      ran = false;
      guarded(w, r);
      bool want = offered == token;
      Check(ran == want, "the guard admits exactly the first header's exact token");
      Check(want ? (w.status == 200 && w.body == "ok") : (w.status == 401 && w.body == "unauthorized\n"),
            "the guard's reply");
      Check(may_block(r) == (want && waiting_path),
            "a handler may wait exactly for a waiting path and a token the guard admits");
    }
    // No X-Token at all: never a worker.
    quorvel::http::Request bare;
    bare.method = "POST";
    bare.path = waiting[0];
    Check(!may_block(bare), "no token, no worker");
  }
  return 0;
}
