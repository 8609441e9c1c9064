// A clock that moves only when the test moves it, for components that take a `common::Clock`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/clock.h"

namespace testkit {

// Readings handed out by Fn() share the clock's state: a component's background task may keep
// reading after the ManualClock itself is gone. Safe to read and move from any thread.
template <typename Base = std::chrono::steady_clock>
class ManualClock {
 public:
  using time_point = typename Base::time_point;

  explicit ManualClock(time_point start = time_point(std::chrono::seconds(1'700'000'000)))
      : ns_(std::make_shared<std::atomic<int64_t>>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count())) {}

  time_point Now() const { return Read(*ns_); }
  void Advance(std::chrono::nanoseconds d) const { ns_->fetch_add(d.count()); }
  common::Clock<Base> Fn() const {
    return [ns = ns_] { return Read(*ns); };
  }

 private:
  static time_point Read(const std::atomic<int64_t>& ns) {
    return time_point(
        std::chrono::duration_cast<typename time_point::duration>(std::chrono::nanoseconds(ns.load())));
  }
  std::shared_ptr<std::atomic<int64_t>> ns_;
};

using ManualSystemClock = ManualClock<std::chrono::system_clock>;

}  // namespace testkit
