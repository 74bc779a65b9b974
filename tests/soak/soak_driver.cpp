// Soak run: the real quorvel-daemon.exe under Wine, with the stand-in core
// (helpers/fake_xray.exe as xray\xray.exe) and stand-in reg and ipconfig
// (helpers/recorder.exe), driven for a given time by several clients at
// once, each checking every reply it gets:
//   - health and status polling over one keep-alive connection,
//   - the same with a new connection per request,
//   - starts with configurations of a few bytes to 4 MiB (each checked
//     through the core's own report of the file it read: its size and a
//     hash of all its bytes), stops, and cores killed from outside the
//     daemon,
//   - proxy enables and disables,
//   - malformed, unauthorised and oversized requests from a second client.
// Every 10 s it samples the daemon's resident memory and threads (/proc)
// and its Windows handle and thread counts and the cores alive (from inside
// the prefix, helpers/proc_stats.exe). Once a minute of load it takes a
// quiet sample: every client waits between two requests with its
// connections closed, the driver starts one core of its own (a two-byte
// configuration), waits (bounded) for the daemon's threads to come back to
// their idle count, samples, and lets the load go on; the run's minutes are
// minutes of load, the quiet points come on top. It prints both at the
// start and every minute. At the end it checks that no request was lost or
// answered wrongly; that memory, handles and threads did not grow over the
// second half of the run (the least-squares slope of the quiet samples, per
// hour, within its bound plus twice its standard error; too few points to
// judge, or a memory allowance above 1.5 MiB an hour, fail); that exactly
// the expected core is alive; and, with every client still at work, that
// Ctrl+C stops the daemon with exit code 0 within its 5 s shutdown budget
// and 2 s for the rest, and leaves no core. What the stop cuts short is
// counted by how (refused, unanswered, 503) and printed, not failed.
// Exit status 0 only when all of that holds.
//
// Usage: soak_driver [minutes, default 30]   (scripts/soak.sh runs it)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace soak {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using e2e::JsonText;

// Bounds for "not growing": the slope of a figure over the second half of
// the run, per hour of load. 1 MiB an hour is 24 MiB a day.
constexpr double kRssKiBPerHour = 1024;
// The most the resident memory's allowance (its bound plus twice the
// slope's standard error) may be for a verdict: a run noisier than this
// cannot tell 1.5 MiB an hour from flat, and says so ("too noisy to judge",
// which fails) rather than "not growing".
constexpr double kRssKiBPerHourJudged = 1536;
constexpr double kHandlesPerHour = 2;
constexpr double kThreadsPerHour = 0.5;
// The trends are taken from the quiet points alone (see QuietPoint): under
// load the figures swing by megabytes from one sample to the next with the
// threads, connections and cores of the moment (extra threads live 10 s
// past their last work), which no slope over half an hour sees through.
// Fewer quiet points than kMinTrendPoints in the second half (a run under
// 20 minutes) judge nothing, and the run fails. The ten-second samples
// under load are printed, for scale.
constexpr auto kSampleEvery = 10s;
// How long every client runs again after the checks before the Ctrl+C.
constexpr auto kLoadBeforeStop = 2s;
constexpr auto kReplyBound = 30s;  // a reply later than this counts as lost
// A stop under load: a control request waiting for the daemon's lock when
// Stop takes it keeps the graceful shutdown from completing, so Stop spends
// its whole 5 s budget and then closes the server; the kill of the core and
// the exit under Wine come on top.
constexpr auto kStopBound = 7s;

// ---- counting ---------------------------------------------------------------

std::atomic<bool> g_stop{false};
// Set just before the Ctrl+C: what goes wrong from then on (lost replies,
// 503 "daemon is stopping", refused connections) is the stop's doing and is
// counted apart.
std::atomic<bool> g_stopping{false};
// Set once the daemon has exited after the Ctrl+C (or the wait for that
// has ended): what fails from then on is no request of the stop's.
std::atomic<bool> g_exited{false};
std::atomic<long> g_served{0};
std::atomic<long> g_served_in_stop{0};
Clock::time_point g_stop_begin;  // set before g_stopping
std::mutex g_lock;
std::map<std::string, long> g_errors;  // by kind; under g_lock
std::vector<std::string> g_first_errors;  // the first few, in full; under g_lock
// What the stop cut short, by how: a refused connection (the listener is
// closed first), a request sent but not answered, 503 "daemon is
// stopping", anything else; each before or after the daemon's exit.
std::map<std::string, long> g_stop_kinds;  // under g_lock
std::vector<std::string> g_stop_first;  // the first few unanswered or other, in full; under g_lock

void Error(const std::string& kind, const std::string& detail) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_stopping) {
    std::string how = kind;
    if (kind == "connect")
      how = "refused connection";
    else if (kind == "lost")
      how = "no reply";
    else if (kind == "wrong" && detail.find(": got 503 ") != std::string::npos)
      how = "503";
    bool after = g_exited;
    ++g_stop_kinds[how + (after ? " after the exit" : " before the exit")];
    if (!after && how != "refused connection" && how != "503" && g_stop_first.size() < 12) {
      char at[32];
      std::snprintf(at, sizeof at, "+%.2f s ", std::chrono::duration<double>(Clock::now() - g_stop_begin).count());
      g_stop_first.push_back(at + kind + ": " + detail);
    }
    return;
  }
  ++g_errors[kind];
  if (g_first_errors.size() < 20) g_first_errors.push_back(kind + ": " + detail);
}

std::string ErrorSummary() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_errors.empty()) return "none";
  std::string out;
  for (const auto& [k, n] : g_errors) out += (out.empty() ? "" : ", ") + k + " " + std::to_string(n);
  return out;
}

long ErrorTotal() {
  std::lock_guard<std::mutex> hold(g_lock);
  long n = 0;
  for (const auto& [k, c] : g_errors) n += c;
  return n;
}

void Served() {
  ++g_served;
  if (g_stopping) ++g_served_in_stop;
}

// Sleeps up to `d`, less when the run is ending.
void Pause(std::chrono::milliseconds d) {
  auto end = Clock::now() + d;
  while (!g_stop && Clock::now() < end) std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), 20ms));
}

// ---- a bounded HTTP client --------------------------------------------------

struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  bool keep_alive = false;  // the reply lets the connection go on
};

// One connection to 127.0.0.1:15555 with every wait bounded (Asio's
// blocking calls would wait for ever on a silent server).
class Conn {
 public:
  Conn() = default;
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Open(std::string& why) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(15555);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      why = std::string("connect: ") + std::strerror(errno);
      Close();
      return false;
    }
    buffer_.clear();
    ended_ = false;
    return true;
  }
  bool open() const { return fd_ >= 0; }
  // Open, and no reply on it has announced the close. A connection whose
  // reply said close stays open until Open or Close, so that whether the
  // server really ends it can still be checked.
  bool reusable() const { return fd_ >= 0 && !ended_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Write(const std::string& bytes, std::string& why) {
    auto end = Clock::now() + kReplyBound;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      if (!Wait(POLLOUT, end)) {
        why = "write timed out";
        return false;
      }
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        why = std::string("write: ") + std::strerror(errno);
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one response (interim 1xx ones skipped); nullopt with `why` when
  // the connection ends first or the bound passes.
  std::optional<Reply> Read(bool head, std::string& why) {
    auto end = Clock::now() + kReplyBound;
    for (;;) {
      bhttp::response_parser<bhttp::string_body> p;
      p.body_limit(64u << 20);
      if (head) p.skip(true);
      boost::beast::error_code ec;
      for (;;) {
        if (!buffer_.empty()) {
          std::size_t n = p.put(boost::asio::buffer(buffer_), ec);
          buffer_.erase(0, n);
          if (ec && ec != bhttp::error::need_more) {
            why = "bad reply: " + ec.message();
            return std::nullopt;
          }
          if (p.is_done()) break;
          if (n > 0 && !buffer_.empty()) continue;
        }
        if (!Wait(POLLIN, end)) {
          why = "no reply within " + std::to_string(kReplyBound.count()) + " s";
          return std::nullopt;
        }
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
          why = n == 0 ? "closed without a reply" : std::string("read: ") + std::strerror(errno);
          return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
      auto& m = p.get();
      if (m.result_int() / 100 == 1) continue;
      Reply r;
      r.status = static_cast<int>(m.result_int());
      r.body = m.body();
      for (const auto& f : m) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      r.keep_alive = m.keep_alive();
      ended_ = !r.keep_alive;
      return r;
    }
  }

  // Whether the server has closed (reads nothing more within `d`).
  bool ClosedWithin(std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    while (Wait(POLLIN, end)) {
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool Wait(short events, Clock::time_point end) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 1000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int fd_ = -1;
  bool ended_ = false;
  std::string buffer_;
};

// ---- the quiet points -------------------------------------------------------

// Once a minute the figures are taken with the daemon in one known state:
// every client waits here between two requests, with no connection open,
// while the driver starts one core of its own and waits for the extra
// threads to end.
struct QuietBarrier {
  std::mutex lock;
  std::condition_variable changed;
  bool asked = false;  // clients are to wait
  int waiting = 0;     // clients waiting
  int running = 0;     // clients not yet ended
};
QuietBarrier g_quiet;

// Called by each client between two requests: when a quiet point is
// asked for, closes `c` (if any) and waits until it is over.
void Barrier(Conn* c = nullptr) {
  std::unique_lock<std::mutex> hold(g_quiet.lock);
  if (!g_quiet.asked) return;
  if (c) c->Close();
  ++g_quiet.waiting;
  g_quiet.changed.notify_all();
  g_quiet.changed.wait(hold, [] { return !g_quiet.asked || g_stop; });
  --g_quiet.waiting;
}

std::string g_token;

std::string RequestBytes(const std::string& method, const std::string& target, const std::string& body,
                         bool keep_alive, bool with_token = true) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:15555\r\n";
  if (with_token) r += "X-Token: " + g_token + "\r\n";
  if (!keep_alive) r += "Connection: close\r\n";
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// One request on `c` (opened when needed); the reply, or nullopt after
// counting the error under `kind`.
std::optional<Reply> Exchange(Conn& c, const std::string& bytes, const std::string& what, bool head = false) {
  std::string why;
  if (!c.reusable() && !c.Open(why)) {
    Error("connect", what + ": " + why);
    return std::nullopt;
  }
  if (!c.Write(bytes, why)) {
    Error("lost", what + ": " + why);
    c.Close();
    return std::nullopt;
  }
  auto r = c.Read(head, why);
  if (!r) {
    Error("lost", what + ": " + why);
    c.Close();
  }
  return r;
}

// Checks a reply; counts it served or wrong.
bool Expect(const std::optional<Reply>& r, int status, const std::string& body, const std::string& what) {
  if (!r) return false;
  if (r->status != status || (!body.empty() && r->body != body)) {
    Error("wrong", what + ": got " + std::to_string(r->status) + " " + r->body.substr(0, 200));
    return false;
  }
  Served();
  return true;
}

const std::string kHealth = "{\"http\":true,\"service\":true}\n";
const std::regex kStatusRe(R"(^\{"running":(false|true,"pid":[1-9][0-9]*)\}\n$)");

bool ExpectStatusForm(const std::optional<Reply>& r, const std::string& what) {
  if (!r) return false;
  if (r->status != 200 || !std::regex_match(r->body, kStatusRe)) {
    Error("wrong", what + ": got " + std::to_string(r->status) + " " + r->body.substr(0, 200));
    return false;
  }
  Served();
  return true;
}

// ---- the clients ------------------------------------------------------------

// Health and status in turns, every `pause`: over one keep-alive
// connection, or over a new connection per request.
void Poller(bool keep_alive, std::chrono::milliseconds pause) {
  const std::string kind = keep_alive ? "keep-alive" : "new-connection";
  Conn c;
  for (long i = 0; !g_stop; ++i) {
    if (!keep_alive) c.Close();
    Barrier(&c);
    if (i % 2 == 0) {
      Expect(Exchange(c, RequestBytes("GET", "/api/health", "", keep_alive), kind + " health"), 200, kHealth,
             kind + " health");
    } else {
      ExpectStatusForm(Exchange(c, RequestBytes("GET", "/api/status", "", keep_alive), kind + " status"),
                       kind + " status");
    }
    Pause(pause);
  }
}

void ProxyClient() {
  Conn c;
  while (!g_stop) {
    Barrier(&c);
    Expect(Exchange(c, RequestBytes("POST", "/api/proxy/enable", "", true), "proxy enable"), 200,
           "{\"proxy\":true,\"status\":\"enabled\"}\n", "proxy enable");
    Expect(Exchange(c, RequestBytes("GET", "/api/proxy/status", "", true), "proxy status"), 200,
           "{\"proxy\":true}\n", "proxy status on");
    Pause(1s);
    Barrier(&c);
    Expect(Exchange(c, RequestBytes("POST", "/api/proxy/disable", "", true), "proxy disable"), 200,
           "{\"proxy\":false,\"status\":\"disabled\"}\n", "proxy disable");
    Expect(Exchange(c, RequestBytes("GET", "/api/proxy/status", "", true), "proxy status"), 200,
           "{\"proxy\":false}\n", "proxy status off");
    Pause(1s);
  }
}

// Bad requests on connections of their own, each with the reply it must get.
void AbusiveClient() {
  struct Case {
    std::string name, bytes;
    int status;
    std::string body;
    bool closes;
  };
  const std::string big_header = "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(70 * 1024, 'p') + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", 400, "", true},
      {"bad header", "GET /api/health HTTP/1.1\r\nBad Header\r\n\r\n", 400, "", true},
      {"bad escape", "GET /api/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", true},
      {"two lengths", "POST /api/start HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, "", true},
      {"header over 64 KiB", big_header, 431, "", true},
      {"start body over 64 MiB",
       "POST /api/start HTTP/1.1\r\nHost: x\r\nX-Token: " + g_token + "\r\nContent-Length: 70000000\r\n\r\n", 413,
       "request body too large\n", true},
      {"start body over 64 MiB, 100-continue",
       "POST /api/start HTTP/1.1\r\nHost: x\r\nX-Token: " + g_token +
           "\r\nExpect: 100-continue\r\nContent-Length: 70000000\r\n\r\n",
       413, "request body too large\n", true},
      {"start with bad json", RequestBytes("POST", "/api/start", "{\"link\":", false), 400, "invalid json\n", true},
      {"start with GET", RequestBytes("GET", "/api/start", "", false), 405, "method not allowed\n", true},
      {"no token", RequestBytes("GET", "/api/status", "", false, false), 401, "unauthorized\n", true},
      {"wrong token", "GET /api/stop HTTP/1.1\r\nX-Token: " + std::string(44, 'A') + "\r\nConnection: close\r\n\r\n", 401,
       "unauthorized\n", true},
      {"unknown path", RequestBytes("GET", "/api/nothing", "", false), 404, "404 page not found\n", true},
      {"unclean path", RequestBytes("HEAD", "/api/./proxy//status", "", false), 301, "", true},
  };
  for (std::size_t i = 0; !g_stop; ++i) {
    Barrier();
    const Case& k = cases[i % cases.size()];
    Conn c;
    auto r = Exchange(c, k.bytes, "abuse " + k.name, k.bytes.rfind("HEAD", 0) == 0);
    if (Expect(r, k.status, k.body, "abuse " + k.name)) {
      if (k.name == "unclean path" && r->headers["location"] != "/api/proxy/status")
        Error("wrong", "abuse unclean path: Location " + r->headers["location"]);
      if (k.closes && r->keep_alive) Error("wrong", "abuse " + k.name + ": reply does not announce the close");
      if (k.closes && !c.ClosedWithin(5s)) Error("wrong", "abuse " + k.name + ": connection left open");
    }
    // A request cut off half-way: the daemon must just drop it.
    if (i % cases.size() == 0) {
      Conn cut;
      std::string why;
      if (cut.Open(why)) cut.Write("POST /api/start HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"li", why);
    }
    Pause(200ms);
  }
}

// ---- the core ---------------------------------------------------------------

struct CoreState {
  std::mutex lock;
  std::condition_variable changed;
  int expected_pid = 0;  // the core the daemon should hold, 0 for none
  // The checks at the end hold the driver between two actions, so that
  // what status reports and what runs can be compared.
  bool hold = false;
  bool held = false;
};
CoreState g_core;

// FNV-1a, 64 bits, as helpers/fake_xray.exe reports it for the file it read.
std::string Fnv1a(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// A configuration of about `size` bytes, different each time.
std::string Config(std::size_t size, std::mt19937_64& rng) {
  std::string c = "{\"log\":{\"loglevel\":\"warning\"},\"n\":" + std::to_string(rng() % 1000000) + ",\"pad\":\"";
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789\\\"\n\t/";
  while (c.size() + 2 < size) c += kChars[rng() % (sizeof kChars - 1)];
  return c + "\"}";
}

int StatusPid(Conn& c, const std::string& what) {
  auto r = Exchange(c, RequestBytes("GET", "/api/status", "", true), what);
  if (!ExpectStatusForm(r, what)) return -1;
  std::smatch m;
  static const std::regex pid_re(R"("pid":([0-9]+))");
  return std::regex_search(r->body, m, pid_re) ? std::stoi(m[1]) : 0;
}

std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// How many processes of `name` run in the prefix, and one line per process.
std::vector<std::map<std::string, std::string>> Processes(const std::string& name) {
  std::vector<std::map<std::string, std::string>> out;
  auto r = e2e::RunWine({(e2e::HelpersDir() / "proc_stats.exe").string(), name}, {}, 60s);
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::map<std::string, std::string> f;
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      auto eq = w.find('=');
      if (eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
    }
    if (f.count("pid")) out.push_back(f);
  }
  return out;
}

// A run of a Wine helper as a report: how it ended, after how long, and
// what it wrote (line ends shown as \n, each stream cut at 300 bytes).
std::string Describe(const e2e::ProcessResult& r, double seconds) {
  auto shown = [](const std::string& s) {
    std::string out;
    for (char ch : s.substr(0, 300)) out += ch == '\n' ? "\\n" : ch == '\r' ? "\\r" : std::string(1, ch);
    return s.size() > 300 ? out + "..." : out;
  };
  char how[96];
  if (r.timed_out)
    std::snprintf(how, sizeof how, "timed out after %.1f s (killed)", seconds);
  else
    std::snprintf(how, sizeof how, "exit %d after %.1f s", r.exit_code, seconds);
  return how + std::string(", stdout \"") + shown(r.out) + "\", stderr \"" + shown(r.err) + "\"";
}

// The N of the kill helper's "killed=N" line, or -1 when it gave no such
// answer (nothing written, a time-out, a crash).
int KilledCount(const e2e::ProcessResult& r) {
  static const std::regex line_re(R"((?:^|\n)killed=([0-9]+)\r?\n)");
  std::smatch m;
  return !r.timed_out && std::regex_search(r.out, m, line_re) ? std::stoi(m[1]) : -1;
}

// Kills the core from outside (helpers/proc_stats.exe kill xray.exe);
// whether it is gone, else the error is counted. On a machine with every
// CPU busy the helper once wrote nothing at all (minute 28 of a 30-minute
// run). Then whether it got as far as the kill is read from the daemon's
// status: a core reported gone has ended (whether the daemon notices a
// kill at all stays the caller's check); one still reported is killed
// again, at most kKillTries times in all. A clear answer other than
// killed=1 is wrong, except killed=0 after a silent try: that try ended
// the core, and the helper found none left.
constexpr int kKillTries = 3;
constexpr auto kKillBound = 60s;         // one run of the helper
constexpr auto kSilentKillStatus = 5s;   // status polled after a silent run
bool KillFromOutside(Conn& c, int expected) {
  std::string last;
  for (int attempt = 1; attempt <= kKillTries && !g_stop; ++attempt) {
    auto begin = Clock::now();
    auto r = e2e::RunWine({(e2e::HelpersDir() / "proc_stats.exe").string(), "kill", "xray.exe"}, {}, kKillBound);
    last = Describe(r, std::chrono::duration<double>(Clock::now() - begin).count());
    int killed = KilledCount(r);
    if (killed == 1 || (killed == 0 && attempt > 1)) {
      if (attempt > 1) std::printf("outside kill: try %d of %d: %s\n", attempt, kKillTries, last.c_str());
      return true;
    }
    if (killed >= 0) {
      Error("wrong", "outside kill: " + last);
      return false;
    }
    std::printf("outside kill: try %d of %d gave no answer: %s\n", attempt, kKillTries, last.c_str());
    int now = -1;
    if (e2e::Eventually(
            [&] {
              now = StatusPid(c, "status after a silent outside kill");
              return now >= 0 && now != expected;
            },
            kSilentKillStatus)) {
      std::string says = now == 0 ? "no core" : "core " + std::to_string(now);
      std::printf("outside kill: status reports %s instead of core %d: taken as killed\n", says.c_str(), expected);
      return true;
    }
  }
  Error("wrong", "outside kill: no answer in " + std::to_string(kKillTries) + " tries while status still reports core " +
                     std::to_string(expected) + "; the last: " + last);
  return false;
}

void CoreDriver(const fs::path& xray_dir) {
  std::mt19937_64 rng{20261216};
  const std::size_t sizes[] = {8, 300, 4 << 10, 64 << 10, 1 << 20, 4 << 20};
  Conn c;
  long starts = 0;
  while (!g_stop) {
    Barrier(&c);
    int roll = static_cast<int>(rng() % 10);
    int expected;
    {
      std::unique_lock<std::mutex> hold(g_core.lock);
      if (g_core.hold) {
        g_core.held = true;
        g_core.changed.notify_all();
        g_core.changed.wait(hold, [] { return !g_core.hold || g_stop; });
        g_core.held = false;
      }
      expected = g_core.expected_pid;
    }
    if (g_stop) break;
    if (roll < 6) {
      std::size_t size = sizes[rng() % (sizeof sizes / sizeof sizes[0])];
      std::string config = size == 8 ? std::string("{}") : Config(size, rng);
      std::string body = "{\"link\":" + JsonText(config) + "}";
      if (!Expect(Exchange(c, RequestBytes("POST", "/api/start", body, true), "start"), 200, "started", "start"))
        continue;
      ++starts;
      int pid = StatusPid(c, "status after start");
      // (Not compared with the old pid: the system may give the new core the same id.)
      if (pid <= 0) {
        Error("wrong", "status after start: pid " + std::to_string(pid) + ", before " + std::to_string(expected));
        continue;
      }
      {
        std::lock_guard<std::mutex> hold(g_core.lock);
        g_core.expected_pid = pid;
      }
      // The core's report of what it read: the configuration byte for byte
      // (its size and a hash of all of it, at every size).
      fs::path report = xray_dir / ("fake_xray-" + std::to_string(pid) + ".txt");
      bool seen = e2e::Eventually([&] { return fs::exists(report); }, 20s);
      auto f = Fields(seen ? e2e::ReadFile(report) : std::string());
      if (!seen || f["config_size"] != std::to_string(config.size()) || f["config_fnv1a"] != Fnv1a(config))
        Error("wrong", "core " + std::to_string(pid) + " read config_size " + f["config_size"] + " fnv1a " +
                           f["config_fnv1a"] + ", sent " + std::to_string(config.size()) + " " + Fnv1a(config));
      std::error_code ec;
      fs::remove(report, ec);
    } else if (roll < 8) {
      if (!Expect(Exchange(c, RequestBytes("GET", "/api/stop", "", true), "stop"), 200, "stopped", "stop")) continue;
      {
        std::lock_guard<std::mutex> hold(g_core.lock);
        g_core.expected_pid = 0;
      }
      if (int pid = StatusPid(c, "status after stop"); pid != 0 && pid != -1)
        Error("wrong", "status after stop: pid " + std::to_string(pid));
    } else if (expected > 0) {
      // Killed from outside, as a user or another program might: the
      // daemon must notice and report no core.
      if (!KillFromOutside(c, expected)) continue;
      {
        std::lock_guard<std::mutex> hold(g_core.lock);
        g_core.expected_pid = 0;
      }
      if (!e2e::Eventually([&] { return StatusPid(c, "status after outside kill") == 0; }, 20s))
        Error("wrong", "status still reports core " + std::to_string(expected) + " after it was killed");
    }
    Pause(std::chrono::milliseconds(500 + rng() % 1000));
  }
  std::printf("core driver: %ld starts\n", starts);
}

// ---- figures ----------------------------------------------------------------

struct Sample {
  double minute;
  long rss_kib = -1, unix_threads = -1, handles = -1, win_threads = -1, cores = -1;
};

Sample Take(pid_t unix_pid, double minute) {
  Sample s{minute};
  std::istringstream in(e2e::ReadFile("/proc/" + std::to_string(unix_pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.unix_threads = std::atol(line.c_str() + 8);
  }
  // Once in a while (one sample in 180 of a 30-minute run) the helper
  // reports nothing: it is asked once more before the figures count as
  // unreadable (which fails the run), and what it said is printed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto begin = Clock::now();
    auto r = e2e::RunWine({(e2e::HelpersDir() / "proc_stats.exe").string(), "quorvel-daemon.exe", "xray.exe"}, {}, 60s);
    std::istringstream out(r.out);
    bool found = false;
    s.cores = 0;
    while (std::getline(out, line)) {
      if (line.rfind("quorvel-daemon.exe ", 0) == 0) {
        auto num = [&](const char* key) {
          auto at = line.find(key);
          return at == std::string::npos ? -1L : std::atol(line.c_str() + at + std::strlen(key));
        };
        s.handles = num("handles=");
        s.win_threads = num("threads=");
        found = true;
      } else if (line.rfind("xray.exe ", 0) == 0) {
        ++s.cores;
      }
    }
    if (found) break;
    std::printf("[%5.1f min] proc_stats.exe found no daemon: %s\n", minute,
                Describe(r, std::chrono::duration<double>(Clock::now() - begin).count()).c_str());
  }
  return s;
}

void Print(const Sample& s) {
  std::printf("[%5.1f min] served %ld, errors: %s; rss %ld KiB, threads %ld (Windows %ld), handles %ld, cores %ld\n",
              s.minute, g_served.load(), ErrorSummary().c_str(), s.rss_kib, s.unix_threads, s.win_threads, s.handles,
              s.cores);
  std::fflush(stdout);
}

long UnixThreads(pid_t unix_pid) {
  std::istringstream in(e2e::ReadFile("/proc/" + std::to_string(unix_pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

// A sample in the known state: every client waiting, no connection of
// theirs open, one core of the driver's own (a two-byte configuration)
// running, and the daemon's thread count back at its idle value.
struct Quiet {
  Sample s;
  bool settled = false;    // the threads came down to the idle value in time
  bool raised = false;     // settled at a count above the idle value, the new one
  double settle_s = 0;     // how long that took after the core's start
  double paused_s = 0;     // the whole quiet point, the clients waiting
};

// The extra I/O, accept and worker threads end 10 s after their last job:
// the quiet point's own start is the last, so they are gone some 10 s after
// it. Time enough for that and then kIdleSteady of a count that stays the
// same; the wait ends at this bound whether or not the count settled.
constexpr auto kSettleBound = 25s;
// How long a thread count must stay the same to be the idle value.
constexpr auto kIdleSteady = 12s;
// The clients' longest step between two barriers: the core driver's
// outside kill whose helper answers nothing in every try, as the final
// check's hold says.
constexpr auto kGatherBound = 300s;
constexpr auto kQuietEvery = 60s;  // of load

// The driver's own core: started, checked through status and the core's
// report, the expected core from then on. Its pid, or 0.
int QuietCore(const fs::path& xray_dir) {
  Conn c;
  if (!Expect(Exchange(c, RequestBytes("POST", "/api/start", "{\"link\":\"{}\"}", false), "quiet start"), 200,
              "started", "quiet start"))
    return 0;
  c.Close();
  int pid = StatusPid(c, "status after quiet start");
  c.Close();
  if (pid <= 0) {
    Error("wrong", "status after quiet start: pid " + std::to_string(pid));
    return 0;
  }
  {
    std::lock_guard<std::mutex> hold(g_core.lock);
    g_core.expected_pid = pid;
  }
  fs::path report = xray_dir / ("fake_xray-" + std::to_string(pid) + ".txt");
  bool seen = e2e::Eventually([&] { return fs::exists(report); }, 20s);
  auto f = Fields(seen ? e2e::ReadFile(report) : std::string());
  if (!seen || f["config_size"] != "2")
    Error("wrong", "quiet core " + std::to_string(pid) + " read config_size " + f["config_size"] + ", sent 2");
  std::error_code ec;
  fs::remove(report, ec);
  return pid;
}

// One quiet point, once every client still running waits at the barrier.
// `idle_threads` is the idle thread count so far (0 before the first
// point), raised as the wait below says.
Quiet QuietPoint(pid_t unix_pid, const fs::path& xray_dir, long& idle_threads, double minute) {
  Quiet q;
  auto begin = Clock::now();
  {
    std::unique_lock<std::mutex> hold(g_quiet.lock);
    g_quiet.asked = true;
    if (!g_quiet.changed.wait_for(hold, kGatherBound, [] { return g_quiet.waiting == g_quiet.running || g_stop; }))
      Error("driver", "the clients did not pause within " + std::to_string(kGatherBound.count()) + " s");
  }
  QuietCore(xray_dir);
  auto started = Clock::now();
  // Settled: the count at or below the idle value, or the same for
  // kIdleSteady, which no thread that ends when idle can be (it would have
  // ended within 10 s of the start), so that count is the idle value from
  // then on. A thread that starts with the first load and stays (one does)
  // raises the value once; a leak of threads raises it again and again,
  // which the threads trend, taken from these points, shows.
  long last = UnixThreads(unix_pid);
  auto same_since = Clock::now();
  for (;;) {
    if (idle_threads > 0 && last <= idle_threads) {
      q.settled = true;
      break;
    }
    if (Clock::now() - same_since >= kIdleSteady) {
      q.settled = q.raised = true;
      idle_threads = last;
      break;
    }
    if (Clock::now() - started >= kSettleBound) break;
    std::this_thread::sleep_for(100ms);
    long now = UnixThreads(unix_pid);
    if (now != last) same_since = Clock::now();
    last = now;
  }
  q.settle_s = std::chrono::duration<double>(Clock::now() - started).count();
  q.s = Take(unix_pid, minute);
  {
    std::lock_guard<std::mutex> hold(g_quiet.lock);
    g_quiet.asked = false;
  }
  g_quiet.changed.notify_all();
  q.paused_s = std::chrono::duration<double>(Clock::now() - begin).count();
  return q;
}

void Print(const Quiet& q, long idle_threads) {
  std::printf("[%5.1f min] quiet: rss %ld KiB, threads %ld (Windows %ld; idle %ld%s, %s %.1f s), handles %ld, "
              "cores %ld; paused %.1f s\n",
              q.s.minute, q.s.rss_kib, q.s.unix_threads, q.s.win_threads, idle_threads, q.raised ? " from now" : "",
              q.settled ? "settled after" : "NOT settled in", q.settle_s, q.s.handles, q.s.cores, q.paused_s);
  std::fflush(stdout);
}

struct Point {
  double hours, value;
};

// Whether a figure grows: the least-squares slope of `points` against
// time, per hour, must stay within `bound` plus twice the slope's standard
// error (the allowance). Fewer than kMinTrendPoints, a figure that could
// not be read (`readable` false), or an allowance above `judged` (too noisy
// to judge), fail. The line also gives the spread of the points about
// their line (the residuals' standard deviation), from which the
// allowance of a longer run can be told: the error falls with the span's
// power 1.5.
constexpr std::size_t kMinTrendPoints = 10;
bool NotGrowing(const std::vector<Point>& points, bool readable, double bound, double judged, const char* name,
                const char* unit, const char* what, std::string& report) {
  double lo = 1e300, hi = -1e300;
  for (const auto& p : points) {
    lo = std::min(lo, p.value);
    hi = std::max(hi, p.value);
  }
  char line[320];
  double n = static_cast<double>(points.size());
  double slope = 0, se = 0, spread = 0;
  bool fitted = points.size() >= 3;
  if (fitted) {
    double mt = 0, mv = 0;
    for (const auto& p : points) {
      mt += p.hours / n;
      mv += p.value / n;
    }
    double stt = 0, stv = 0;
    for (const auto& p : points) {
      stt += (p.hours - mt) * (p.hours - mt);
      stv += (p.hours - mt) * (p.value - mv);
    }
    slope = stv / stt;
    double residual = 0;
    for (const auto& p : points) residual += std::pow(p.value - mv - slope * (p.hours - mt), 2);
    spread = std::sqrt(residual / (n - 2));
    se = spread / std::sqrt(stt);
  }
  if (points.size() < kMinTrendPoints || !readable) {
    int at = std::snprintf(line, sizeof line, "  %-9s %zu %s%s: too few to judge, FAIL", name, points.size(), what,
                           readable ? "" : ", some unreadable");
    if (fitted)
      std::snprintf(line + at, sizeof line - at, " (%.0f to %.0f; slope %+.2f %s/h, standard error %.2f, spread %.1f)",
                    lo, hi, slope, unit, se, spread);
    report += line;
    report += "\n";
    return false;
  }
  const double allowed = bound + 2 * se;
  const bool noisy = allowed > judged;
  bool ok = !noisy && slope <= allowed;
  std::snprintf(line, sizeof line,
                "  %-9s %.0f to %.0f; slope %+.2f %s/h over %zu %s (standard error %.2f, spread %.1f), allowed "
                "%.2f%s: %s\n",
                name, lo, hi, slope, unit, points.size(), what, se, spread, allowed,
                noisy ? (" (more than " + std::to_string(static_cast<long>(judged)) + ")").c_str() : "",
                noisy ? "too noisy to judge, FAIL" : slope <= allowed ? "not growing" : "GROWING");
  report += line;
  return ok;
}

}  // namespace soak

int main(int argc, char** argv) {
  using namespace soak;
  double minutes = argc > 1 ? std::atof(argv[1]) : 30.0;
  if (minutes <= 0) minutes = 30.0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    e2e::WinePrefix::Use("soak");
    fs::path standins = e2e::FreshDir("soak-standins");
    fs::copy_file(e2e::HelpersDir() / "recorder.exe", standins / "reg.exe");
    fs::copy_file(e2e::HelpersDir() / "recorder.exe", standins / "ipconfig.exe");
    e2e::Daemon::Options o;
    o.env.set["WINEPATH"] = e2e::WinePath(standins);
    e2e::Daemon d("soak", o);
    g_token = d.token();
    d.Start();
    pid_t unix_pid = d.process().pid();
    std::printf("soak: %.1f minutes; daemon unix pid %d; work folder %s\n", minutes, unix_pid, d.dir().c_str());

    // The run's time is its time under load: the quiet points come on top,
    // and the figures are placed on the load's clock.
    auto begin = Clock::now();
    Clock::duration paused{};
    auto minute_of = [&] { return std::chrono::duration<double>(Clock::now() - begin - paused).count() / 60.0; };
    std::vector<Sample> samples;
    std::vector<Quiet> quiet;
    fs::path xray_dir = d.dir() / "xray";
    long idle_threads = 0;
    quiet.push_back(QuietPoint(unix_pid, xray_dir, idle_threads, 0));
    paused += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(quiet.back().paused_s));
    Print(quiet.back(), idle_threads);

    // Each client runs until g_stop and is joined below; a failure of the
    // driver's own (a Wine helper that cannot start) counts as an error.
    std::vector<std::thread> clients;
    // A client that has ended is no longer waited for at the quiet points.
    auto run = [](const char* name, std::function<void()> body) {
      {
        std::lock_guard<std::mutex> hold(g_quiet.lock);
        ++g_quiet.running;
      }
      return std::thread([name, body = std::move(body)] {
        try {
          body();
        } catch (const std::exception& e) {
          Error("driver", std::string(name) + ": " + e.what());
        }
        {
          std::lock_guard<std::mutex> hold(g_quiet.lock);
          --g_quiet.running;
        }
        g_quiet.changed.notify_all();
      });
    };
    clients.push_back(run("keep-alive poller", [] { Poller(true, 20ms); }));
    clients.push_back(run("new-connection poller", [] { Poller(false, 50ms); }));
    clients.push_back(run("proxy client", ProxyClient));
    clients.push_back(run("abusive client", AbusiveClient));
    clients.push_back(run("core driver", [xray_dir] { CoreDriver(xray_dir); }));

    auto load = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    auto end = begin + paused + load;
    auto next_sample = Clock::now() + kSampleEvery;
    auto next_quiet = Clock::now() + kQuietEvery;
    while (Clock::now() < end) {
      std::this_thread::sleep_until(std::min({next_sample, next_quiet, end}));
      auto now = Clock::now();
      if (now >= next_quiet) {
        quiet.push_back(QuietPoint(unix_pid, xray_dir, idle_threads, minute_of()));
        auto took = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(quiet.back().paused_s));
        paused += took;
        end += took;
        // (Not at once: the load takes a moment to come back.)
        next_sample = std::max(next_sample + took, Clock::now() + kSampleEvery / 2);
        next_quiet = Clock::now() + kQuietEvery;
        if (!samples.empty()) Print(samples.back());
        Print(quiet.back(), idle_threads);
      } else if (now >= next_sample) {
        samples.push_back(Take(unix_pid, minute_of()));
        next_sample += kSampleEvery;
      }
      // The recorder's log of reg and ipconfig calls only grows.
      std::error_code ec;
      fs::remove(standins / "calls.log", ec);
      if (!d.process().running()) {
        Error("daemon", "the daemon exited during the run");
        break;
      }
    }
    // ---- the checks, with every client but the core driver still at work ----
    bool ok = true;
    std::string report;
    {
      std::unique_lock<std::mutex> hold(g_core.lock);
      g_core.hold = true;
      // Its longest action: an outside kill whose helper answers nothing
      // in every try, each bounded as KillFromOutside says, and the wait
      // for the daemon to notice.
      if (!g_core.changed.wait_for(hold, 300s, [] { return g_core.held; }))
        Error("driver", "the core driver did not pause within 300 s");
    }
    Sample last = Take(unix_pid, minute_of());
    Print(last);

    int expected;
    {
      std::lock_guard<std::mutex> hold(g_core.lock);
      expected = g_core.expected_pid;
    }
    Conn c;
    int held = StatusPid(c, "final status");
    auto cores = Processes("xray.exe");
    bool core_ok = held == expected && cores.size() == (expected ? 1u : 0u) &&
                   (expected == 0 || cores[0]["pid"] == std::to_string(expected));
    report += "  core: expected " + (expected ? "pid " + std::to_string(expected) : std::string("none")) +
              ", status says " + std::to_string(held) + ", " + std::to_string(cores.size()) + " alive: " +
              (core_ok ? "ok" : "WRONG") + "\n";
    ok &= core_ok;
    c.Close();

    // The trends, from the quiet points of the second half; the memory from
    // those whose threads had settled only (a thread costs about a
    // megabyte), so that threads that never end fail it as too few.
    std::vector<Point> rss, handles, threads;
    bool handles_read = true, threads_read = true;
    std::size_t settled = 0, unsettled_late = 0, raised = 0;
    for (const Quiet& q : quiet) {
      settled += q.settled;
      raised += q.raised;
      if (q.s.minute < minutes / 2) continue;
      double h = q.s.minute / 60.0;
      if (q.settled && q.s.rss_kib > 0) rss.push_back({h, static_cast<double>(q.s.rss_kib)});
      unsettled_late += !q.settled;
      handles.push_back({h, static_cast<double>(q.s.handles)});
      threads.push_back({h, static_cast<double>(q.s.unix_threads)});
      handles_read &= q.s.handles > 0;
      threads_read &= q.s.unix_threads > 0;
    }
    {
      char line[200];
      std::snprintf(line, sizeof line,
                    "  quiet points: %zu, threads settled in %zu (%zu not in the second half); idle value %ld, "
                    "set or raised %zu times\n",
                    quiet.size(), settled, unsettled_late, idle_threads, raised);
      report += line;
      // The figures under load, for scale.
      long lo[3] = {LONG_MAX, LONG_MAX, LONG_MAX}, hi[3] = {0, 0, 0};
      for (const Sample& x : samples) {
        long v[3] = {x.rss_kib, x.unix_threads, x.handles};
        for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], v[i]), hi[i] = std::max(hi[i], v[i]);
      }
      if (!samples.empty()) {
        std::snprintf(line, sizeof line, "  under load (%zu samples): rss %ld to %ld KiB, threads %ld to %ld, handles %ld to %ld\n",
                      samples.size(), lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
        report += line;
      }
    }
    constexpr double kAny = std::numeric_limits<double>::infinity();
    ok &= NotGrowing(rss, true, kRssKiBPerHour, kRssKiBPerHourJudged, "rss", "KiB", "settled quiet points", report);
    ok &= NotGrowing(handles, handles_read, kHandlesPerHour, kAny, "handles", "", "quiet points", report);
    ok &= NotGrowing(threads, threads_read, kThreadsPerHour, kAny, "threads", "", "quiet points", report);

    // Ctrl+C with all the load on: the core driver goes on too.
    {
      std::lock_guard<std::mutex> hold(g_core.lock);
      g_core.hold = false;
    }
    g_core.changed.notify_all();
    std::this_thread::sleep_for(kLoadBeforeStop);
    g_stop_begin = Clock::now();
    g_stopping = true;
    auto code = d.Interrupt(20s);
    double stop_s = std::chrono::duration<double>(Clock::now() - g_stop_begin).count();
    g_exited = true;
    g_stop = true;
    g_core.changed.notify_all();
    for (auto& t : clients) t.join();
    bool stop_ok = code && *code == 0 && stop_s <= std::chrono::duration<double>(kStopBound).count();
    char line[200];
    std::snprintf(line, sizeof line, "  Ctrl+C under load: exit %s after %.2f s: %s\n",
                  code ? std::to_string(*code).c_str() : "none", stop_s, stop_ok ? "ok" : "WRONG");
    report += line;
    ok &= stop_ok;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      std::string kinds;
      for (const auto& [k, n] : g_stop_kinds) kinds += (kinds.empty() ? "" : ", ") + k + " " + std::to_string(n);
      report += "  during the stop (not counted as errors): served " + std::to_string(g_served_in_stop.load()) +
                "; cut short: " + (kinds.empty() ? std::string("none") : kinds) + "\n";
      for (const auto& e : g_stop_first) report += "    " + e + "\n";
    }
    auto left = Processes("xray.exe");
    report += "  cores alive after the stop: " + std::to_string(left.size()) + (left.empty() ? ": ok\n" : ": WRONG\n");
    ok &= left.empty();

    long errors = ErrorTotal();
    char rate[64];
    std::snprintf(rate, sizeof rate, " (%.0f a minute of load)", static_cast<double>(g_served.load()) / minutes);
    report += "  requests served " + std::to_string(g_served.load()) + rate + ", errors: " + ErrorSummary() + "\n";
    ok &= errors == 0;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      for (const auto& e : g_first_errors) report += "    " + e + "\n";
    }
    std::printf("soak summary (%.1f minutes of load, %.1f in all; %zu samples under load, %zu quiet):\n%s%s\n",
                minutes, std::chrono::duration<double>(Clock::now() - begin).count() / 60.0, samples.size(),
                quiet.size(), report.c_str(), ok ? "soak: PASS" : "soak: FAIL");
    e2e::WinePrefix::KillAll();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    g_stop = true;
    e2e::WinePrefix::KillAll();
    std::_Exit(2);
  }
}
