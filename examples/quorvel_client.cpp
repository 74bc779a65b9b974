// An example client of the Quorvel VPN daemon's control API on WinHTTP,
// for the desktop UI to copy from. It runs the whole sequence a UI goes
// through: read the token, wait for the daemon after a service start,
// start, query and stop the proxy core, and switch the system proxy on,
// query it and switch it off. docs/openapi.yaml describes every reply.
//
//   quorvel-client.exe [--start-service [--skip-listener-check]] [TOKEN_FILE]
//
// TOKEN_FILE defaults to the file "token" beside this program. With
// --start-service it first starts the service QuorvelVPNDaemon (as a UI
// does when it finds it stopped) and sends the token only once it has seen
// that the listener on 127.0.0.1:15555 is that service's process.
// --skip-listener-check leaves that check out, for systems that do not
// name a socket's process (Wine reports 0 for every one); never ship a UI
// without the check.
//
// Exit status: 0 done, 1 usage or local failure, 2 daemon not reachable,
// 3 token refused (401), 4 any other error reply, 5 the port is held by a
// process that is not the service.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

constexpr wchar_t kHost[] = L"127.0.0.1";
constexpr INTERNET_PORT kPort = 15555;

// How long a reply may take. The daemon's core and proxy handlers take
// turns on one lock, so a request may first wait for the one before it.
// The longest holder is an enable or a disable: three console commands,
// each ended by the daemon after 30 s.
constexpr DWORD kCommandBound = 30'000;
constexpr DWORD kLockWait = 3 * kCommandBound + 10'000;
constexpr DWORD kHealthTimeout = 5'000;                            // never waits for the lock
constexpr DWORD kCoreTimeout = kLockWait + 15'000;                 // kill, 300 ms pause, launch
constexpr DWORD kProxyTimeout = kLockWait + 3 * kCommandBound + 10'000;  // its own three commands
// After a service start (or a reboot) the service takes a moment before it
// runs and listens; on a loaded machine that can be many seconds.
constexpr auto kStartupWait = std::chrono::seconds(60);
constexpr wchar_t kServiceName[] = L"QuorvelVPNDaemon";

enum Exit {
  kOk = 0,
  kLocalFailure = 1,
  kUnreachable = 2,
  kTokenRefused = 3,
  kErrorReply = 4,
  kNotTheService = 5,
};

struct HandleCloser {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct ServiceCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

struct Reply {
  DWORD status = 0;
  std::string body;
};

// A failure before any reply: the Win32 error of the call that failed.
struct Failure {
  const char* call;
  DWORD error;
};

class Client {
 public:
  explicit Client(std::string token) : token_(std::move(token)) {
    // No proxy: the daemon points the system proxy at the core, and the
    // control API must not go through that.
    session_.reset(::WinHttpOpen(L"QuorvelClientExample/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session_) connection_.reset(::WinHttpConnect(session_.get(), kHost, kPort, 0));
  }
  bool ready() const { return connection_ != nullptr; }

  // One request; the reply, or why there is none. `timeout` bounds the
  // wait for the reply (milliseconds).
  bool Call(const wchar_t* method, const wchar_t* path, const std::string& body, DWORD timeout,
            Reply& reply, Failure& failure) const {
    Handle request(::WinHttpOpenRequest(connection_.get(), method, path, nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!request) return Fail(failure, "WinHttpOpenRequest");
    // Resolve (none: an address), connect, send, receive.
    if (!::WinHttpSetTimeouts(request.get(), 0, 2'000, 10'000, static_cast<int>(timeout)))
      return Fail(failure, "WinHttpSetTimeouts");
    // The token goes only to the daemon's address, and never into a log.
    std::wstring headers = L"X-Token: " + std::wstring(token_.begin(), token_.end()) + L"\r\n";
    if (!body.empty()) headers += L"Content-Type: application/json\r\n";
    if (!::WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(-1),
                              const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                              static_cast<DWORD>(body.size()), 0))
      return Fail(failure, "WinHttpSendRequest");
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) return Fail(failure, "WinHttpReceiveResponse");
    DWORD size = sizeof reply.status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &reply.status, &size, WINHTTP_NO_HEADER_INDEX))
      return Fail(failure, "WinHttpQueryHeaders");
    reply.body.clear();
    for (;;) {
      char buf[4096];
      DWORD got = 0;
      if (!::WinHttpReadData(request.get(), buf, sizeof buf, &got)) return Fail(failure, "WinHttpReadData");
      if (got == 0) break;
      reply.body.append(buf, got);
    }
    return true;
  }

 private:
  static bool Fail(Failure& failure, const char* call) {
    failure = {call, ::GetLastError()};
    return false;
  }

  std::string token_;
  Handle session_, connection_;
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

// What each error reply means to a UI, and what it should do about it.
struct Advice {
  DWORD status;
  Exit exit;
  const char* advice;  // after the daemon's own line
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
  std::fprintf(stderr, "%s: %s failed with error %lu\n", step, f.call, static_cast<unsigned long>(f.error));
  return f.error == ERROR_WINHTTP_CANNOT_CONNECT || f.error == ERROR_WINHTTP_TIMEOUT ? kUnreachable
                                                                                    : kLocalFailure;
}

// Starts the service and waits until it runs; its process id, or 0 after
// printing why not. Starting needs SERVICE_START on the service: an
// elevated caller, or an installer that granted it to the UI's users.
DWORD StartDaemonService() {
  ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ServiceHandle service(scm ? ::OpenServiceW(scm.get(), kServiceName, SERVICE_START | SERVICE_QUERY_STATUS)
                            : nullptr);
  if (!service) {
    const DWORD error = ::GetLastError();
    std::fprintf(stderr, "service: cannot open %ls: error %lu\n", kServiceName, error);
    return 0;
  }
  if (!::StartServiceW(service.get(), 0, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_SERVICE_ALREADY_RUNNING) {
      std::fprintf(stderr, "service: cannot start %ls: error %lu\n", kServiceName, error);
      return 0;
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
      return 0;
    }
    if (status.dwCurrentState == SERVICE_RUNNING) {
      std::printf("service: running\n");
      return status.dwProcessId;
    }
    // Once StartServiceW has returned, the service is start-pending or
    // further on; stopped means its start failed (without a usable token it
    // stops at once with service-specific code 1).
    if (status.dwCurrentState == SERVICE_STOPPED) {
      std::fprintf(stderr, "service: stopped (exit code %lu, service code %lu); see its log file\n",
                   status.dwWin32ExitCode, status.dwServiceSpecificExitCode);
      return 0;
    }
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "service: not running after %lld s\n", static_cast<long long>(kStartupWait.count()));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// The process id of the listener on 127.0.0.1:15555 (0 where the system
// does not name it, as Wine does), or nullopt while there is none.
std::optional<DWORD> ListenerProcess() {
  std::vector<unsigned char> table(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(table.size());
    DWORD rc = ::GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      table.resize(size + 4096);  // the table grew between the calls
      continue;
    }
    if (rc != NO_ERROR) return std::nullopt;
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      // Address and port are in network byte order.
      if (row.dwLocalAddr == htonl(INADDR_LOOPBACK) && ntohs(static_cast<u_short>(row.dwLocalPort)) == kPort)
        return row.dwOwningPid;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Before the token goes out: a standard user's program could bind the port
// first (while the service is stopped, or between two runs of it) and
// collect the token. Waits until the port has a listener and checks that it
// is the service's own process.
Exit CheckListenerIsService(DWORD servicePid) {
  const auto end = std::chrono::steady_clock::now() + kStartupWait;
  for (;;) {
    std::optional<DWORD> owner = ListenerProcess();
    if (owner == servicePid) return kOk;
    if (owner) {
      // Owner 0: the system did not say who listens, so nobody can be
      // trusted with the token.
      std::fprintf(stderr, "listener: 127.0.0.1:15555 belongs to process %lu, not to the service (%lu); "
                   "the token is not sent\n", *owner, servicePid);
      return kNotTheService;
    }
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "listener: the service does not listen on 127.0.0.1:15555\n");
      return kUnreachable;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// Polls /api/health until the daemon answers or kStartupWait has passed.
// Refused connections are expected while the service starts.
Exit WaitForDaemon(const Client& client) {
  const auto end = std::chrono::steady_clock::now() + kStartupWait;
  for (;;) {
    Reply r;
    Failure f{};
    if (client.Call(L"GET", L"/api/health", {}, kHealthTimeout, r, f)) {
      if (r.status != 200) return Report("health", r);
      std::printf("health: up %s\n", Line(r.body).c_str());
      return kOk;
    }
    if (f.error != ERROR_WINHTTP_CANNOT_CONNECT || std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "health: no daemon on 127.0.0.1:15555 after %lld s\n",
                   static_cast<long long>(kStartupWait.count()));
      return ReportFailure("health", f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// One step of the sequence: the reply's body when the status is 200.
Exit Step(const Client& client, const char* step, const wchar_t* method, const wchar_t* path,
          const std::string& body, DWORD timeout, std::string& out) {
  Reply r;
  Failure f{};
  if (!client.Call(method, path, body, timeout, r, f)) return ReportFailure(step, f);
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

int Run(int argc, wchar_t** argv) {
  int arg = 1;
  const bool startService = arg < argc && std::wstring(argv[arg]) == L"--start-service";
  if (startService) ++arg;
  const bool checkListener = !(startService && arg < argc && std::wstring(argv[arg]) == L"--skip-listener-check");
  if (!checkListener) ++arg;
  if (argc - arg > 1) {
    std::fprintf(stderr, "usage: quorvel-client.exe [--start-service [--skip-listener-check]] [TOKEN_FILE]\n");
    return kLocalFailure;
  }
  const std::wstring tokenFile = arg < argc ? argv[arg] : TokenBesideProgram();
  auto token = ReadToken(tokenFile);
  if (!token) {
    std::fprintf(stderr, "token: cannot read 44 characters from %ls\n", tokenFile.c_str());
    return kLocalFailure;
  }
  Client client(*token);
  if (!client.ready()) return ReportFailure("WinHTTP", {"WinHttpOpen/WinHttpConnect", ::GetLastError()});

  if (startService) {
    DWORD pid = StartDaemonService();
    if (pid == 0) return kUnreachable;
    if (checkListener) {
      if (Exit e = CheckListenerIsService(pid)) return e;
      std::printf("listener: the service's process %lu\n", pid);
    }
  }
  if (Exit e = WaitForDaemon(client)) return e;

  // The core's configuration goes as a JSON string in "link"; the daemon
  // writes it byte for byte to xray\config.json. A real UI sends the
  // user's configuration here.
  const std::string config = R"({"log":{"loglevel":"warning"},"inbounds":[],"outbounds":[]})";
  std::string body;
  if (Exit e = Step(client, "start", L"POST", L"/api/start", "{\"link\":" + JsonString(config) + "}",
                    kCoreTimeout, body))
    return e;
  std::printf("core: %s\n", body.c_str());
  if (Exit e = Step(client, "status", L"GET", L"/api/status", {}, kCoreTimeout, body)) return e;
  if (Member(body, "running") == "true")
    std::printf("core: running, pid %s\n", Member(body, "pid").c_str());
  else
    std::printf("core: not running\n");
  if (Exit e = Step(client, "stop", L"POST", L"/api/stop", {}, kCoreTimeout, body)) return e;
  std::printf("core: %s\n", body.c_str());

  if (Exit e = Step(client, "enable", L"POST", L"/api/proxy/enable", {}, kProxyTimeout, body)) return e;
  std::printf("proxy: %s\n", Member(body, "status").c_str());
  if (Exit e = Step(client, "proxy status", L"GET", L"/api/proxy/status", {}, kCoreTimeout, body)) return e;
  std::printf("proxy: %s\n", Member(body, "proxy") == "true" ? "on" : "off");
  if (Exit e = Step(client, "disable", L"POST", L"/api/proxy/disable", {}, kProxyTimeout, body)) return e;
  std::printf("proxy: %s\n", Member(body, "status").c_str());
  return kOk;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  return Run(argc, argv);
}
