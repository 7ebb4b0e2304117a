// Error values shared by every layer. Backends translate native error codes into an Error once;
// callers above the platform seam only ever see these values.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tarn {

// What went wrong, in terms callers branch on. Most failures are kOther; the rest exist because
// some caller treats them differently (absence, a short read, a time-out, refused data).
enum class ErrorKind { kOther, kNotFound, kAccessDenied, kUnexpectedEof, kInvalidData, kTimedOut };

struct Error {
  ErrorKind kind = ErrorKind::kOther;
  std::string message;  // human-readable description, e.g. the system's text for errno
  std::string context;  // what was being done, e.g. the path; may be empty

  // "context: message", or the message alone when there is no context.
  std::string text() const { return context.empty() ? message : context + ": " + message; }
};

inline Error make_error(std::string message, std::string context = {},
                        ErrorKind kind = ErrorKind::kOther) {
  return Error{kind, std::move(message), std::move(context)};
}

// A value or an Error. Accessing the wrong alternative is a programming error.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success or an Error, for operations without a value.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT
  static Status success() { return Status(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace tarn
