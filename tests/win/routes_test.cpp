// The route table as main.cpp installs it: each row against the contract
// of the API, and against what its handler does. Here among the Windows
// tests because the core's and the proxy's handlers are Win32 code. A row added, or changed,
// in src/routes.cpp without its guard, or with a handler that takes the
// daemon's lock but is marked as not waiting (it would then hold up an I/O
// thread), fails here.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "auth.h"
#include "../unit/fake_writer.h"
#include "routes.h"
#include "state.h"

namespace quorvel {
namespace {

using testing::MakeRequest;
using testing::RecordingWriter;
using namespace std::chrono_literals;

const std::string kToken = "q0PQmXz9ZyBvZrmy4t4yRAdvpxLsy7Mbm7rRrAP6Yoc=";

struct Reply {
  int status = 0;
  std::string body;
};

// One request through the installed table, with the token when asked.
Reply Serve(const InstalledRoutes& routes, const std::string& method, std::string_view path,
            const std::string* token) {
  RecordingWriter w;
  http::Request r = MakeRequest(method, std::string(path));
  if (token) r.header.Set("X-Token", *token);
  routes.mux->ServeHTTP(w, r);
  return {w.status, w.body};
}

// Whether the request ends within `bound` while the daemon's lock is held
// here; the lock is let go after the bound either way, so the handler
// always ends.
bool EndsWhileTheLockIsHeld(const InstalledRoutes& routes, const std::string& method, std::string_view path,
                            std::chrono::milliseconds bound, Reply& reply) {
  std::unique_lock<std::mutex> daemon_lock(State().lock);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread request([&] {
    Reply got = Serve(routes, method, path, &kToken);
    std::lock_guard<std::mutex> hold(m);
    reply = got;
    done = true;
    cv.notify_all();
  });
  bool ended;
  {
    std::unique_lock<std::mutex> hold(m);
    ended = cv.wait_for(hold, bound, [&] { return done; });
  }
  daemon_lock.unlock();
  request.join();
  return ended;
}

// The API's routes: what docs/openapi.yaml and the README promise. A new
// route gets its row here too (docs/building.md, "Adding a route").
struct Expected {
  const char* path;
  MethodRule methods;
  bool token_required;
  bool waits;
};
constexpr Expected kExpected[] = {
    {"/api/start", MethodRule::kPostOnly, true, true},
    {"/api/stop", MethodRule::kAny, true, true},
    {"/api/status", MethodRule::kAny, true, true},
    {"/api/health", MethodRule::kAny, true, false},
    {"/api/proxy/enable", MethodRule::kAny, true, true},
    {"/api/proxy/disable", MethodRule::kAny, true, true},
    {"/api/proxy/status", MethodRule::kAny, true, true},
};

TEST(RouteTable, EveryRowIsGuardedAndMarkedAsItsHandlerBehaves) {
  const auto table = ControlRoutes();
  ASSERT_EQ(table.size(), std::size(kExpected)) << "a route added or removed: give it its row in kExpected";
  std::set<std::string_view> paths;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Route& row = table[i];
    const Expected& want = kExpected[i];
    SCOPED_TRACE(std::string(row.path));
    EXPECT_EQ(row.path, want.path);
    EXPECT_TRUE(paths.insert(row.path).second) << "two rows for one path: the second is never reached";
    EXPECT_EQ(row.methods, want.methods);
    EXPECT_EQ(row.token_required, want.token_required) << "the guard";
    EXPECT_EQ(row.waits, want.waits) << "whether the handler may wait";
    EXPECT_NE(row.handler, nullptr);
    // The layer lets only a request that carries the token reach a
    // waiting handler on a worker: a waiting route without the guard
    // would wait on an I/O thread.
    if (row.waits) {
      EXPECT_TRUE(row.token_required) << "a route that waits must demand the token";
    }
  }

  const InstalledRoutes routes = InstallRoutes(table, kToken);
  const auto may_block = waitingHandlerRule(routes.waiting, kToken);
  const std::string wrong = "A" + kToken.substr(1);
  for (const Route& row : table) {
    SCOPED_TRACE(std::string(row.path));
    if (row.token_required) {
      // Without the token and with a wrong one: the guard answers, and the
      // handler is never reached (it would answer otherwise, or wait).
      for (const std::string* token : {static_cast<const std::string*>(nullptr), &wrong}) {
        for (const char* method : {"GET", "POST"}) {
          Reply r = Serve(routes, method, row.path, token);
          EXPECT_EQ(r.status, 401) << method << (token ? " with a wrong token" : " without a token");
          EXPECT_EQ(r.body, "unauthorized\n") << method;
        }
      }
    }

    // The HTTP layer's rule: a worker for a waiting row's admitted
    // request, the I/O thread for everything else.
    http::Request admitted = MakeRequest("POST", std::string(row.path));
    admitted.header.Set("X-Token", kToken);
    http::Request refused = MakeRequest("POST", std::string(row.path));
    refused.header.Set("X-Token", wrong);
    EXPECT_EQ(may_block(admitted), row.waits);
    EXPECT_FALSE(may_block(refused));

    if (row.methods == MethodRule::kPostOnly) {
      // Refused before the body or the lock: answered while the lock is
      // held elsewhere.
      Reply r;
      EXPECT_TRUE(EndsWhileTheLockIsHeld(routes, "GET", row.path, 5s, r)) << "GET waited for the lock";
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.body, "method not allowed\n");
    }

    if (!row.waits) {
      // Runs on an I/O thread: it must answer while a start or a proxy
      // switch holds the daemon's lock. Every method alike where the row
      // says so.
      Reply first;
      for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        Reply r;
        EXPECT_TRUE(EndsWhileTheLockIsHeld(routes, method, row.path, 5s, r))
            << method << ": the handler takes the daemon's lock but is marked as not waiting";
        EXPECT_EQ(r.status, 200) << method;
        if (row.methods == MethodRule::kAny) {
          if (first.status == 0) first = r;
          EXPECT_EQ(r.body, first.body) << method << " is served unlike GET";
        }
      }
    }
  }
}

TEST(RouteTable, PathsOutsideTheTableAreNotFoundWithoutTheToken) {
  const InstalledRoutes routes = InstallRoutes(ControlRoutes(), kToken);
  for (const char* path : {"/api", "/api/", "/api/Health", "/api/health/", "/api/proxy", "/"}) {
    Reply r = Serve(routes, "GET", path, nullptr);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

}  // namespace
}  // namespace quorvel
