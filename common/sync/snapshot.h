// A value replaced as a whole and read on every connection (a table, a list of settings). A reader on
// a loop keeps the snapshot it last saw in that loop's slot and takes the lock only after a writer has
// published a new one, so that the loops' reads never wait for each other; readers off the loops take
// the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/runtime.h"

namespace common::sync {

template <typename T>
class Snapshot {
 public:
  using Ptr = std::shared_ptr<const T>;

  explicit Snapshot(Ptr initial = std::make_shared<const T>())
      : value_(std::move(initial)), slots_(LoopCount()) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  void Set(Ptr next) {
    std::lock_guard lock(mu_);
    value_.swap(next);
    version_.fetch_add(1, std::memory_order_release);
  }

  Ptr Get() const {
    const int loop = CurrentLoopIndex();
    if (loop < 0 || static_cast<size_t>(loop) >= slots_.size()) {
      std::lock_guard lock(mu_);
      return value_;
    }
    Slot& slot = slots_[loop];  // touched by that loop's thread only
    const uint64_t current = version_.load(std::memory_order_acquire);
    if (slot.version != current) {
      std::lock_guard lock(mu_);
      slot.value = value_;
      slot.version = version_.load(std::memory_order_relaxed);
    }
    return slot.value;
  }

 private:
  struct alignas(64) Slot {
    uint64_t version = 0;
    Ptr value;
  };

  mutable std::mutex mu_;
  Ptr value_;                         // guarded by mu_
  std::atomic<uint64_t> version_{1};  // raised by every Set, under mu_
  mutable std::vector<Slot> slots_;   // one per loop
};

}  // namespace common::sync
