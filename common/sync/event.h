// An event that tasks wait on until it is set: Set wakes every waiter and keeps the event set until
// Reset. Waits are bounded by a Context and return its error when it ends first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "common/context.h"
#include "common/error.h"

namespace common::sync {

namespace detail {
struct Waiter;
}

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void Set();
  void Reset();
  bool IsSet() const;
  boost::asio::awaitable<Result<void>> Wait(Context ctx = Context::Background());
  size_t Waiters() const;

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;
};

}  // namespace common::sync
