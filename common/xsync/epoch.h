// Epoch-based reclamation for lock-free readers. A reader pins the current epoch with an EpochGuard for
// as long as it may hold pointers into a shared structure; a writer that unlinks an object retires it,
// and the object is freed once every thread pinned at the time of the retire has unpinned.
//
// Guards belong to the thread that made them: never hold one across a co_await or any other suspension
// point, since the coroutine may resume on another thread (and a suspended guard stalls reclamation for
// the whole process). Guards nest; only the outermost one pins.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common::xsync {

class EpochGuard {
 public:
  EpochGuard();
  ~EpochGuard();
  EpochGuard(const EpochGuard&) = delete;
  EpochGuard& operator=(const EpochGuard&) = delete;
};

// Hands `p` to the reclaimer; `deleter(p)` runs once no guard that might see `p` is left.
void Retire(void* p, void (*deleter)(void*));

template <typename T>
void RetireObject(T* p) {
  Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// The current epoch. An object unlinked and then stamped with EpochNow() is unreachable to every guard
// once EpochNow() has reached that stamp + 2.
uint64_t EpochNow();

// Advances the epoch when no guard lags behind; returns the epoch. Reads every thread's record, so
// callers that keep their own retired objects (recycler.h) call it every so often, as Retire does.
uint64_t EpochAdvance();

// Advances the epoch when it can and frees what has become unreachable; returns the number of objects
// freed. Retire calls it every so often, so callers need it only to flush (tests, shutdown).
std::size_t EpochCollect();

// Objects retired and not yet freed, over all threads (statistics and tests).
std::size_t EpochPending();

}  // namespace common::xsync
