// The registry of connections without sockets: the bound, the queue of
// those that wait on their client, the shutdown's choices, and who holds
// the last reference.
#include "http_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;
using State = SessionState;

class FakeConnection final : public RegisteredConnection {
 public:
  FakeConnection(ConnectionRegistry& r, std::string name, State s) : registry_(r), name_(std::move(name)), state_(s) {}
  // The registry never drops a reference under its lock: a destructor that
  // took it would wait for good. This one checks that the lock is free.
  ~FakeConnection() { (void)registry_.WaitUntilEmpty(std::chrono::steady_clock::now()); }
  void CloseForRegistry() noexcept override { closed = true; }
  void InterruptForRegistry() noexcept override { interrupted = true; }
  State state() const override { return state_; }
  bool trusted() const override { return trusted_; }
  void Enter(State s) { state_ = s; }

  ConnectionRegistry& registry_;
  const std::string name_;
  State state_;
  bool trusted_ = false;
  bool closed = false;
  bool interrupted = false;
};

struct Fixture {
  explicit Fixture(std::size_t bound) : registry(bound) {}
  // A connection added and, if its state waits on its client, waiting.
  std::shared_ptr<FakeConnection> Open(const std::string& name, State s, bool trusted = false) {
    auto c = std::make_shared<FakeConnection>(registry, name, s);
    c->trusted_ = trusted;
    if (!registry.Add(c)) {
      c->closed = true;
      return c;
    }
    if (Traits(s).waits_on_client) {
      EXPECT_TRUE(registry.Wait(*c)) << name;
    }
    // Distinct times, so the order of the waits is plain.
    std::this_thread::sleep_for(1ms);
    return c;
  }
  ConnectionRegistry registry;
};

// At the bound the connection that has waited longest on its client goes,
// in the order the waits began; one whose handler runs is never chosen,
// and the newcomer is refused only when none waits.
TEST(ConnectionRegistry, TheBoundTakesTheLongestWaiting) {
  const struct {
    const char* what;
    std::vector<State> others;  // in the order they were opened
    int closed;                 // which of them the newcomer's arrival closes; -1: the newcomer is refused
  } cases[] = {
      {"all wait for a head", {State::kReadHead, State::kReadHead, State::kReadHead}, 0},
      {"the oldest runs its handler", {State::kRunHandlerOnWorker, State::kReadHead, State::kDrain}, 1},
      {"a reply the client does not take", {State::kDispatch, State::kRunHandler, State::kWriteReply}, 2},
      {"none waits", {State::kRunHandler, State::kRunHandlerOnWorker, State::kReadBody}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(3);
    std::vector<std::shared_ptr<FakeConnection>> others;
    for (std::size_t i = 0; i < c.others.size(); ++i) others.push_back(f.Open("o" + std::to_string(i), c.others[i]));
    auto newcomer = f.Open("new", State::kReadHeadNow);
    for (std::size_t i = 0; i < others.size(); ++i) EXPECT_EQ(others[i]->closed, static_cast<int>(i) == c.closed) << i;
    EXPECT_EQ(newcomer->closed, c.closed < 0);
    EXPECT_EQ(f.registry.open(), 3u);
  }
}

// Connections that have carried a trusted request (the UI's, with the
// token) wait in a queue of their own, which the bound takes from only when
// no other connection waits: a flood of others, however old its waits,
// never closes them first.
TEST(ConnectionRegistry, TrustedConnectionsGoLast) {
  Fixture f(3);
  auto ui = f.Open("ui", State::kReadHead, /*trusted=*/true);
  auto a = f.Open("a", State::kReadHead);
  auto b = f.Open("b", State::kDrain);
  auto c = f.Open("c", State::kReadHeadNow);
  EXPECT_TRUE(a->closed);
  EXPECT_FALSE(ui->closed) << "the oldest wait, but a trusted one";
  auto d = f.Open("d", State::kReadHeadNow);
  EXPECT_TRUE(b->closed);
  // Only trusted ones wait: the longest of them goes.
  EXPECT_TRUE(f.registry.Resume(*c));
  EXPECT_TRUE(f.registry.Resume(*d));
  auto e = f.Open("e", State::kReadHeadNow);
  EXPECT_TRUE(ui->closed);
  EXPECT_FALSE(e->closed);
}

// A wait keeps its place through several reads and states; a handler that
// began ends it; a connection the bound chose learns so when it would run
// its handler, and never runs it.
TEST(ConnectionRegistry, WaitsKeepTheirPlaceAndAChosenOneNeverRunsItsHandler) {
  Fixture f(2);
  auto a = f.Open("a", State::kReadHead);
  auto b = f.Open("b", State::kReadHead);
  // a goes on waiting, in its body now: it stays the oldest.
  a->Enter(State::kReadAhead);
  EXPECT_TRUE(f.registry.Wait(*a));
  auto c = f.Open("c", State::kReadHeadNow);
  EXPECT_TRUE(a->closed);
  EXPECT_FALSE(f.registry.Resume(*a)) << "its handler must not run";
  EXPECT_FALSE(f.registry.Wait(*a));
  // b's handler begins: it leaves the queue, and a newcomer takes c.
  EXPECT_TRUE(f.registry.Resume(*b));
  EXPECT_EQ(f.registry.served(), 1u);
  auto d = f.Open("d", State::kReadHeadNow);
  EXPECT_TRUE(c->closed);
  EXPECT_FALSE(b->closed);
  EXPECT_FALSE(d->closed);
  // Its reply then waits on its client, a new wait at the queue's tail.
  b->Enter(State::kWriteReply);
  EXPECT_TRUE(f.registry.Wait(*b));
  auto e = f.Open("e", State::kReadHeadNow);
  EXPECT_TRUE(d->closed);
  EXPECT_FALSE(b->closed);
}

// Remove hands the registry's reference back: it is the caller's to let go
// of, and the connection's destructor runs on the caller's thread with the
// registry's lock free (a destructor that found it held once hung every
// connection of the server).
TEST(ConnectionRegistry, TheLastReferenceIsNeverLetGoOfUnderItsLock) {
  Fixture f(4);
  std::weak_ptr<FakeConnection> weak;
  {
    auto c = f.Open("c", State::kReadHead);
    weak = c;
  }
  ASSERT_FALSE(weak.expired()) << "the registry holds it";
  ConnectionRegistry::Reference ref = f.registry.Remove(*weak.lock());
  EXPECT_FALSE(weak.expired());
  ref.reset();  // the destructor runs here, and checks the lock is free
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(f.registry.open(), 0u);
  EXPECT_TRUE(f.registry.WaitUntilEmpty(std::chrono::steady_clock::now()));
  // Removed twice, or never added: nothing.
  auto outside = std::make_shared<FakeConnection>(f.registry, "x", State::kReadHead);
  EXPECT_EQ(f.registry.Remove(*outside), nullptr);

  // CloseAll closes every connection and hands every reference back.
  auto a = f.Open("a", State::kRunHandler);
  auto b = f.Open("b", State::kReadHead);
  std::weak_ptr<FakeConnection> wa = a, wb = b;
  a.reset();
  b.reset();
  std::vector<ConnectionRegistry::Reference> all = f.registry.CloseAll();
  EXPECT_EQ(all.size(), 2u);
  for (auto& r : all) EXPECT_TRUE(static_cast<FakeConnection&>(*r).closed);
  all.clear();
  EXPECT_TRUE(wa.expired() && wb.expired());
  EXPECT_FALSE(f.registry.Add(std::make_shared<FakeConnection>(f.registry, "late", State::kReadHead)));
}

// A shutdown closes at once what waits before a handler or after its last
// reply, leaves a reply going out its grace and a handler its time, and
// lets no new wait before a handler begin.
TEST(ConnectionRegistry, AShutdownClosesWhatOnlyWaits) {
  Fixture f(16);
  const struct {
    State state;
    bool closed_at_once;
  } cases[] = {
      {State::kReadHeadNow, true},  {State::kReadHead, true},   {State::kReadAhead, true},
      {State::kDrain, true},        {State::kWriteReply, false}, {State::kRunHandler, false},
      {State::kRunHandlerOnWorker, false}, {State::kReadBody, false},
  };
  std::vector<std::shared_ptr<FakeConnection>> open;
  for (const auto& c : cases) open.push_back(f.Open("c", c.state));
  f.registry.BeginShutdown();
  for (std::size_t i = 0; i < open.size(); ++i) {
    EXPECT_EQ(open[i]->closed, cases[i].closed_at_once) << i;
    // Every other is told, so that a handler waiting for its body replies.
    EXPECT_EQ(open[i]->interrupted, !cases[i].closed_at_once) << i;
  }
  EXPECT_EQ(f.registry.stage(), ConnectionRegistry::Stage::kShuttingDown);
  // The handler's connection reads its next head: it closes instead.
  open[5]->Enter(State::kReadHeadNow);
  EXPECT_FALSE(f.registry.Wait(*open[5]));
  EXPECT_TRUE(open[5]->closed);
  // Its reply may still wait on its client, and so may a drain begun now.
  open[6]->Enter(State::kWriteReply);
  EXPECT_TRUE(f.registry.Wait(*open[6]));
  EXPECT_FALSE(open[6]->closed);
  // The grace is over for waits that began before now.
  f.registry.CloseWaitingSince(std::chrono::steady_clock::now() + 1ms);
  EXPECT_TRUE(open[4]->closed);
  EXPECT_TRUE(open[6]->closed);
  EXPECT_FALSE(open[7]->closed) << "a handler reading its body is never closed by the shutdown";
}

}  // namespace
}  // namespace quorvel::http
