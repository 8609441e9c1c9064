/*
 * Keeps the clock offset as one atomic nanosecond count, which Now adds to the system clock, so
 * threads set and read it without a lock.
 */
#include "ntp/offset.h"

#include <atomic>
#include <cstdint>

namespace ntp {

namespace {
std::atomic<int64_t> offset_ns{0};
}

void SetOffset(std::chrono::nanoseconds offset) {
  offset_ns.store(offset.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds GetOffset() {
  return std::chrono::nanoseconds(offset_ns.load(std::memory_order_relaxed));
}

bool ResetOffsetIf(std::chrono::nanoseconds expected) {
  int64_t want = expected.count();
  // Compares and clears in one step, so a different offset stored meanwhile by SetOffset is not
  // wiped.
  return offset_ns.compare_exchange_strong(want, 0, std::memory_order_relaxed);
}

std::chrono::system_clock::time_point Now() {
  auto now = std::chrono::system_clock::now();
  int64_t off = offset_ns.load(std::memory_order_relaxed);
  if (off == 0) return now;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(off));
}

}  // namespace ntp
