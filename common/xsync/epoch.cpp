#include "common/xsync/epoch.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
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

// Bit 0 of `state` is the pinned flag, the pinned epoch sits above it. Other threads read `state` and
// `in_use` only, so the owner's bookkeeping sits on a line of its own.
struct alignas(64) ThreadRecord {
  std::atomic<uint64_t> state{0};
  std::atomic<bool> in_use{false};
  ThreadRecord* next = nullptr;
  std::atomic<std::size_t> pending_count{0};  // live items of `pending`, for EpochPending
  // Owned by the thread holding the record.
  alignas(64) unsigned nest = 0;
  unsigned since_advance = 0;
  bool collecting = false;  // deleters are running; a retire from one of them only queues
  uint64_t seen_epoch = 0;  // the epoch this thread last observed while advancing
  // A queue in retire order, hence by epoch: items before `head` are freed already.
  std::vector<Retired> pending;
  std::size_t head = 0;
};

// How often a retiring thread tries to advance the epoch; each try reads every thread's record.
constexpr unsigned kAdvanceEvery = 64;
// A retire frees one expired item, so that the memory freed is what the next allocation takes and
// the allocator's per-thread cache stays warm; two while the queue is longer than a few advances
// need, so that a backlog drains.
constexpr std::size_t kBacklog = 4 * kAdvanceEvery;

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

bool Expired(const Retired& r, uint64_t epoch) { return r.epoch + 2 <= epoch; }

// Frees up to `max` of this thread's items that had expired when it last observed the epoch, oldest
// first. A deleter that retires again only appends to the queue.
std::size_t FreeOwn(ThreadRecord* r, std::size_t max) {
  if (r->collecting) return 0;
  r->collecting = true;
  std::size_t n = 0;
  while (n < max && r->head < r->pending.size() && Expired(r->pending[r->head], r->seen_epoch)) {
    Retired item = r->pending[r->head++];
    item.deleter(item.p);
    ++n;
  }
  if (r->head == r->pending.size()) {
    r->pending.clear();
    r->head = 0;
  } else if (r->head >= 64 && r->head * 2 >= r->pending.size()) {
    r->pending.erase(r->pending.begin(), r->pending.begin() + static_cast<std::ptrdiff_t>(r->head));
    r->head = 0;
  }
  r->collecting = false;
  r->pending_count.store(r->pending.size() - r->head, std::memory_order_relaxed);
  return n;
}

std::size_t CollectOrphans(uint64_t epoch) {
  if (g_orphan_count.load(std::memory_order_relaxed) == 0) return 0;
  std::vector<Retired> mine;
  {
    std::unique_lock lock(g_orphans_mu, std::try_to_lock);
    if (!lock.owns_lock() || g_orphans.empty()) return 0;
    mine.swap(g_orphans);
  }
  auto keep =
      std::partition(mine.begin(), mine.end(), [epoch](const Retired& x) { return !Expired(x, epoch); });
  std::vector<Retired> done(keep, mine.end());
  mine.erase(keep, mine.end());
  for (const Retired& x : done) x.deleter(x.p);
  std::lock_guard lock(g_orphans_mu);
  g_orphans.insert(g_orphans.end(), mine.begin(), mine.end());
  g_orphan_count.store(g_orphans.size(), std::memory_order_relaxed);
  return done.size();
}

// Advances the epoch when it can, then frees up to `max` own items and the expired orphans.
std::size_t Collect(ThreadRecord* r, std::size_t max) {
  if (r->collecting) return 0;
  r->seen_epoch = TryAdvance();
  std::size_t n = FreeOwn(r, max);
  r->collecting = true;
  n += CollectOrphans(r->seen_epoch);
  r->collecting = false;
  return n;
}

// The thread's record, reached without the initialisation check of a thread_local with a destructor.
thread_local ThreadRecord* t_record = nullptr;

// Hands the record back when its thread ends; orphans the garbage that could not be freed yet.
struct LocalHandle {
  ~LocalHandle() {
    ThreadRecord* record = t_record;
    if (record == nullptr) return;
    Collect(record, SIZE_MAX);
    if (record->head < record->pending.size()) {
      std::lock_guard lock(g_orphans_mu);
      g_orphans.insert(g_orphans.end(), record->pending.begin() + static_cast<std::ptrdiff_t>(record->head),
                       record->pending.end());
      g_orphan_count.store(g_orphans.size(), std::memory_order_relaxed);
    }
    record->pending.clear();
    record->head = 0;
    record->pending_count.store(0, std::memory_order_relaxed);
    record->nest = 0;
    record->since_advance = 0;
    record->state.store(0, std::memory_order_release);
    t_record = nullptr;
    record->in_use.store(false, std::memory_order_release);
  }
};

thread_local LocalHandle t_handle;

ThreadRecord* AcquireLocal() {
  t_record = AcquireRecord();
  (void)&t_handle;  // registers the thread-exit hand-back
  return t_record;
}

inline ThreadRecord* Local() {
  ThreadRecord* r = t_record;
  return r != nullptr ? r : AcquireLocal();
}

}  // namespace

EpochGuard::EpochGuard() {
  ThreadRecord* r = Local();
  if (r->nest++ == 0) {
    uint64_t e = g_epoch.load(std::memory_order_seq_cst);
    // A full barrier (xchg on x86): the pin must be visible before any pointer of the structure is read.
    r->state.exchange((e << 1) | 1, std::memory_order_seq_cst);
  }
}

EpochGuard::~EpochGuard() {
  ThreadRecord* r = t_record;
  if (--r->nest == 0) r->state.store(0, std::memory_order_release);
}

void Retire(void* p, void (*deleter)(void*)) {
  ThreadRecord* r = Local();
  r->pending.push_back({p, deleter, g_epoch.load(std::memory_order_seq_cst)});
  std::size_t n = r->pending.size() - r->head > kBacklog ? 2 : 1;
  if (++r->since_advance >= kAdvanceEvery) {
    r->since_advance = 0;
    Collect(r, n);
  } else {
    FreeOwn(r, n);
  }
}

std::size_t EpochCollect() {
  ThreadRecord* r = Local();
  std::size_t n = 0;
  // Three advances take everything retired before the call out of reach, when no one stays pinned.
  for (int i = 0; i < 3; ++i) n += Collect(r, SIZE_MAX);
  return n;
}

uint64_t EpochNow() { return g_epoch.load(std::memory_order_seq_cst); }

uint64_t EpochAdvance() { return TryAdvance(); }

std::size_t EpochPending() {
  std::size_t n = g_orphan_count.load(std::memory_order_relaxed);
  for (ThreadRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    n += r->pending_count.load(std::memory_order_relaxed);
  }
  return n;
}

}  // namespace common::xsync
