#include "http_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"

namespace quorvel::http {

// Shared by the pool and each of its threads, so that a thread that goes on
// after Stop (the one Stop was called from) still finds it.
//
// A job goes to the thread that went idle last, as a completion port
// releases its threads (and .NET's pool its workers, through a LIFO
// semaphore): under a steady stream one thread takes every job and the
// others reach their idle end. Each idle thread waits on a condition of its
// own, so the job is handed to that one thread, not to whichever a shared
// condition wakes (which spread a stream over every waiter, and kept each
// one's idle clock restarting).
struct ThreadPool::State {
  explicit State(Limits l) : limits(l) {
    limits.max_threads = std::max<std::size_t>(limits.max_threads, 1);
    // A thread going idle never allocates (nor fails) to take its place.
    idle.reserve(limits.max_threads);
  }

  using Slot = std::list<std::thread>::iterator;
  void Run(Slot self, std::function<void()> first);

  // An idle thread, on its own stack while it waits.
  struct Idle {
    std::condition_variable wake;
    std::function<void()> job;  // handed over by Post
  };

  Limits limits;
  std::mutex m;  // guards everything below
  std::deque<std::function<void()>> queue;
  std::vector<Idle*> idle;         // the last went idle last
  std::list<std::thread> threads;  // the live ones
  // The thread that ended last. Ending threads are joined by the next one
  // to end, outside the lock, and the last by Stop: so no thread that posts
  // (an I/O or accept thread) ever waits for another's end, and at most one
  // ended thread's handle is held.
  std::thread ended;
  bool stopped = false;
};

ThreadPool::ThreadPool(Limits limits) : state_(std::make_shared<State>(limits)) {}

ThreadPool::~ThreadPool() { Stop(); }

bool ThreadPool::Post(std::function<void()> job) noexcept {
  State& s = *state_;
  std::lock_guard<std::mutex> hold(s.m);
  if (s.stopped) return false;
  if (!s.idle.empty()) {
    State::Idle* last = s.idle.back();
    s.idle.pop_back();
    last->job = std::move(job);
    last->wake.notify_one();
    return true;
  }
  // Whatever fails below (no memory, no thread: the system's limit) leaves
  // the pool as it was, and the caller answers for the job.
  try {
    if (s.threads.size() >= s.limits.max_threads) {
      if (s.queue.size() >= s.limits.max_queued) return false;
      s.queue.push_back(std::move(job));
      return true;
    }
    s.threads.emplace_back();
  } catch (const std::exception&) {
    return false;
  }
  // The slot exists before the thread, which is told its place.
  const auto slot = std::prev(s.threads.end());
  try {
    // The new thread takes `job` itself (it never waits in the queue, which
    // holds only jobs no thread has been found for), and holds the state:
    // see State.
    std::function<void()> run = [state = state_, slot, job = std::move(job)]() mutable {
      state->Run(slot, std::move(job));
    };
    *slot = s.limits.start ? s.limits.start(std::move(run)) : std::thread(std::move(run));
  } catch (const std::exception&) {
    s.threads.erase(slot);
    return false;
  }
  return true;
}

void ThreadPool::State::Run(Slot self, std::function<void()> job) {
  Idle me;
  std::unique_lock<std::mutex> lock(m);
  for (;;) {
    if (!job && !queue.empty()) {
      job = std::move(queue.front());
      queue.pop_front();
    }
    if (!job) {
      if (stopped) break;
      idle.push_back(&me);  // within the room reserved for every thread
      me.wake.wait_for(lock, limits.idle, [&] { return stopped || me.job; });
      if (!me.job) {
        // Stopped, or idle for its whole spell: no longer to be handed a job.
        idle.erase(std::find(idle.begin(), idle.end(), &me));
        if (stopped) continue;  // runs what is queued first
        break;
      }
      job = std::move(me.job);
      me.job = nullptr;
    }
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      QV_LOG(std::string("http: panic serving: ") + e.what());
    }
    job = nullptr;  // what the job holds goes before the lock is taken
    lock.lock();
  }
  if (stopped) return;  // Stop holds this thread's handle and joins or has detached it
  std::thread previous = std::move(ended);
  ended = std::move(*self);
  threads.erase(self);
  lock.unlock();
  if (previous.joinable()) previous.join();
}

void ThreadPool::Stop() {
  State& s = *state_;
  std::list<std::thread> threads;
  std::thread ended;
  {
    std::lock_guard<std::mutex> hold(s.m);
    s.stopped = true;
    for (State::Idle* i : s.idle) i->wake.notify_one();
    threads.swap(s.threads);
    ended = std::move(s.ended);
  }
  threads.push_back(std::move(ended));
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // ends by itself after this job (see Stop in the header)
    } else {
      t.join();
    }
  }
}

std::size_t ThreadPool::threads() const {
  std::lock_guard<std::mutex> hold(state_->m);
  return state_->threads.size();
}

}  // namespace quorvel::http
