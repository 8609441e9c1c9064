// The cancellation context: a deadline and a cancel signal passed down the call tree. Every blocking
// operation takes one and ends with its error ("context canceled", "context deadline exceeded") when it
// ends. Contexts are cheap shared handles; a child ends when its parent does.
//
// Cancelling runs the registered callbacks at once. A deadline is observed lazily: Err() reports it as
// soon as it has passed, and the Asio bridge (context_asio.h) waits for it with a timer, so no thread or
// timer exists for a context nobody waits on.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace common {

class Context;
using CancelFunc = std::function<void()>;

// Unregisters a cancel callback when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void Reset();

 private:
  friend class Context;
  struct Node;
  CancelRegistration(std::weak_ptr<void> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  std::weak_ptr<void> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  // A child carrying a value under `key` (the address of a tag object identifies the key).
  static Context WithValue(const Context& parent, const void* key, std::any value);

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // ErrCanceled after a cancel, ErrDeadlineExceeded once the deadline has passed, else none.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // Runs `f` once, with the context's error, when the context (or an ancestor) is cancelled; at once if
  // it already is. Deadlines do not trigger it (see the file comment). The callback may run on any
  // thread and must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void(const Error&)> f) const;

  // The value stored under `key` by this context or the nearest ancestor.
  const std::any* Value(const void* key) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace common
