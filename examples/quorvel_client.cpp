// An example client of the Quorvel VPN daemon's control API on WinHTTP,
// for the desktop UI to copy from. It runs the whole sequence a UI goes
// through: read the token, wait for the daemon (after a service start, if
// asked), start the proxy core and ask its status, switch the system proxy
// on, query it and switch it off, and stop the core. docs/openapi.yaml
// describes every reply.
//
//   quorvel-client.exe [--start-service] [--skip-listener-check] [--user-proxy]
//                      [--cancel-after SECONDS] [TOKEN_FILE]
//
// TOKEN_FILE defaults to the file "token" beside this program. With
// --start-service it first starts the service QuorvelVPNDaemon (as a UI
// does when it finds it stopped; that needs SERVICE_START on it, which a
// standard user does not have unless the installer granted it).
//
// The calls run on a worker thread, as a UI runs them (each may wait
// 200 s): the main thread stands for the UI's. Ctrl+C, or --cancel-after
// once that many seconds have passed, cancels the call under way from the
// main side, the way a UI's Cancel button or closing window would.
//
// With --user-proxy the signed-in user's own system proxy is switched on
// and back through WinINet (user_proxy.h) in place of the daemon's
// /api/proxy/enable and /api/proxy/disable, which in service mode act on
// LocalSystem's settings.
//
// Before every request it checks that every listener on 127.0.0.1:15555 is
// the service's process, and before it points the system proxy at
// 127.0.0.1:7890 that every listener there is the core's (its pid from
// /api/status): a standard user's program could hold either port and
// collect the token or the user's traffic. --skip-listener-check leaves
// both checks out, for systems that do not name a socket's process (Wine
// reports 0 for every one, so there the checks always refuse) and for a
// daemon run from a console (no service to compare with); never ship a UI
// without them.
//
// Exit status: 0 done, 1 usage or local failure, 2 daemon not reachable,
// 3 token refused (401), 4 any other error reply, 5 a checked port is held
// by a process that is not the service (15555) or the core (7890), or
// nobody holds 7890, 6 no reply in time (the daemon is busy or stuck),
// 7 cancelled.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "user_proxy.h"

namespace {

constexpr wchar_t kHost[] = L"127.0.0.1";
constexpr INTERNET_PORT kPort = 15555;
constexpr u_short kProxyPort = 7890;  // where the daemon points the system proxy
constexpr wchar_t kServiceName[] = L"QuorvelVPNDaemon";

// How long a reply may take, for every request but the health check. The
// daemon's core and proxy handlers take turns on one lock, and the longest
// holder is an enable or a disable: three console commands that the daemon
// ends after 30 s each. So a request may wait 90 s for the one before it
// and take 90 s itself; 20 s more for the rest (a core start's 300 ms
// pause and launch, the system's settings reload). After that the daemon
// is busy with more than one client, or stuck.
constexpr DWORD kCommandBound = 30'000;
constexpr DWORD kReplyTimeout = 2 * 3 * kCommandBound + 20'000;  // 200 s
// The health check never waits for that lock.
constexpr DWORD kHealthTimeout = 5'000;
// After a service start (or a reboot) the service takes a moment before it
// runs and listens; on a loaded machine that can be many seconds.
constexpr auto kStartupWait = std::chrono::seconds(60);
// A core that has just been started takes a moment to listen.
constexpr auto kCoreListenWait = std::chrono::seconds(10);

enum Exit {
  kOk = 0,
  kLocalFailure = 1,
  kUnreachable = 2,
  kTokenRefused = 3,
  kErrorReply = 4,
  kWrongListener = 5,
  kNoReply = 6,
  kCancelled = 7,
};

struct HandleCloser {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct ServiceCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

// The process ids of every listener that a connection to 127.0.0.1:`port`
// could reach: IPv4 sockets bound to 127.0.0.1 or to any address, and
// dual-stack IPv6 sockets bound to any address (or to 127.0.0.1 mapped).
// Every one counts, not the first: Windows lets a second program bind
// 127.0.0.1:port beside a socket on 0.0.0.0:port, and the more specific
// one gets the connections. 0 where the system does not name the owner (as
// Wine does for every socket); nullopt when the tables cannot be read.
std::optional<std::vector<DWORD>> ListenerProcesses(u_short port) {
  std::vector<DWORD> owners;
  for (const ULONG family : {AF_INET, AF_INET6}) {
    std::vector<unsigned char> table(16 * 1024);
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      DWORD size = static_cast<DWORD>(table.size());
      rc = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
      if (rc == ERROR_INSUFFICIENT_BUFFER) table.resize(size + 4096);  // the table grew between the calls
    }
    if (rc != NO_ERROR) return std::nullopt;
    // Addresses and ports are in network byte order.
    if (family == AF_INET) {
      const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
      for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port &&
            (row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == htonl(INADDR_ANY)))
          owners.push_back(row.dwOwningPid);
      }
    } else {
      static const unsigned char kAny[16] = {};
      static const unsigned char kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
      const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
      for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port &&
            (std::memcmp(row.ucLocalAddr, kAny, 16) == 0 || std::memcmp(row.ucLocalAddr, kMappedLoopback, 16) == 0))
          owners.push_back(row.dwOwningPid);
      }
    }
  }
  return owners;
}

enum class Listener { kExpected, kNobody, kOther };

// Whether 127.0.0.1:`port` is held by `expected` alone (at least one
// listener, every one of them that process). Prints why not when another
// holds it. `expected` 0 means "nobody may be trusted" (the service does
// not run): any listener is refused.
Listener CheckListener(u_short port, DWORD expected, const char* who, const char* what) {
  std::optional<std::vector<DWORD>> owners = ListenerProcesses(port);
  if (!owners) {
    std::fprintf(stderr, "listener: cannot read the system's listener table; the %s\n", what);
    return Listener::kOther;
  }
  if (owners->empty()) return Listener::kNobody;
  for (DWORD owner : *owners) {
    // Owner 0: the system did not say who listens, so nobody can be
    // trusted with it.
    if (owner == 0 || owner != expected) {
      if (expected == 0)
        std::fprintf(stderr, "listener: 127.0.0.1:%u belongs to process %lu, not to %s, which does not run; the %s\n",
                     static_cast<unsigned>(port), static_cast<unsigned long>(owner), who, what);
      else
        std::fprintf(stderr, "listener: 127.0.0.1:%u belongs to process %lu, not to %s (%lu); the %s\n",
                     static_cast<unsigned>(port), static_cast<unsigned long>(owner), who,
                     static_cast<unsigned long>(expected), what);
      return Listener::kOther;
    }
  }
  return Listener::kExpected;
}

// The process id of the running service, or 0 when it does not run (or
// cannot be asked).
DWORD ServiceProcess() {
  ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ServiceHandle service(scm ? ::OpenServiceW(scm.get(), kServiceName, SERVICE_QUERY_STATUS) : nullptr);
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!service || !::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                          sizeof status, &size))
    return 0;
  return status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
}

// Lets another thread end the call under way and every later one, and
// the waits between calls. A UI runs the calls on a worker thread and
// cancels from its own when the user gives up or closes the window.
// WinHTTP ends a synchronous call whose request handle is closed from
// another thread: the call fails (ERROR_WINHTTP_OPERATION_CANCELLED).
class Cancellation {
 public:
  void Cancel() {
    std::lock_guard<std::mutex> hold(mu_);
    cancelled_ = true;
    if (request_) {
      ::WinHttpCloseHandle(request_);
      request_ = nullptr;
    }
    changed_.notify_all();
  }
  bool cancelled() const {
    std::lock_guard<std::mutex> hold(mu_);
    return cancelled_;
  }
  // Waits `d`, or less when cancelled; false when cancelled.
  bool Sleep(std::chrono::milliseconds d) const {
    std::unique_lock<std::mutex> hold(mu_);
    return !changed_.wait_for(hold, d, [&] { return cancelled_; });
  }

  // The request handle of the call under way; it is then the cancel's to
  // close. False, leaving it to the caller, when already cancelled.
  bool Begin(HINTERNET request) {
    std::lock_guard<std::mutex> hold(mu_);
    if (cancelled_) return false;
    request_ = request;
    return true;
  }
  // The call is over: its handle back, or nullptr when a cancel closed it.
  HINTERNET End() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::exchange(request_, nullptr);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;      // under mu_
  HINTERNET request_ = nullptr;  // under mu_
};

struct Reply {
  DWORD status = 0;
  std::string body;
};

// Why a request has no reply: the Win32 error of the WinHTTP call that
// failed, or the listener check that kept the token back.
struct Failure {
  const char* call = nullptr;
  DWORD error = 0;
  Listener listener = Listener::kExpected;
};

// The token goes out only to the service's own process, and WinHTTP does
// not say when it opens a connection: it keeps connections in a pool and,
// inside WinHttpSendRequest, takes a pooled one or opens a new one (also
// after the daemon closed a pooled one). So the listener is checked before
// every request, the token's first or not: a connection WinHTTP reuses was
// opened after an earlier check, and one it opens now comes after this
// one. (A client on its own sockets could instead check once per
// connection; WinHTTP gives no such point.)
class Client {
 public:
  Client(std::string token, bool checkListener) : token_(std::move(token)), checkListener_(checkListener) {
    // No proxy: the daemon points the system proxy at the core, and the
    // control API must not go through that.
    session_.reset(::WinHttpOpen(L"QuorvelClientExample/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session_) connection_.reset(::WinHttpConnect(session_.get(), kHost, kPort, 0));
  }
  bool ready() const { return connection_ != nullptr; }
  bool checksListeners() const { return checkListener_; }
  // May be called from any thread; see Cancellation.
  void Cancel() const { cancel_.Cancel(); }
  const Cancellation& cancellation() const { return cancel_; }

  // One request; the reply, or why there is none. `timeout` bounds the
  // wait for the reply (milliseconds).
  bool Call(const wchar_t* method, const wchar_t* path, const std::string& body, DWORD timeout,
            Reply& reply, Failure& failure) const {
    if (checkListener_) {
      failure.listener = CheckListener(kPort, ServiceProcess(), "the service", "token is not sent");
      if (failure.listener != Listener::kExpected) return false;
    }
    HINTERNET opened = ::WinHttpOpenRequest(connection_.get(), method, path, nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (!opened) return Fail(failure, "WinHttpOpenRequest");
    if (!cancel_.Begin(opened)) {
      ::WinHttpCloseHandle(opened);
      return Fail(failure, "WinHttpOpenRequest");
    }
    // Closed here unless a cancel closed it: either way exactly once.
    struct Registered {
      Cancellation& cancel;
      ~Registered() {
        if (HINTERNET h = cancel.End()) ::WinHttpCloseHandle(h);
      }
    } registered{cancel_};
    const HINTERNET request = opened;
    // Resolve (none: an address), connect, send, receive; and the wait for
    // the reply's head, which has a bound of its own (90 s unless set).
    DWORD headWait = timeout;
    if (!::WinHttpSetTimeouts(request, 0, 2'000, 10'000, static_cast<int>(timeout)) ||
        !::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait, sizeof headWait))
      return Fail(failure, "WinHttpSetTimeouts");
    // The token goes only to the daemon's address, and never into a log.
    std::wstring headers = L"X-Token: " + std::wstring(token_.begin(), token_.end()) + L"\r\n";
    if (!body.empty()) headers += L"Content-Type: application/json\r\n";
    if (!::WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1),
                              const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                              static_cast<DWORD>(body.size()), 0))
      return Fail(failure, "WinHttpSendRequest");
    if (!::WinHttpReceiveResponse(request, nullptr)) return Fail(failure, "WinHttpReceiveResponse");
    DWORD size = sizeof reply.status;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &reply.status, &size, WINHTTP_NO_HEADER_INDEX))
      return Fail(failure, "WinHttpQueryHeaders");
    reply.body.clear();
    for (;;) {
      char buf[4096];
      DWORD got = 0;
      if (!::WinHttpReadData(request, buf, sizeof buf, &got)) return Fail(failure, "WinHttpReadData");
      if (got == 0) break;
      reply.body.append(buf, got);
    }
    return true;
  }

 private:
  // After a cancel the handle is closed, and a call on it may fail in
  // another way than cancelled (it was closed between two calls): a
  // cancelled call counts as cancelled, whatever the error.
  bool Fail(Failure& failure, const char* call) const {
    failure.call = call;
    failure.error = ::GetLastError();
    if (cancel_.cancelled()) failure.error = ERROR_WINHTTP_OPERATION_CANCELLED;
    return false;
  }

  std::string token_;
  bool checkListener_;
  Handle session_, connection_;
  mutable Cancellation cancel_;
};

// The token: 44 characters of base64; white space around it is ignored, as
// the daemon does. The UI's copy must be readable by the UI's user only.
std::optional<std::string> ReadToken(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  std::string t = all.str();
  auto first = t.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  t = t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1);
  if (t.size() != 44) return std::nullopt;
  return t;
}

std::wstring TokenBesideProgram() {
  wchar_t exe[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return L"token";
  std::wstring path(exe, n);
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"token";
}

// The value of "name" in one of the daemon's flat JSON replies
// ({"running":true,"pid":812}): enough here; a UI uses its JSON library.
std::string Member(const std::string& json, const std::string& name) {
  auto at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  if (at < json.size() && json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_of(",}", at) - at);
}

std::string Line(const std::string& body) {
  return body.substr(0, body.find('\n'));
}

// What the example prints after the daemon's own line for each error
// reply, and its exit status; a UI acts on the same cases.
struct Advice {
  DWORD status;
  Exit exit;
  const char* advice;
};
constexpr Advice kAdvice[] = {
    {401, kTokenRefused, "the token is wrong or was rotated; read it again"},
    {405, kErrorReply, "/api/start takes POST only"},
    {413, kErrorReply, "the core configuration is over 64 MiB"},
    // The daemon's reason (the failed operation, the path and the system's
    // message, or "enable proxy failed: ..."): show it to the user as is.
    {500, kErrorReply, "the daemon could not do it"},
    // "daemon is stopping": nothing was done; retry once the service runs
    // again. "503 Service Unavailable": the daemon is busy; retry.
    {503, kErrorReply, "try again later"},
};

Exit Report(const char* step, const Reply& r) {
  const char* advice = "unexpected reply";
  Exit exit = kErrorReply;
  for (const Advice& a : kAdvice) {
    if (a.status == r.status) {
      advice = a.advice;
      exit = a.exit;
    }
  }
  std::fprintf(stderr, "%s: %lu %s: %s\n", step, static_cast<unsigned long>(r.status), Line(r.body).c_str(), advice);
  return exit;
}

Exit ReportFailure(const char* step, const Failure& f) {
  switch (f.listener) {
    case Listener::kOther:  // CheckListener said why
      return kWrongListener;
    case Listener::kNobody:
      std::fprintf(stderr, "%s: nobody listens on 127.0.0.1:15555\n", step);
      return kUnreachable;
    case Listener::kExpected:
      break;
  }
  if (f.error == ERROR_WINHTTP_OPERATION_CANCELLED) {
    std::fprintf(stderr, "%s: cancelled\n", step);
    return kCancelled;
  }
  // Wine's WinHTTP reports a reply that does not come in time as
  // WSAETIMEDOUT, Windows' as ERROR_WINHTTP_TIMEOUT.
  if (f.error == ERROR_WINHTTP_TIMEOUT || f.error == WSAETIMEDOUT) {
    // Connecting to a loopback listener fails at once or not at all, so a
    // timeout is the daemon: it took the request and gave no reply in time.
    std::fprintf(stderr, "%s: no reply within the time allowed (%s failed with error %lu): the daemon is busy or stuck\n",
                 step, f.call, static_cast<unsigned long>(f.error));
    return kNoReply;
  }
  std::fprintf(stderr, "%s: %s failed with error %lu\n", step, f.call, static_cast<unsigned long>(f.error));
  return f.error == ERROR_WINHTTP_CANNOT_CONNECT ? kUnreachable : kLocalFailure;
}

// Starts the service and waits until it runs; false after printing why
// not. Starting needs SERVICE_START on the service, which standard users
// do not have: the daemon's installer grants it to nobody, so this works
// for an elevated caller, or after the client's installer granted it
// (docs/integrators.md). Without it OpenServiceW fails with
// ERROR_ACCESS_DENIED (5).
bool StartDaemonService(const Cancellation& cancel) {
  ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ServiceHandle service(scm ? ::OpenServiceW(scm.get(), kServiceName, SERVICE_START | SERVICE_QUERY_STATUS)
                            : nullptr);
  if (!service) {
    const DWORD error = ::GetLastError();
    std::fprintf(stderr, "service: cannot open %ls: error %lu%s\n", kServiceName, error,
                 error == ERROR_ACCESS_DENIED ? " (starting it needs SERVICE_START on it)" : "");
    return false;
  }
  if (!::StartServiceW(service.get(), 0, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_SERVICE_ALREADY_RUNNING) {
      std::fprintf(stderr, "service: cannot start %ls: error %lu\n", kServiceName, error);
      return false;
    }
  }
  const auto end = std::chrono::steady_clock::now() + kStartupWait;
  for (;;) {
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &size)) {
      const DWORD error = ::GetLastError();
      std::fprintf(stderr, "service: cannot query %ls: error %lu\n", kServiceName, error);
      return false;
    }
    if (status.dwCurrentState == SERVICE_RUNNING) {
      std::printf("service: running\n");
      return true;
    }
    // Once StartServiceW has returned, the service is start-pending or
    // further on; stopped means its start failed (without a usable token it
    // stops at once with service-specific code 1).
    if (status.dwCurrentState == SERVICE_STOPPED) {
      std::fprintf(stderr, "service: stopped (exit code %lu, service code %lu); see its log file\n",
                   status.dwWin32ExitCode, status.dwServiceSpecificExitCode);
      return false;
    }
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "service: not running after %lld s\n", static_cast<long long>(kStartupWait.count()));
      return false;
    }
    if (!cancel.Sleep(std::chrono::milliseconds(250))) {
      std::fprintf(stderr, "service: cancelled\n");
      return false;
    }
  }
}

// Polls /api/health until the daemon answers or kStartupWait has passed.
// Nobody listening or a refused connection is expected while the service
// starts, and just after a service start (`justStarted`) a 401 too: it
// means not yet, or not this daemon (docs/integrators.md), so then only a
// 401 that stays until the end means the token is wrong.
Exit WaitForDaemon(const Client& client, bool justStarted) {
  const auto end = std::chrono::steady_clock::now() + kStartupWait;
  for (;;) {
    Reply r;
    Failure f;
    const bool answered = client.Call(L"GET", L"/api/health", {}, kHealthTimeout, r, f);
    const bool over = std::chrono::steady_clock::now() >= end;
    if (answered && r.status == 200) {
      std::printf("health: up %s\n", Line(r.body).c_str());
      return kOk;
    }
    if (answered && (r.status != 401 || !justStarted || over)) return Report("health", r);
    if (!answered) {
      const bool notYet = f.listener == Listener::kNobody ||
                          (f.listener == Listener::kExpected && f.error == ERROR_WINHTTP_CANNOT_CONNECT);
      if (!notYet || over) {
        if (notYet)
          std::fprintf(stderr, "health: no daemon on 127.0.0.1:15555 after %lld s\n",
                       static_cast<long long>(kStartupWait.count()));
        return ReportFailure("health", f);
      }
    }
    if (!client.cancellation().Sleep(std::chrono::milliseconds(250))) {
      std::fprintf(stderr, "health: cancelled\n");
      return kCancelled;
    }
  }
}

// Before the system proxy points at 127.0.0.1:7890: every listener there
// must be the core the daemon started (`corePid`, from /api/status), or
// the user's traffic would go to whoever holds the port. Waits a moment
// for a core that has just been started.
Exit CheckProxyPort(const Client& client, const std::string& corePid) {
  const DWORD pid = static_cast<DWORD>(std::strtoul(corePid.c_str(), nullptr, 10));
  const auto end = std::chrono::steady_clock::now() + kCoreListenWait;
  for (;;) {
    switch (CheckListener(kProxyPort, pid, "the core", "proxy is not switched on")) {
      case Listener::kExpected:
        std::printf("listener: 127.0.0.1:%u is the core's (pid %lu)\n", static_cast<unsigned>(kProxyPort),
                    static_cast<unsigned long>(pid));
        return kOk;
      case Listener::kOther:
        return kWrongListener;
      case Listener::kNobody:
        break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "listener: nobody listens on 127.0.0.1:%u after %lld s; the proxy is not switched on\n",
                   static_cast<unsigned>(kProxyPort), static_cast<long long>(kCoreListenWait.count()));
      return kWrongListener;
    }
    if (!client.cancellation().Sleep(std::chrono::milliseconds(250))) {
      std::fprintf(stderr, "listener: cancelled\n");
      return kCancelled;
    }
  }
}

// One step of the sequence: the reply's body when the status is 200.
Exit Step(const Client& client, const char* step, const wchar_t* method, const wchar_t* path,
          const std::string& body, std::string& out) {
  Reply r;
  Failure f;
  if (!client.Call(method, path, body, kReplyTimeout, r, f)) return ReportFailure(step, f);
  if (r.status != 200) return Report(step, r);
  out = r.body;
  return kOk;
}

// `s` as a JSON string literal.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Options {
  bool startService = false;
  bool userProxy = false;
  std::optional<std::chrono::seconds> cancelAfter;
};

// The settings are written either way; a program running now that was
// not told keeps the old ones until it restarts.
void TellPrograms() {
  if (!TellProgramsProxyChanged())
    std::fprintf(stderr, "user proxy: running programs not told of the change: error %lu\n", ::GetLastError());
}

// Switches the signed-in user's own proxy to the core and back, as a UI
// does in service mode (where the daemon's route acts on LocalSystem's
// settings): the settings found are kept and put back afterwards.
Exit SwitchUserProxy() {
  std::optional<UserProxy> before = ReadUserProxy();
  if (!before) {
    std::fprintf(stderr, "user proxy: cannot read the settings: error %lu\n", ::GetLastError());
    return kLocalFailure;
  }
  if (!WriteUserProxy(CoreProxy(kProxyPort))) {
    std::fprintf(stderr, "user proxy: cannot switch it on: error %lu\n", ::GetLastError());
    return kLocalFailure;
  }
  TellPrograms();
  std::optional<UserProxy> now = ReadUserProxy();
  const bool on = now && now->server == CoreProxy(kProxyPort).server;
  std::printf("user proxy: %s\n", on ? "on" : "not on");
  if (!WriteUserProxy(*before)) {
    std::fprintf(stderr, "user proxy: cannot put the earlier settings back: error %lu\n", ::GetLastError());
    return kLocalFailure;
  }
  TellPrograms();
  std::printf("user proxy: restored\n");
  return on ? kOk : kLocalFailure;
}

// The sequence a UI goes through, on the worker thread.
Exit Sequence(const Client& client, const Options& options) {
  if (options.startService && !StartDaemonService(client.cancellation()))
    return client.cancellation().cancelled() ? kCancelled : kUnreachable;
  if (Exit e = WaitForDaemon(client, options.startService)) return e;

  // The core's configuration goes as a JSON string in "link"; the daemon
  // writes it byte for byte to xray\config.json. A real UI sends the
  // user's configuration here.
  const std::string config = R"({"log":{"loglevel":"warning"},"inbounds":[],"outbounds":[]})";
  std::string body;
  if (Exit e = Step(client, "start", L"POST", L"/api/start", "{\"link\":" + JsonString(config) + "}", body))
    return e;
  std::printf("core: %s\n", body.c_str());
  if (Exit e = Step(client, "status", L"GET", L"/api/status", {}, body)) return e;
  const std::string corePid = Member(body, "running") == "true" ? Member(body, "pid") : std::string();
  if (corePid.empty()) {
    // It ended at once (a configuration it rejects, say): no proxy to point at.
    std::fprintf(stderr, "core: not running; the proxy is not switched on\n");
    return kErrorReply;
  }
  std::printf("core: running, pid %s\n", corePid.c_str());

  // The same check before either way of pointing a proxy at the core.
  if (client.checksListeners())
    if (Exit e = CheckProxyPort(client, corePid)) return e;
  if (options.userProxy) {
    if (Exit e = SwitchUserProxy()) return e;
  } else {
    if (Exit e = Step(client, "enable", L"POST", L"/api/proxy/enable", {}, body)) return e;
    std::printf("proxy: %s\n", Member(body, "status").c_str());
    if (Exit e = Step(client, "proxy status", L"GET", L"/api/proxy/status", {}, body)) return e;
    std::printf("proxy: %s\n", Member(body, "proxy") == "true" ? "on" : "off");
    if (Exit e = Step(client, "disable", L"POST", L"/api/proxy/disable", {}, body)) return e;
    std::printf("proxy: %s\n", Member(body, "status").c_str());
  }
  if (Exit e = Step(client, "stop", L"POST", L"/api/stop", {}, body)) return e;
  std::printf("core: %s\n", body.c_str());
  return kOk;
}

// Ctrl+C and Ctrl+Break only record the request: the main thread cancels.
std::atomic<bool> g_interrupted{false};
BOOL WINAPI OnConsoleControl(DWORD control) {
  if (control != CTRL_C_EVENT && control != CTRL_BREAK_EVENT) return FALSE;
  g_interrupted = true;
  return TRUE;
}

int Run(int argc, wchar_t** argv) {
  Options options;
  bool checkListener = true;
  std::optional<std::wstring> tokenFile;
  for (int arg = 1; arg < argc; ++arg) {
    const std::wstring a = argv[arg];
    if (a == L"--start-service" && !options.startService) {
      options.startService = true;
    } else if (a == L"--skip-listener-check" && checkListener) {
      checkListener = false;
    } else if (a == L"--user-proxy" && !options.userProxy) {
      options.userProxy = true;
    } else if (a == L"--cancel-after" && !options.cancelAfter && arg + 1 < argc &&
               std::wcsspn(argv[arg + 1], L"0123456789") == std::wcslen(argv[arg + 1]) && *argv[arg + 1] &&
               std::wcslen(argv[arg + 1]) < 6) {
      options.cancelAfter = std::chrono::seconds(std::wcstoul(argv[++arg], nullptr, 10));
    } else if (a.rfind(L"--", 0) != 0 && !tokenFile) {
      tokenFile = a;
    } else {
      std::fprintf(stderr,
                   "usage: quorvel-client.exe [--start-service] [--skip-listener-check] [--user-proxy] "
                   "[--cancel-after SECONDS] [TOKEN_FILE]\n");
      return kLocalFailure;
    }
  }
  if (!tokenFile) tokenFile = TokenBesideProgram();
  auto token = ReadToken(*tokenFile);
  if (!token) {
    std::fprintf(stderr, "token: cannot read 44 characters from %ls\n", tokenFile->c_str());
    return kLocalFailure;
  }
  Client client(*token, checkListener);
  if (!client.ready()) {
    Failure f;
    f.call = "WinHttpOpen/WinHttpConnect";
    f.error = ::GetLastError();
    return ReportFailure("WinHTTP", f);
  }

  // The calls on a worker; this thread stands for the UI's, which stays
  // free and cancels when asked. The worker is always joined: the client
  // it uses lives here.
  std::mutex mu;
  std::condition_variable done_changed;
  bool done = false;
  Exit exit = kOk;
  std::thread worker([&] {
    Exit e = Sequence(client, options);
    std::lock_guard<std::mutex> hold(mu);
    exit = e;
    done = true;
    done_changed.notify_all();
  });
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  const auto started = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> hold(mu);
    bool cancelled = false;
    while (!done) {
      done_changed.wait_for(hold, std::chrono::milliseconds(100));
      const bool expired = options.cancelAfter && std::chrono::steady_clock::now() - started >= *options.cancelAfter;
      if (!done && !cancelled && (g_interrupted || expired)) {
        cancelled = true;
        client.Cancel();
      }
    }
  }
  worker.join();
  return exit;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  return Run(argc, argv);
}
