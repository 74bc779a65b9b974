// A connection's states, and what each implies for the rest of the server.
#pragma once

namespace quorvel::http {

// The state is what runs next (see Session, whose steps they are). The
// session keeps the state of the step that runs, or that started the
// operation now pending, in one member; what the connection waits for is
// read from it, by the one table below, whenever the session tells the
// registry of connections that it waits (ConnectionRegistry::Wait).
enum class SessionState {
  kReadHeadNow,         // a head: what is buffered, then a plain read, then a wait
  kReadHead,            // a head: what is buffered, then a wait
  kReadAhead,           // a small body announced by length, before the handler runs
  kDispatch,            // the handler runs here, or on a worker
  kRunHandler,          // the handler, here: it gets only a body that has arrived
  kRunHandlerOnWorker,  // the handler, on a worker: it may wait for its body
  kSendContinue,        // 100 Continue, for a handler that asked for its body
  kReadBody,            // the body a handler asked for, while its worker waits
  kBodyFailed,          // that body could not be read: the handler is told
  kSkipBody,            // dropping what has arrived of a body the handler did not read
  kWriteReply,          // the reply (or the layer's refusal) goes out
  kNextRequest,         // the reply has gone and the connection goes on
  kEndReply,            // the last reply has gone
  kDrain,               // after the last reply: dropping what the client still sends
  kClose,
  // Not a state: what a step returns when it has started the one operation
  // (or worker job) whose completion resumes the loop.
  kPending,
};

// What a shutdown does with a connection that waits on its client.
enum class AtShutdown {
  kCloseNow,    // nothing of a reply is under way: close it at once
  kAfterGrace,  // a reply the client does not take: a short grace, then close
};

struct StateTraits {
  // The connection waits for its client's bytes, or for its client to take
  // a reply, and no handler runs: past the server's bound on connections
  // the one that has waited longest in such a state is closed, and a
  // shutdown closes it as `at_shutdown` says.
  bool waits_on_client;
  AtShutdown at_shutdown;
  // The wait comes before any handler of its request: once a shutdown has
  // begun, no such wait begins (the connection closes instead), while a
  // reply or a drain begun since runs its own course.
  bool before_handler;
};

// The one table. Only the states whose step starts an operation that waits
// on the client are ever looked up; the others are listed for the reader.
constexpr StateTraits Traits(SessionState s) {
  using enum SessionState;
  constexpr StateTraits kServed{false, AtShutdown::kCloseNow, false};
  switch (s) {
    case kReadHeadNow:         return {true, AtShutdown::kCloseNow, true};   // a head (or none yet)
    case kReadHead:            return {true, AtShutdown::kCloseNow, true};
    case kReadAhead:           return {true, AtShutdown::kCloseNow, true};   // a body before its handler
    case kDispatch:            return kServed;                          // a handler is about to run
    case kRunHandler:          return kServed;
    case kRunHandlerOnWorker:  return kServed;
    case kSendContinue:        return kServed;                          // its handler runs
    case kReadBody:            return kServed;
    case kBodyFailed:          return kServed;
    case kSkipBody:            return kServed;  // never waits: what has not arrived is the drain's
    case kWriteReply:          return {true, AtShutdown::kAfterGrace, false};  // a reply the client does not take
    case kNextRequest:         return kServed;                          // resumes at once
    case kEndReply:            return kServed;
    case kDrain:               return {true, AtShutdown::kCloseNow, false};  // after the last reply
    case kClose:               return kServed;
    case kPending:             return kServed;
  }
  return kServed;
}

}  // namespace quorvel::http
