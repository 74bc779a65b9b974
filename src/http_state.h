// A connection's states, and what each implies for the rest of the server.
#pragma once

namespace quorvel::http {

// The state is what runs next (see Session, whose steps they are). The
// socket records the state of the step that started its pending operation,
// under its lock (ConnectionSocket), so what the connection waits for is
// read from the state itself, by the one table below.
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
  kPending,             // an operation is under way; its completion goes on
};

struct StateTraits {
  // The connection waits for its client's bytes, or for its client to take
  // a reply, and no handler runs: past the server's bound on connections
  // the one that has waited longest in such a state is closed.
  bool waits_on_client;
  // No request is under way (none begun, or the last one answered): a
  // shutdown closes the connection at once rather than wait for it.
  bool idle;
};

// The one table. Only states whose step starts a socket operation are ever
// recorded; the others are listed for the reader.
constexpr StateTraits Traits(SessionState s) {
  switch (s) {
    case SessionState::kReadHeadNow:         return {true, true};    // a head (or none yet)
    case SessionState::kReadHead:            return {true, true};
    case SessionState::kReadAhead:           return {true, false};   // a body before its handler
    case SessionState::kDispatch:            return {false, false};  // a handler is about to run
    case SessionState::kRunHandler:          return {false, false};
    case SessionState::kRunHandlerOnWorker:  return {false, false};
    case SessionState::kSendContinue:        return {false, false};  // its handler runs
    case SessionState::kReadBody:            return {false, false};
    case SessionState::kBodyFailed:          return {false, false};
    case SessionState::kSkipBody:            return {false, false};  // never waits: what has not arrived is the drain's
    case SessionState::kWriteReply:          return {true, false};   // a reply the client does not take
    case SessionState::kNextRequest:         return {false, false};  // resumes at once
    case SessionState::kEndReply:            return {false, false};
    case SessionState::kDrain:               return {true, true};    // after the last reply
    case SessionState::kClose:               return {false, true};
    case SessionState::kPending:             return {false, false};
  }
  return {false, false};
}

}  // namespace quorvel::http
