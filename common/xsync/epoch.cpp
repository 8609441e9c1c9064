#include "common/xsync/epoch.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace common::xsync {
namespace {

struct Retired {
  void* p;
  void (*deleter)(void*);
  uint64_t epoch;
};

// Bit 0 of `state` is the pinned flag, the pinned epoch sits above it.
struct alignas(64) ThreadRecord {
  std::atomic<uint64_t> state{0};
  std::atomic<bool> in_use{false};
  ThreadRecord* next = nullptr;
  // Owned by the thread holding the record.
  unsigned nest = 0;
  unsigned since_collect = 0;
  std::vector<Retired> pending;
  std::atomic<std::size_t> pending_count{0};  // mirrors pending.size() for EpochPending
};

constexpr unsigned kCollectEvery = 64;

std::atomic<uint64_t> g_epoch{1};
std::atomic<ThreadRecord*> g_records{nullptr};
std::atomic<std::size_t> g_orphan_count{0};

// Garbage left behind by threads that ended before it could be freed.
std::mutex g_orphans_mu;
std::vector<Retired> g_orphans;

ThreadRecord* AcquireRecord() {
  for (ThreadRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return r;
    }
  }
  auto* r = new ThreadRecord;  // records live for the whole process and are reused
  r->in_use.store(true, std::memory_order_relaxed);
  ThreadRecord* head = g_records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!g_records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

// True when no thread is pinned at an epoch older than `epoch`.
bool AllCaughtUp(uint64_t epoch) {
  for (ThreadRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    uint64_t s = r->state.load(std::memory_order_seq_cst);
    if ((s & 1) != 0 && (s >> 1) != epoch) return false;
  }
  return true;
}

uint64_t TryAdvance() {
  uint64_t e = g_epoch.load(std::memory_order_seq_cst);
  if (AllCaughtUp(e)) {
    g_epoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
    return g_epoch.load(std::memory_order_seq_cst);
  }
  return e;
}

// Frees the items of `list` retired at least two epochs before `epoch`. Deleters run on a detached
// batch so that one which retires again cannot disturb the list.
std::size_t FreeExpired(std::vector<Retired>& list, uint64_t epoch) {
  auto keep = std::partition(list.begin(), list.end(), [epoch](const Retired& r) { return r.epoch + 2 > epoch; });
  if (keep == list.end()) return 0;
  std::vector<Retired> done(keep, list.end());
  list.erase(keep, list.end());
  for (const Retired& r : done) r.deleter(r.p);
  return done.size();
}

std::size_t FreeOwn(ThreadRecord* r, uint64_t epoch) {
  std::size_t n = FreeExpired(r->pending, epoch);
  r->pending_count.store(r->pending.size(), std::memory_order_relaxed);
  return n;
}

std::size_t CollectOrphans(uint64_t epoch) {
  std::vector<Retired> mine;
  {
    std::unique_lock lock(g_orphans_mu, std::try_to_lock);
    if (!lock.owns_lock() || g_orphans.empty()) return 0;
    mine.swap(g_orphans);
  }
  std::size_t n = FreeExpired(mine, epoch);
  std::lock_guard lock(g_orphans_mu);
  g_orphans.insert(g_orphans.end(), mine.begin(), mine.end());
  g_orphan_count.store(g_orphans.size(), std::memory_order_relaxed);
  return n;
}

struct LocalHandle {
  ThreadRecord* record = nullptr;

  ThreadRecord* Get() {
    if (record == nullptr) record = AcquireRecord();
    return record;
  }

  ~LocalHandle() {
    if (record == nullptr) return;
    FreeOwn(record, TryAdvance());
    if (!record->pending.empty()) {
      std::lock_guard lock(g_orphans_mu);
      g_orphans.insert(g_orphans.end(), record->pending.begin(), record->pending.end());
      g_orphan_count.store(g_orphans.size(), std::memory_order_relaxed);
      record->pending.clear();
      record->pending_count.store(0, std::memory_order_relaxed);
    }
    record->nest = 0;
    record->since_collect = 0;
    record->state.store(0, std::memory_order_release);
    record->in_use.store(false, std::memory_order_release);
  }
};

thread_local LocalHandle t_handle;

}  // namespace

EpochGuard::EpochGuard() {
  ThreadRecord* r = t_handle.Get();
  if (r->nest++ == 0) {
    uint64_t e = g_epoch.load(std::memory_order_seq_cst);
    // A full barrier (xchg on x86): the pin must be visible before any pointer of the structure is read.
    r->state.exchange((e << 1) | 1, std::memory_order_seq_cst);
  }
}

EpochGuard::~EpochGuard() {
  ThreadRecord* r = t_handle.record;
  if (--r->nest == 0) r->state.store(0, std::memory_order_release);
}

void Retire(void* p, void (*deleter)(void*)) {
  ThreadRecord* r = t_handle.Get();
  r->pending.push_back({p, deleter, g_epoch.load(std::memory_order_seq_cst)});
  if (++r->since_collect >= kCollectEvery) {
    r->since_collect = 0;
    uint64_t e = TryAdvance();
    FreeOwn(r, e);
    CollectOrphans(e);
  } else {
    r->pending_count.store(r->pending.size(), std::memory_order_relaxed);
  }
}

std::size_t EpochCollect() {
  ThreadRecord* r = t_handle.Get();
  std::size_t n = 0;
  // Three advances take everything retired before the call out of reach, when no one stays pinned.
  for (int i = 0; i < 3; ++i) {
    uint64_t e = TryAdvance();
    n += FreeOwn(r, e);
    n += CollectOrphans(e);
  }
  return n;
}

std::size_t EpochPending() {
  std::size_t n = g_orphan_count.load(std::memory_order_relaxed);
  for (ThreadRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    n += r->pending_count.load(std::memory_order_relaxed);
  }
  return n;
}

}  // namespace common::xsync
