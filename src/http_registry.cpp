/*
 * Holds the server's connections in an intrusive doubly linked list (first_, prev_/next_), and
 * those waiting on their client in one of two FIFO queues indexed by trust, all under m_. Add
 * takes ownership by parking the reference in the connection's self_. Wait and Resume move a
 * connection into and out of its queue around its handler. Close only marks a connection kClosed
 * and closes its socket; it stays linked until its steps call Remove, which hands self_ back.
 * Counted refreshes the lock-free counters after each change.
 */
#include "http_registry.h"

#include <utility>

namespace quorvel::http {

// The handed-back references are destroyed at the end of this body, after CloseAll has released
// the lock.
ConnectionRegistry::~ConnectionRegistry() { std::vector<Reference> left = CloseAll(); }

bool ConnectionRegistry::Add(Reference c) {
  std::lock_guard<sync::Mutex> hold(m_);
  if (stage_ == Stage::kClosed) return false;
  // Example: bound 2, two open, one untrusted waiting: it is closed (open_ 1), then the newcomer
  // makes 2 again. With nothing waiting, Add returns false.
  if (open_ >= bound_) {
    // The newcomer goes only when no other can.
    RegisteredConnection* longest = LongestWaiting();
    if (!longest) return false;
    Close(*longest);
  }
  RegisteredConnection& added = *c;
  // From here self_ keeps `added` alive, since `c` has been moved from.
  added.self_ = std::move(c);
  added.standing_ = Standing::kOpen;
  added.prev_ = nullptr;
  added.next_ = first_;
  if (first_) first_->prev_ = &added;
  first_ = &added;
  ++open_;
  Counted();
  return true;
}

bool ConnectionRegistry::Wait(RegisteredConnection& c) {
  std::lock_guard<sync::Mutex> hold(m_);
  if (c.standing_ != Standing::kOpen) return false;
  const StateTraits traits = Traits(c.state());
  if (stage_ != Stage::kServing && traits.before_handler) {
    Close(c);
    return false;
  }
  c.at_shutdown_ = traits.at_shutdown;
  // An ongoing wait keeps its since_ and its queue, even if trusted() has changed.
  if (c.queued_) return true;
  c.since_ = Clock::now();
  Enqueue(c, c.trusted());
  Counted();
  return true;
}

bool ConnectionRegistry::Resume(RegisteredConnection& c) {
  std::lock_guard<sync::Mutex> hold(m_);
  if (c.standing_ != Standing::kOpen) return false;
  Dequeue(c);
  Counted();
  return true;
}

ConnectionRegistry::Reference ConnectionRegistry::Remove(RegisteredConnection& c) {
  std::lock_guard<sync::Mutex> hold(m_);
  if (c.standing_ == Standing::kOutside) return nullptr;
  if (c.standing_ == Standing::kOpen) {
    Dequeue(c);
    --open_;
  }
  Unlink(c);
  Counted();
  // The last one leaving wakes WaitUntilEmpty.
  if (!first_) emptied_.notify_all();
  return std::move(c.self_);
}

void ConnectionRegistry::BeginShutdown() {
  std::lock_guard<sync::Mutex> hold(m_);
  if (stage_ == Stage::kServing) stage_ = Stage::kShuttingDown;
  for (Queue& q : queues_) {
    for (RegisteredConnection* c = q.oldest; c;) {
      // Read before Close, whose Dequeue clears newer_.
      RegisteredConnection* next = c->newer_;
      if (c->at_shutdown_ == AtShutdown::kCloseNow) Close(*c);
      c = next;
    }
  }
  for (RegisteredConnection* c = first_; c; c = c->next_)
    if (c->standing_ == Standing::kOpen) c->InterruptForRegistry();
  Counted();
}

void ConnectionRegistry::CloseWaitingSince(Clock::time_point before) {
  std::lock_guard<sync::Mutex> hold(m_);
  // Oldest first: the first one that began later ends the walk.
  for (Queue& q : queues_)
    while (q.oldest && q.oldest->since_ < before) Close(*q.oldest);
  Counted();
}

std::vector<ConnectionRegistry::Reference> ConnectionRegistry::CloseAll() {
  std::vector<Reference> all;
  std::lock_guard<sync::Mutex> hold(m_);
  stage_ = Stage::kClosed;
  all.reserve(open_);
  while (first_) {
    RegisteredConnection& c = *first_;
    // A kClosed one was already taken off open_ by Close, so only open ones are closed here.
    if (c.standing_ == Standing::kOpen) Close(c);
    Unlink(c);
    all.push_back(std::move(c.self_));
  }
  Counted();
  emptied_.notify_all();
  return all;
}

bool ConnectionRegistry::WaitUntilEmpty(Clock::time_point until) {
  std::unique_lock<sync::Mutex> lock(m_);
  return emptied_.wait_until(lock, until, [&] { return first_ == nullptr; });
}

void ConnectionRegistry::Close(RegisteredConnection& c) {
  Dequeue(c);
  c.standing_ = Standing::kClosed;
  --open_;
  c.CloseForRegistry();
}

RegisteredConnection* ConnectionRegistry::LongestWaiting() {
  // Index 0 is the queue of connections without a trusted request.
  return queues_[0].oldest ? queues_[0].oldest : queues_[1].oldest;
}

void ConnectionRegistry::Enqueue(RegisteredConnection& c, bool trusted) {
  Queue& q = queues_[trusted];
  c.queued_ = true;
  c.in_trusted_ = trusted;
  c.older_ = q.newest;
  c.newer_ = nullptr;
  (q.newest ? q.newest->newer_ : q.oldest) = &c;
  q.newest = &c;
  ++queued_;
}

void ConnectionRegistry::Dequeue(RegisteredConnection& c) {
  // Does nothing for an unqueued connection, so callers need not check.
  if (!c.queued_) return;
  Queue& q = queues_[c.in_trusted_];
  (c.older_ ? c.older_->newer_ : q.oldest) = c.newer_;
  (c.newer_ ? c.newer_->older_ : q.newest) = c.older_;
  c.older_ = c.newer_ = nullptr;
  c.queued_ = false;
  --queued_;
}

void ConnectionRegistry::Unlink(RegisteredConnection& c) {
  (c.prev_ ? c.prev_->next_ : first_) = c.next_;
  if (c.next_) c.next_->prev_ = c.prev_;
  c.prev_ = c.next_ = nullptr;
  c.standing_ = Standing::kOutside;
}

void ConnectionRegistry::Counted() {
  open_count_.store(open_, std::memory_order_relaxed);
  // Cannot underflow: only open connections are queued, and Close and Remove dequeue before
  // decrementing open_.
  served_count_.store(open_ - queued_, std::memory_order_relaxed);
}

}  // namespace quorvel::http
