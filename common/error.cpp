/*
 * Builds and searches error values that are handles on a shared data block. Each factory fills a
 * new block, and copies of an Error share it, so the block's address serves as the error's
 * identity. Wrapping and joining link blocks into a tree that Is() and Timeout() walk.
 * FromErrorCode maps system codes onto the sentinels or onto a text with the code as detail.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace common {

Error::Error(std::string text) : data_(std::make_shared<Data>()) { data_->text = std::move(text); }

Error Error::Sentinel(std::string text, bool timeout) {
  auto data = std::make_shared<Data>();
  data->text = std::move(text);
  data->timeout = timeout;
  return Error(std::move(data));
}

// The time-out flag is not copied from the cause; Timeout() finds it by following the link.
Error Error::Wrap(std::string text, Error cause) {
  auto data = std::make_shared<Data>();
  data->text = std::move(text);
  data->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(data));
}

// The texts are collected before the vector is moved away. An empty vector gives an empty text.
Error Error::Join(std::vector<Error> errors) {
  auto data = std::make_shared<Data>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) data->text += '\n';
    data->text += errors[i].Text();
  }
  data->joined = std::move(errors);
  return Error(std::move(data));
}

bool Error::Timeout() const {
  if (data_->timeout) return true;
  if (data_->cause) return data_->cause->Timeout();
  return false;
}

std::optional<Error> Error::Unwrap() const {
  if (data_->cause) return *data_->cause;
  return std::nullopt;
}

// Compares block addresses, not texts, going depth first through the cause and then the joined
// errors.
bool Error::Is(const Error& target) const {
  if (data_ == target.data_) return true;
  if (data_->cause && data_->cause->Is(target)) return true;
  for (const Error& e : data_->joined) {
    if (e.Is(target)) return true;
  }
  return false;
}

namespace errors {
// These are built during static initialization, whose order between source files is not fixed, so
// initializers of globals elsewhere must not rely on them.
const Error ErrClosed = Error::Sentinel("use of closed network connection");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");
const Error ErrShortWrite = Error::Sentinel("short write");
const Error ErrShortBuffer = Error::Sentinel("short buffer");
const Error ErrTimeout = Error::Sentinel("i/o timeout", /*timeout=*/true);
const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded", /*timeout=*/true);
const Error ErrNoProgress = Error::Sentinel("multiple Read calls return no data or error");
const Error ErrUnsupported = Error::Sentinel("unsupported operation");
}  // namespace errors

Error FromErrorCode(int code, std::string_view op) {
  switch (code) {
    case 0:
      return Error("unknown error");
    case ECANCELED:
      // Wrapping keeps Is(ErrClosed) true although the prefix changes the text.
      return op.empty() ? errors::ErrClosed : Error::Wrap(fmt::format("{}: {}", op, errors::ErrClosed), errors::ErrClosed);
    case ETIMEDOUT:
      return op.empty() ? errors::ErrTimeout
                        : Error::Wrap(fmt::format("{}: {}", op, errors::ErrTimeout), errors::ErrTimeout);
    default:
      break;
  }
  char buf[256];
  // This is the GNU form of strerror_r, which may return a pointer to a fixed string and leave buf
  // unused, so the result is read through `text`.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string lower(text);
  // Keep the platform's conventional lower-case form: "connection refused".
  if (!lower.empty()) lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
  SystemErrno detail{code};
  if (op.empty()) return Error::WithDetail(std::move(lower), detail);
  return Error::WithDetail(fmt::format("{}: {}", op, lower), detail);
}

}  // namespace common
