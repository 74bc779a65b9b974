#include "http_registry.h"

#include <utility>

namespace quorvel::http {

ConnectionRegistry::~ConnectionRegistry() { std::vector<Reference> left = CloseAll(); }

bool ConnectionRegistry::Add(Reference c) {
  std::lock_guard<sync::Mutex> hold(m_);
  if (stage_ == Stage::kClosed) return false;
  if (open_ >= bound_) {
    // The newcomer goes only when no other can.
    if (!oldest_) return false;
    Close(*oldest_);
  }
  RegisteredConnection& added = *c;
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
  if (c.queued_) return true;
  c.since_ = Clock::now();
  c.queued_ = true;
  c.older_ = newest_;
  c.newer_ = nullptr;
  if (newest_) {
    newest_->newer_ = &c;
  } else {
    oldest_ = &c;
  }
  newest_ = &c;
  ++queued_;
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
  if (!first_) emptied_.notify_all();
  return std::move(c.self_);
}

void ConnectionRegistry::BeginShutdown() {
  std::lock_guard<sync::Mutex> hold(m_);
  if (stage_ == Stage::kServing) stage_ = Stage::kShuttingDown;
  for (RegisteredConnection* c = oldest_; c;) {
    RegisteredConnection* next = c->newer_;
    if (c->at_shutdown_ == AtShutdown::kCloseNow) Close(*c);
    c = next;
  }
  for (RegisteredConnection* c = first_; c; c = c->next_)
    if (c->standing_ == Standing::kOpen) c->InterruptForRegistry();
  Counted();
}

void ConnectionRegistry::CloseWaitingSince(Clock::time_point before) {
  std::lock_guard<sync::Mutex> hold(m_);
  // Oldest first: the first one that began later ends the walk.
  while (oldest_ && oldest_->since_ < before) Close(*oldest_);
  Counted();
}

std::vector<ConnectionRegistry::Reference> ConnectionRegistry::CloseAll() {
  std::vector<Reference> all;
  std::lock_guard<sync::Mutex> hold(m_);
  stage_ = Stage::kClosed;
  all.reserve(open_);
  while (first_) {
    RegisteredConnection& c = *first_;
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

void ConnectionRegistry::Dequeue(RegisteredConnection& c) {
  if (!c.queued_) return;
  (c.older_ ? c.older_->newer_ : oldest_) = c.newer_;
  (c.newer_ ? c.newer_->older_ : newest_) = c.older_;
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
  served_count_.store(open_ - queued_, std::memory_order_relaxed);
}

}  // namespace quorvel::http
