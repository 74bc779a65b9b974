// Errors as values. An operation that can fail returns `Error` (empty on
// success) or `ErrorOr<T>`; nothing is thrown across the daemon's layers.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel {

// A failure with its message text, as shown to the client or in the log,
// and, where a system call failed and a caller may act on why, its code
// (a Windows or Winsock error, errno elsewhere; 0 when there is none).
struct Failure {
  std::string text;
  int code = 0;
};

// Empty means success.
using Error = std::optional<Failure>;

inline Error Fail(std::string text) { return Failure{std::move(text)}; }

template <typename T>
class ErrorOr {
 public:
  ErrorOr(T value) : v_(std::move(value)) {}
  ErrorOr(Failure failure) : v_(std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Failure& failure() const { return std::get<1>(v_); }
  const std::string& error_text() const { return failure().text; }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace quorvel
