// Once: the run-once guard whose done flag can be cleared again with Reset, so that the next Do runs
// its function a second time (the database readers reopen their files this way).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace common::once {

class Once {
 public:
  // Runs `fn` unless a run has completed (or thrown) since the last Reset; concurrent callers wait
  // for the run in progress.
  template <typename F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire) != 0) return;
    std::lock_guard lock(m_);
    if (done_.load(std::memory_order_relaxed) != 0) return;
    struct Mark {
      std::atomic<uint32_t>& done;
      ~Mark() { done.store(1, std::memory_order_release); }
    } mark{done_};
    fn();
  }

  bool Done() const { return done_.load(std::memory_order_acquire) != 0; }

 private:
  friend void Reset(Once& o);
  std::atomic<uint32_t> done_{0};
  std::mutex m_;
};

// Makes `o` runnable again; waits for a run in progress, so the flag it clears is that run's.
inline void Reset(Once& o) {
  std::lock_guard lock(o.m_);
  o.done_.store(0, std::memory_order_release);
}

}  // namespace common::once
