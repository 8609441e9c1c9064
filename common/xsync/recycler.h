// Recycler<T>: retires records of one type through the epochs and reuses their memory on the same
// thread, for structures that replace a record on every write (the map's entries). A retired record
// is destroyed once no guard can still see it, as Retire would, and its memory then serves the next
// New of that thread without a trip through the allocator.
//
// Each thread keeps at most kQueue retired records and kFree spare blocks; beyond that records go to
// the shared reclaimer (Retire) and spare blocks back to the allocator. What a thread still holds when
// it ends is handed to Retire. Used only between EpochGuard-protected accesses; never across a
// suspension point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "common/xsync/epoch.h"

namespace common::xsync {

template <typename T>
class Recycler {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from the plain operator new");

 public:
  // A record built from `args` (brace-initialised), in reused memory when this thread has some.
  template <typename... A>
  static T* New(A&&... args) {
    Local& l = local();
    void* block = l.free_count != 0 ? l.free[--l.free_count] : ::operator new(sizeof(T));
    try {
      return ::new (block) T{std::forward<A>(args)...};
    } catch (...) {
      ::operator delete(block);
      throw;
    }
  }

  // Hands over a record that readers may still see; it is destroyed once none can.
  static void Retire(T* p) {
    Local& l = local();
    if (l.count == kQueue) {
      // Nothing expires while a guard lags; let the shared reclaimer keep the oldest.
      Item& oldest = l.queue[l.head];
      RetireObject(oldest.p);
      l.head = (l.head + 1) % kQueue;
      --l.count;
    }
    uint64_t now = EpochNow();
    l.queue[(l.head + l.count) % kQueue] = {p, now};
    ++l.count;
    if (++l.since_advance == kAdvanceEvery) {
      l.since_advance = 0;
      now = EpochAdvance();
    }
    // One expired record per retire keeps pace; destroying it frees what it holds without delay.
    Item& front = l.queue[l.head];
    if (front.epoch + 2 > now) return;
    T* done = front.p;
    l.head = (l.head + 1) % kQueue;
    --l.count;
    done->~T();
    if (l.free_count < kFree) {
      l.free[l.free_count++] = done;
      // The next New writes here; fetch the line for writing while this operation ends, so that the
      // write does not stall the unlock that follows it.
      __builtin_prefetch(done, 1);
    } else {
      ::operator delete(done);
    }
  }

 private:
  static constexpr std::size_t kQueue = 256;
  static constexpr std::size_t kFree = 32;
  static constexpr unsigned kAdvanceEvery = 64;

  struct Item {
    T* p;
    uint64_t epoch;
  };

  struct Local {
    Item queue[kQueue];
    std::size_t head = 0;
    std::size_t count = 0;
    void* free[kFree];
    std::size_t free_count = 0;
    unsigned since_advance = 0;

    // Registers the thread with the reclaimer first, so that its record outlives this cache when
    // the thread ends.
    Local() { EpochGuard touch; }
    ~Local() {
      for (; count != 0; --count, head = (head + 1) % kQueue) RetireObject(queue[head].p);
      while (free_count != 0) ::operator delete(free[--free_count]);
    }
  };

  static Local& local() {
    static thread_local Local l;
    return l;
  }
};

}  // namespace common::xsync
