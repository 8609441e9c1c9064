// A pool of idle reusable items made by a factory on demand. Returned items are handed out again
// first, oldest first; items idle longer than the age limit are evicted when a take meets them; a
// return into a full queue evicts the item at once. No timer sweeps the queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"

namespace common::timedpool {

template <typename T>
using Factory = std::function<boost::asio::awaitable<Result<T>>(Context)>;

template <typename T>
class pool {
 public:
  using Clock = std::chrono::steady_clock;

  struct entry {
    T elm;
    Clock::time_point time;
  };

  explicit pool(Factory<T> factory) : factory_(std::move(factory)) {}
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;
  // Whatever is still idle is evicted, once each.
  ~pool() {
    std::deque<entry> rest;
    {
      std::lock_guard l(mu_);
      rest.swap(ch_);
    }
    if (evict_) {
      for (auto& e : rest) evict_(std::move(e.elm));
    }
  }

  boost::asio::awaitable<Result<T>> GetContext(Context ctx) {
    const auto now = now_();
    for (;;) {
      std::optional<entry> e;
      {
        std::lock_guard l(mu_);
        if (!ch_.empty()) {
          e.emplace(std::move(ch_.front()));
          ch_.pop_front();
        }
      }
      if (!e) break;
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
      if (max_age_ != 0 && idle > max_age_) {
        if (evict_) evict_(std::move(e->elm));
        continue;
      }
      co_return std::move(e->elm);
    }
    // No lock is held while the factory runs.
    co_return co_await factory_(ctx);
  }

  void Put(T item) {
    entry e{std::move(item), now_()};
    {
      std::lock_guard l(mu_);
      if (ch_.size() < size_) {
        ch_.push_back(std::move(e));
        return;
      }
    }
    if (evict_) evict_(std::move(e.elm));
  }

  // Settings, applied while the pool is made.
  size_t size_ = 10;
  std::function<void(T)> evict_;
  int64_t max_age_ = 0;  // milliseconds; 0 means no age limit
  common::SteadyClock now_ = [] { return Clock::now(); };

 private:
  Factory<T> factory_;
  std::mutex mu_;
  std::deque<entry> ch_;
};

template <typename T>
using Option = std::function<void(pool<T>&)>;

// The queue holds up to n idle items.
template <typename T>
Option<T> WithSize(size_t n) {
  return [n](pool<T>& p) { p.size_ = n; };
}

template <typename T>
Option<T> WithAge(int64_t milliseconds) {
  return [milliseconds](pool<T>& p) { p.max_age_ = milliseconds; };
}

template <typename T>
Option<T> WithEvict(std::function<void(T)> evict) {
  return [evict = std::move(evict)](pool<T>& p) { p.evict_ = evict; };
}

// The clock the pool reads (tests).
template <typename T>
Option<T> WithClock(common::SteadyClock now) {
  return [now = std::move(now)](pool<T>& p) { p.now_ = now; };
}

// The handle users hold; when the last copy goes, the idle items are evicted.
template <typename T>
class Pool {
 public:
  // The take holds the pool, so a handle dropped while the factory runs leaves nothing dangling.
  boost::asio::awaitable<Result<T>> GetContext(Context ctx) {
    auto p = p_;
    co_return co_await p->GetContext(std::move(ctx));
  }
  boost::asio::awaitable<Result<T>> Get() { return GetContext(Context::Background()); }
  void Put(T item) { p_->Put(std::move(item)); }

  template <typename U, typename... Opts>
  friend Pool<U> New(Factory<U> factory, Opts&&... opts);

 private:
  explicit Pool(std::shared_ptr<pool<T>> p) : p_(std::move(p)) {}
  std::shared_ptr<pool<T>> p_;
};

template <typename T, typename... Opts>
Pool<T> New(Factory<T> factory, Opts&&... opts) {
  auto p = std::make_shared<pool<T>>(std::move(factory));
  (Option<T>(std::forward<Opts>(opts))(*p), ...);
  return Pool<T>(std::move(p));
}

}  // namespace common::timedpool
