#include "http_body.h"

#include "http_socket.h"

namespace quorvel::http {

using boost::system::error_code;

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
  if (ec == bhttp::error::need_more) {
    if (!may_wait_) return Result{Status::kError, {}, "http: body not read ahead"};
    ec = s_.waiter.AwaitBody(*parser_);
  }
  if (ec) return Failed(ec);
  ex.request_whole = true;
  return Result{Status::kOk, parser_->release().body(), {}};
}

BodyReader::Result RequestBody::Failed(error_code ec) {
  // The rest of the body is still on the wire: the request is not whole,
  // so the connection ends after the reply.
  if (ec == bhttp::error::body_limit) return Result{Status::kTooLarge, {}, {}};
  return Result{Status::kError, {}, ErrorText(ec)};
}

}  // namespace quorvel::http
