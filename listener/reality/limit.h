// The rate limit of one direction of a relayed (fallback) connection: the first AfterBytes pass
// freely, then a token bucket of BurstBytesPerSec (at least BytesPerSec) refilled at BytesPerSec.
// BytesPerSec 0 means no limit.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "listener/reality/config.h"

namespace listener::reality {

class FallbackLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FallbackLimiter(RealityLimitFallback limit) : limit_(limit) {}

  bool Active() const { return limit_.BytesPerSec != 0; }

  // The most bytes that may be read at `now`, at most `want`; 0 means wait `*wait` first.
  size_t Allow(size_t want, Clock::time_point now, Clock::duration* wait) {
    if (!Active() || want == 0) return want;
    if (passed_ < limit_.AfterBytes)
      return static_cast<size_t>(std::min<uint64_t>(want, limit_.AfterBytes - passed_));
    const double rate = static_cast<double>(limit_.BytesPerSec);
    const double burst = static_cast<double>(std::max(limit_.BurstBytesPerSec, limit_.BytesPerSec));
    if (!started_) {
      started_ = true;
      tokens_ = burst;
    } else {
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(burst, tokens_ + std::max(0.0, elapsed) * rate);
    }
    last_ = now;
    if (tokens_ >= 1) return static_cast<size_t>(std::min<double>(static_cast<double>(want), tokens_));
    *wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - tokens_) / rate));
    if (*wait <= Clock::duration::zero()) *wait = std::chrono::milliseconds(1);
    return 0;
  }

  // `n` bytes were read after Allow.
  void Used(size_t n) {
    if (!Active()) return;
    const uint64_t free =
        passed_ < limit_.AfterBytes ? std::min<uint64_t>(n, limit_.AfterBytes - passed_) : 0;
    passed_ += n;
    if (started_) tokens_ -= static_cast<double>(n - free);
  }

 private:
  RealityLimitFallback limit_;
  uint64_t passed_ = 0;
  bool started_ = false;
  double tokens_ = 0;
  Clock::time_point last_{};
};

}  // namespace listener::reality
