// A mutex of one 32-bit word, for structures laid out to the cache line (the map's buckets). Spins
// briefly, then sleeps on the word (futex through std::atomic::wait).
#pragma once

#include <atomic>
#include <cstdint>

namespace common::xsync {

class WordMutex {
 public:
  void lock() {
    uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    for (int i = 0; i < 64; ++i) {
      __builtin_ia32_pause();
      c = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
    // 2 means locked with possible sleepers.
    c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }

  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<uint32_t> state_{0};  // 0 free, 1 locked, 2 locked and contended
};

}  // namespace common::xsync
