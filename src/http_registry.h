// The registry of a server's connections: which are open, the bound on
// them, and the queue of those that wait on their client, oldest first.
//
// It owns every connection it holds (a reference from Add to Remove), and
// it never lets go of one under its lock: Remove and CloseAll hand the
// reference back, so the last owner of a connection is always a thread
// that holds no lock of the registry's. Nothing a connection's destructor
// does reaches the registry.
//
// The queue is nginx's reusable queue: a connection joins its tail when it
// begins to wait on its client (a head, a body read before its handler, a
// reply the client does not take, the drain after its last reply: the
// state table in http_state.h) and leaves it when its handler is about to
// run. Its order is the order in which the waits began, so the bound takes
// the connection that has waited longest from the head in one step, with
// no scan. There are two such queues: connections that have carried a
// trusted request (the daemon: one with its token) wait in the second, and
// the bound takes from it only when the first is empty, so a flood of
// connections without the token never closes the UI's own. The choice and the close are made under the registry's lock,
// and a connection leaving the queue for its handler takes the same lock
// and learns there whether it was closed first: no handler ever begins on
// a connection the bound has chosen, and no two choices pick the same one.
//
// Locks: the registry's lock comes before a connection's socket lock (a
// close made under it takes that lock, and calls nothing back); a
// connection never holds its socket's lock while it calls the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "http_state.h"
#include "sync.h"

namespace quorvel::http {

class ConnectionRegistry;

// A connection as the registry sees it (Session derives from it). The
// fields are the registry's, read and written under its lock only.
class RegisteredConnection {
 public:
  // Closes the connection's socket: from any thread, with the registry's
  // lock held. It takes only the socket's own lock, never throws, and calls
  // nothing back; the connection's pending operation then fails and its
  // steps end in kClose, which calls Remove.
  virtual void CloseForRegistry() noexcept = 0;
  // A shutdown has begun: a handler of this connection that waits for its
  // body learns that none will come (its read fails, the connection stays
  // open for its reply). Same rules as CloseForRegistry.
  virtual void InterruptForRegistry() noexcept = 0;
  // The state of the step that runs now, and whether the connection has
  // carried a trusted request. Read by Wait only, which the connection's own
  // step calls, on its own thread.
  virtual SessionState state() const = 0;
  virtual bool trusted() const = 0;

 protected:
  RegisteredConnection() = default;
  ~RegisteredConnection() = default;

 private:
  friend class ConnectionRegistry;
  enum class Standing {
    kOutside,  // never added, or removed (or forgotten by CloseAll)
    kOpen,     // counted against the bound
    kClosed,   // closed by the registry, until its steps reach Remove
  };
  Standing standing_ = Standing::kOutside;
  RegisteredConnection* prev_ = nullptr;  // in every_
  RegisteredConnection* next_ = nullptr;
  RegisteredConnection* older_ = nullptr;  // in the queue of those that wait
  RegisteredConnection* newer_ = nullptr;
  bool queued_ = false;
  bool in_trusted_ = false;  // which of the two queues
  std::chrono::steady_clock::time_point since_;  // when its wait began
  AtShutdown at_shutdown_ = AtShutdown::kCloseNow;  // what a shutdown does with its wait
  std::shared_ptr<RegisteredConnection> self_;  // the registry's reference
};

class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  using Reference = std::shared_ptr<RegisteredConnection>;

  // At most `bound` connections are open at once.
  explicit ConnectionRegistry(std::size_t bound) : bound_(bound) {}
  // Lets go of the connections still held (each holds the registry's
  // reference to itself until Remove or CloseAll), outside the lock.
  ~ConnectionRegistry();
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Takes `c` in. At the bound, the connection that has waited longest on
  // its client is closed to make room; when none waits, `c` is not taken
  // (false), nor after CloseAll.
  bool Add(Reference c);

  // `c`'s step is about to start an operation in a state that waits on its
  // client (c.state()). It joins the queue's tail, unless it waits already
  // (a wait goes on through several reads and states, and keeps its place).
  // False: `c` must close, for the registry has closed it, or a shutdown
  // has begun and the wait would come before any handler of its request.
  bool Wait(RegisteredConnection& c);

  // `c`'s handler is about to run: it leaves the queue. False when the
  // registry closed it first: the handler must not run.
  bool Resume(RegisteredConnection& c);

  // `c` has closed (its steps reached kClose): it leaves the registry. The
  // registry's reference is handed back (empty when it held none), for the
  // caller to let go of outside any lock of the registry's.
  Reference Remove(RegisteredConnection& c);

  // A shutdown begins: the connections that wait on their client with
  // AtShutdown::kCloseNow close at once, and every other is interrupted (a
  // handler waiting for its body gets an error and replies). From now on no
  // wait before a handler begins (Wait closes such a connection).
  void BeginShutdown();
  // During a shutdown: closes the connections whose wait began before
  // `before`, whatever they wait for (the grace of a reply the client does
  // not take is over).
  void CloseWaitingSince(Clock::time_point before);
  // Closes every connection, and takes no more. The references go to the
  // caller, to be let go of outside the lock.
  std::vector<Reference> CloseAll();

  // Waits until no connection is registered, or until `until`: true when
  // none is.
  bool WaitUntilEmpty(Clock::time_point until);

  // Open connections, and of those the ones not waiting on their client
  // (being served), read without the lock.
  std::size_t open() const { return open_count_.load(std::memory_order_relaxed); }
  std::size_t served() const { return served_count_.load(std::memory_order_relaxed); }

  enum class Stage { kServing, kShuttingDown, kClosed };
  Stage stage() const { return stage_.load(std::memory_order_acquire); }

 private:
  using Standing = RegisteredConnection::Standing;
  struct Queue {
    RegisteredConnection* oldest = nullptr;  // its head...
    RegisteredConnection* newest = nullptr;  // ...and its tail
  };

  // Under m_.
  void Close(RegisteredConnection& c);
  void Enqueue(RegisteredConnection& c, bool trusted);
  void Dequeue(RegisteredConnection& c);
  // The connection the bound closes: the one that has waited longest of
  // those without a trusted request, else of the others; null when none waits.
  RegisteredConnection* LongestWaiting();
  void Unlink(RegisteredConnection& c);
  void Counted();

  const std::size_t bound_;
  std::atomic<std::size_t> open_count_{0};
  std::atomic<std::size_t> served_count_{0};
  std::atomic<Stage> stage_{Stage::kServing};  // written under m_

  // Win32's slim lock on Windows: taken by connections of several I/O
  // threads as they begin and end their waits, so a wait or a wake must not
  // cost a round trip to Wine's server (sync_windows.h).
  sync::Mutex m_;  // guards everything below and the fields of every connection
  sync::ConditionVariable emptied_;
  RegisteredConnection* first_ = nullptr;  // every connection held
  Queue queues_[2];                        // of those that wait: [trusted]
  std::size_t open_ = 0;
  std::size_t queued_ = 0;
};

}  // namespace quorvel::http
