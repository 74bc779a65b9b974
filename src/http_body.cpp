#include "http_body.h"

#include <future>

namespace quorvel::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Beast reads as much as the buffer has room for; without room made here
// that is a few hundred bytes a read, and a large body takes thousands of
// reads (each a round trip through the system's I/O completion machinery).
constexpr std::size_t kBodyReadChunk = 256 * 1024;

}  // namespace

BodyReader::Result RequestBody::ReadAll(std::size_t limit) {
  RequestFacts& ex = s_.facts;
  if (ex.body_taken || !s_.head) return Result{Status::kError, {}, "http: body already read"};
  ex.body_taken = true;
  parser_.emplace(std::move(*s_.head));
  s_.head.reset();
  parser_->body_limit(limit);
  // The head was read without a bound, so an announced length is checked
  // here, before anything is reserved for it.
  // The body stays unread, so the connection ends after the reply.
  if (auto announced = parser_->content_length(); announced && *announced > limit)
    return Result{Status::kTooLarge, {}, {}};
  error_code ec = Feed(*parser_, s_.buffer);
  if (!ec) {
    ex.request_whole = true;
    return Result{Status::kOk, parser_->release().body(), {}};
  }
  if (ec != bhttp::error::need_more) return Failed(ec);
  if (!may_wait_) {
    return Result{Status::kError, {}, "http: body not read ahead"};
  }
  return Wait();
}

BodyReader::Result RequestBody::Failed(error_code ec) {
  // The rest of the body is still on the wire: the request is not whole,
  // so the connection ends after the reply.
  if (ec == bhttp::error::body_limit) return Result{Status::kTooLarge, {}, {}};
  return Result{Status::kError, {}, ErrorText(ec)};
}

BodyReader::Result RequestBody::Wait() {
  std::promise<Result> promise;
  auto future = promise.get_future();
  auto& stream = s_.socket.stream();
  auto read = [this, &promise, &stream] {
    s_.buffer.reserve(kBodyReadChunk);
    bhttp::async_read(stream, s_.buffer, *parser_, [this, &promise](error_code ec, std::size_t) {
      if (ec) {
        promise.set_value(Failed(ec));
        return;
      }
      s_.facts.request_whole = true;
      promise.set_value(Result{Status::kOk, parser_->release().body(), {}});
    });
  };
  RequestFacts& ex = s_.facts;
  if (ex.expect_continue && !ex.continue_sent) {
    ex.continue_sent = true;
    asio::async_write(stream, asio::buffer(kContinueBytes.data(), kContinueBytes.size()),
                      [this, &promise, read](error_code ec, std::size_t) {
                        if (ec) {
                          promise.set_value(Failed(ec));
                          return;
                        }
                        read();
                      });
  } else {
    read();
  }
  // Ends when the body is in or the connection fails: a close (Close, or a
  // shutdown's fallback) makes the pending step, or the next, fail.
  return future.get();
}

}  // namespace quorvel::http
