// Errors as values. An Error carries the finished sentence the user will read and, where a caller
// acts on the cause rather than only passing the sentence on, its kind; Result<T> holds a value
// or an Error, and Status (Result<void>) holds nothing or an Error. A Result may carry another
// error type where the failure is more than a sentence (an HTTP refusal with its status, say).
// Failures are returned this way, not thrown; what still comes as an exception is the system
// refusing a resource (std::system_error when a thread cannot be started, std::bad_alloc), which
// passes up through the runner and the core installer to the handlers of the port listing and the
// flash job, which turn it into their failure answer.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tw {

// Why an operation failed, for the callers that treat one cause differently from the others.
// Everything that no caller tells apart is failed.
enum class ErrorKind {
  failed,
  stalled,      // a watched command stood still for longer than its stall limit and was killed
  noCertStore,  // an HTTPS download found no certificate store to check the server with
  // The system would not start a child process: it had no file descriptors, process slots or
  // memory left. The text is that cause in plain words ("too many open files").
  noResources,
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  ErrorKind kind_ = ErrorKind::failed;
  std::string text_;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::move(error)) {}  // NOLINT
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *err_; }

 private:
  std::optional<E> err_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace tw
