// Error values. Failures travel as values: an Error carries a fixed English text, an optional wrapped
// cause (or several joined causes), an identity for sentinel errors that callers compare against, a
// time-out flag and an optional typed detail.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);

  // A sentinel: an error with an identity. Copies compare equal to it under Is(); a fresh Error with
  // the same text does not.
  static Error Sentinel(std::string text, bool timeout = false);

  // An error with text `text` that wraps `cause`. The text is complete: callers format the cause's
  // text into it themselves (see Errorf), as in "dial tcp: " + cause.Text().
  static Error Wrap(std::string text, Error cause);

  // Several errors as one; the text is the texts joined by newlines.
  static Error Join(std::vector<Error> errors);

  // An error with a typed detail that As<T>() finds (the detail of a DNS reply code, an address...).
  template <typename T>
  static Error WithDetail(std::string text, T detail) {
    Error e(std::move(text));
    e.data_->detail = std::move(detail);
    return e;
  }

  // `cause` as it is (text, identity, time-out flag and details) with one more typed detail, which
  // As<T>() finds before the cause's own.
  template <typename T>
  static Error AddDetail(Error cause, T detail) {
    std::string text = cause.Text();
    Error e = Wrap(std::move(text), std::move(cause));
    e.data_->detail = std::move(detail);
    return e;
  }

  const std::string& Text() const { return data_->text; }
  const char* what() const { return data_->text.c_str(); }

  // True when this error or one it wraps reports a time-out.
  bool Timeout() const;

  // The directly wrapped cause, if any.
  std::optional<Error> Unwrap() const;
  const std::vector<Error>& Joined() const { return data_->joined; }

  // True when `target` is this error or is found in its chain of wrapped and joined errors, by
  // identity (sentinels) or, for non-sentinel targets, by being the very same value.
  bool Is(const Error& target) const;

  // The first typed detail of type T in the chain.
  template <typename T>
  const T* As() const {
    if (const T* d = std::any_cast<T>(&data_->detail)) return d;
    if (data_->cause) {
      if (const T* d = data_->cause->As<T>()) return d;
    }
    for (const Error& e : data_->joined) {
      if (const T* d = e.As<T>()) return d;
    }
    return nullptr;
  }

  // Same underlying value (copies of one error).
  bool SameAs(const Error& other) const { return data_ == other.data_; }

 private:
  struct Data {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
    bool timeout = false;
    std::any detail;
  };
  explicit Error(std::shared_ptr<Data> data) : data_(std::move(data)) {}
  std::shared_ptr<Data> data_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

using Unexpected = std::unexpected<Error>;

// A failed result with the given text.
inline Unexpected Fail(std::string text) { return Unexpected(Error(std::move(text))); }
inline Unexpected Fail(const Error& e) { return Unexpected(e); }

// Formats a plain error text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Formats an error text and wraps `cause`: Wrapf(err, "{} connect error: {}", addr, err).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// True when `err` holds an error and it Is() `target`.
template <typename T>
bool IsError(const Result<T>& r, const Error& target) {
  return !r.has_value() && r.error().Is(target);
}

// Platform texts that the engine reports and compares against.
namespace errors {
extern const Error ErrClosed;            // "use of closed network connection"
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrEOF;               // "EOF"
extern const Error ErrClosedPipe;        // "io: read/write on closed pipe"
extern const Error ErrShortWrite;        // "short write"
extern const Error ErrShortBuffer;       // "short buffer"
extern const Error ErrTimeout;           // "i/o timeout", a time-out
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded", a time-out
extern const Error ErrNoProgress;        // "multiple Read calls return no data or error"
extern const Error ErrUnsupported;       // "unsupported operation"
}  // namespace errors

// The errno value a system failure carried; As<SystemErrno>() of an Error finds it.
struct SystemErrno {
  int value;
};

// Converts a system error code (errno or Asio) into an Error with the system's text, prefixed by the
// operation ("read tcp 127.0.0.1:1->127.0.0.1:2: connection refused"). End of file becomes ErrEOF,
// an aborted operation ErrClosed, a timed-out one ErrTimeout.
Error FromErrorCode(int code, std::string_view op = {});

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const common::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
