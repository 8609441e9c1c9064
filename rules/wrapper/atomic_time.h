// An instant held in one atomic word (nanoseconds since the Unix epoch), readable and writable from any
// thread without a lock. A value never stored reads as the epoch itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rules::wrapper {

class AtomicTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  void Store(TimePoint t);
  TimePoint Load() const;
  // RFC 3339 in local time with the fraction of a second down to nanoseconds, trailing zeros dropped
  // ("2026-12-19T09:30:00.5+01:00"; "Z" for a zero offset).
  std::string MarshalText() const;
  // Strict RFC 3339 ("T" and "Z" in capitals); stores nothing and returns the error on bad input.
  common::Result<void> UnmarshalText(std::string_view text);

 private:
  std::atomic<int64_t> i_{0};
};

}  // namespace rules::wrapper
