// Map: a concurrent hash map whose reads never lock or wait. Each root bucket is one cache line holding
// five slots, a tag byte per slot and a chain of overflow buckets; a write locks only the root bucket
// of its key's chain. The table grows, shrinks and is cleared by a cooperative resize that writers help
// with, while readers keep reading the table that is still current. Superseded entries, buckets and
// tables are freed through epoch-based reclamation (epoch.h) once no reader can still see them; the
// entries a thread replaces are recycled into its next writes (recycler.h).
//
// Callbacks of the compute step (and LoadOrStoreFn's value function) run under the root bucket's lock
// and must not call into the same map. Range's visitor runs without locks and may use the map freely,
// but it runs inside an epoch guard: it must not block for long, and nothing here may be held across a
// suspension point.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/xsync/epoch.h"
#include "common/xsync/hash.h"
#include "common/xsync/recycler.h"
#include "common/xsync/word_mutex.h"

namespace common::xsync {

enum ComputeOp : int {
  ComputeCancel = 0,  // leave the map as it is
  ComputeUpdate = 1,  // store the returned value
  ComputeDelete = 2,  // remove the entry
};

enum mapResizeHint : int {
  resizeGrow = 0,
  resizeShrink = 1,
  resizeClear = 2,
};

// clamp(parallelism - 1, 1, 31), computed once per process.
int MaxResizeHelpers();

struct MapOptions {
  int64_t MinTableLen = 0;  // a power of two; 0 means 32
  bool GrowOnly = false;
};

struct MapStats {
  int64_t RootBuckets = 0;
  int64_t TotalBuckets = 0;  // roots and overflow buckets
  int64_t Size = 0;
  int64_t TotalGrowths = 0;
  int64_t TotalShrinks = 0;
  uint64_t Generation = 0;  // resize generation; odd while a resize runs
  uint64_t Seed = 0;
};

// Test hooks of the resize path: a cap on helping tasks for one map and a callback at the points where
// a test may hold a task. Set before the map is shared; the map does not own them.
enum class ResizeEvent {
  StarterTransfer,  // the starting task is about to transfer
  HelperTransfer,   // a registered helping task is about to transfer
  Wait,             // a task is about to wait for the end of a resize
};
struct ResizeHooks {
  int MaxHelpers = 0;  // 0: MaxResizeHelpers()
  std::function<void(ResizeEvent)> OnEvent;
};

// Hash is called as hash(seed, key) and may be any function of both that spreads the bits.
template <typename K, typename V, typename Hash = ComparableHash>
class Map {
 public:
  Map() = default;
  explicit Map(MapOptions options, Hash hash = Hash())
      : hash_(std::move(hash)), min_table_len_(options.MinTableLen), grow_only_(options.GrowOnly) {}
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    if (mapTable* t = table_.load(std::memory_order_acquire)) FreeTable(t, true);
  }

  std::pair<V, bool> Load(const K& key) const {
    EpochGuard guard;
    mapTable* t = Current();
    uint64_t h = hash_(t->seed, key);
    auto [e, b, s] = Find(&t->buckets[RootIndex(h, t->n)], Tag(h), key);
    if (e != nullptr) return {e->value, true};
    return {V{}, false};
  }

  void Store(const K& key, V value) {
    // A store always writes, so its record is built before the chain is locked and the lock covers the
    // pointer switch only.
    entry* record = Recycler<entry>::New(key, std::move(value));
    doCompute(
        key, [](const V&, bool) { return std::pair<V, ComputeOp>(V{}, ComputeUpdate); }, loadNone, false,
        record);
  }

  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return doCompute(
        key,
        [&](const V& old, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(old, ComputeCancel);
          return std::pair<V, ComputeOp>(std::move(value), ComputeUpdate);
        },
        loadExisting, false);
  }

  // The value function runs only when the key is absent, under the root bucket's lock, at most once.
  template <typename F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& fn) {
    return doCompute(
        key,
        [&](const V& old, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(old, ComputeCancel);
          return std::pair<V, ComputeOp>(fn(), ComputeUpdate);
        },
        loadExisting, false);
  }

  std::pair<V, bool> LoadAndDelete(const K& key) {
    return doCompute(
        key, [](const V& old, bool) { return std::pair<V, ComputeOp>(old, ComputeDelete); }, loadForDelete,
        false);
  }

  void Delete(const K& key) { LoadAndDelete(key); }

  // fn(old value, loaded) -> (new value, op); returns the new state (value, present).
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    return doCompute(key, fn, loadNone, true);
  }

  // Visits the entries; the visitor returns false to stop.
  template <typename F>
  void Range(F&& visit) const {
    EpochGuard guard;
    mapTable* t = Current();
    std::vector<entry*> list;
    list.reserve(16 * kEntriesPerBucket);
    for (int64_t i = 0; i < t->n; ++i) {
      bucket* root = &t->buckets[i];
      root->mu.lock();
      for (bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
        for (auto& slot : b->entries) {
          if (entry* e = slot.load(std::memory_order_acquire)) list.push_back(e);
        }
      }
      root->mu.unlock();
      for (entry* e : list) {
        if (!visit(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
      }
      list.clear();
    }
  }

  int64_t Size() const {
    EpochGuard guard;
    return SumSize(Current());
  }

  void Clear() {
    EpochGuard guard;
    resize(Current(), resizeClear);
  }

  void SetResizeHooks(ResizeHooks* hooks) { hooks_ = hooks; }

  MapStats Stats() const {
    EpochGuard guard;
    mapTable* t = Current();
    MapStats st;
    st.RootBuckets = t->n;
    for (int64_t i = 0; i < t->n; ++i) {
      for (bucket* b = &t->buckets[i]; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
        ++st.TotalBuckets;
      }
    }
    st.Size = SumSize(t);
    st.TotalGrowths = total_growths_.load(std::memory_order_relaxed);
    st.TotalShrinks = total_shrinks_.load(std::memory_order_relaxed);
    st.Generation = resize_ctl_.load(std::memory_order_acquire) >> 5;
    st.Seed = t->seed;
    return st;
  }

 private:
  static constexpr int kEntriesPerBucket = 5;
  static constexpr uint64_t kEmptyTags = 0x8080808080808080ull;
  static constexpr uint64_t kSlotTopBits = 0x8080808080ull;
  static constexpr uint64_t kOnes = 0x0101010101010101ull;
  static constexpr uint64_t kResizing = 1u << 5;
  static constexpr uint64_t kHelperMask = 31;
  static constexpr int64_t kDefaultMinTableLen = 32;

  enum loadMode { loadNone = 0, loadExisting = 1, loadForDelete = 2 };

  struct entry {
    K key;
    V value;
  };

  struct alignas(64) bucket {
    std::atomic<uint64_t> tags{kEmptyTags};
    std::atomic<entry*> entries[kEntriesPerBucket] = {};
    std::atomic<bucket*> next{nullptr};
    WordMutex mu;
  };
  static_assert(sizeof(bucket) == 64, "a bucket fills one cache line");

  struct alignas(64) counterStripe {
    std::atomic<int64_t> c{0};
  };

  struct mapTable {
    mapTable(int64_t len, uint64_t s)
        : buckets(new bucket[len]),
          n(len),
          stripes(std::clamp<int64_t>(len / 1024, 8, 32)),
          size(new counterStripe[stripes]),
          seed(s) {}
    std::unique_ptr<bucket[]> buckets;
    int64_t n;
    int64_t stripes;
    std::unique_ptr<counterStripe[]> size;
    uint64_t seed;
  };

  struct Found {
    entry* e;
    bucket* b;
    int slot;
  };

  int Helpers() const {
    return hooks_ != nullptr && hooks_->MaxHelpers > 0 ? hooks_->MaxHelpers : MaxResizeHelpers();
  }
  void Hook(ResizeEvent ev) const {
    if (hooks_ != nullptr && hooks_->OnEvent) hooks_->OnEvent(ev);
  }

  static uint8_t Tag(uint64_t h) { return static_cast<uint8_t>(h & 0x7f); }
  static int64_t RootIndex(uint64_t h, int64_t n) { return static_cast<int64_t>((h >> 7) & (n - 1)); }

  // Top bit of every tag byte equal to `tag` (plus possibly false positives after a match).
  static uint64_t MatchTags(uint64_t w, uint8_t tag) {
    uint64_t x = w ^ (kOnes * tag);
    return (x - kOnes) & ~x & kSlotTopBits;
  }

  static uint64_t SetTagByte(uint64_t w, int slot, uint64_t byte) {
    int shift = slot * 8;
    return (w & ~(0xffull << shift)) | (byte << shift);
  }

  Found Find(bucket* root, uint8_t tag, const K& key) const {
    for (bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
      for (uint64_t m = MatchTags(b->tags.load(std::memory_order_acquire), tag); m != 0; m &= m - 1) {
        int slot = __builtin_ctzll(m) / 8;
        entry* e = b->entries[slot].load(std::memory_order_acquire);
        if (e != nullptr && e->key == key) return {e, b, slot};
      }
    }
    return {nullptr, nullptr, 0};
  }

  mapTable* Current() const {
    mapTable* t = table_.load(std::memory_order_acquire);
    if (t != nullptr) [[likely]]
      return t;
    std::call_once(init_once_, [this] { init(); });
    return table_.load(std::memory_order_acquire);
  }

  void init() const {
    if (min_table_len_ <= 0) min_table_len_ = kDefaultMinTableLen;
    // Bucket indexes are masks, so the length must be a power of two.
    min_table_len_ = static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(min_table_len_)));
    auto* t = new mapTable(min_table_len_, MakeSeed());
    min_table_len_ = t->n;
    table_.store(t, std::memory_order_release);
  }

  static int64_t SumSize(const mapTable* t) {
    int64_t total = 0;
    for (int64_t i = 0; i < t->stripes; ++i) total += t->size[i].c.load(std::memory_order_relaxed);
    return total;
  }

  static void AddSize(mapTable* t, int64_t index, int64_t delta) {
    t->size[index & (t->stripes - 1)].c.fetch_add(delta, std::memory_order_relaxed);
  }

  // Frees a table's buckets and, when it owns them, the entries its chains point to.
  static void FreeTable(mapTable* t, bool with_entries) {
    for (int64_t i = 0; i < t->n; ++i) {
      bucket* b = &t->buckets[i];
      bool root = true;
      while (b != nullptr) {
        if (with_entries) {
          for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
        }
        bucket* next = b->next.load(std::memory_order_relaxed);
        if (!root) delete b;
        root = false;
        b = next;
      }
    }
    delete t;
  }
  static void FreeTableBuckets(void* p) { FreeTable(static_cast<mapTable*>(p), false); }
  static void FreeTableWithEntries(void* p) { FreeTable(static_cast<mapTable*>(p), true); }

  // With `prebuilt` the callback is not called: the answer is ComputeUpdate with that record, and the
  // result is not wanted (it comes back empty).
  template <typename F>
  std::pair<V, bool> doCompute(const K& key, F&& fn, loadMode mode, bool compute_only,
                               entry* prebuilt = nullptr) {
    for (;;) {
      EpochGuard guard;
      mapTable* t = Current();
      uint64_t h = hash_(t->seed, key);
      int64_t index = RootIndex(h, t->n);
      uint8_t tag = Tag(h);
      bucket* root = &t->buckets[index];

      // The lock-free scan gives the fast paths of the loading modes, and for every mode it brings the
      // chain and the record into the cache with plain loads before the locked instruction, then
      // serves as a hint under the lock.
      Found hint = Find(root, tag, key);
      if (mode != loadNone) {
        if (hint.e != nullptr) {
          if (mode == loadExisting) return {hint.e->value, true};
        } else if (mode == loadForDelete) {
          return {V{}, false};
        }
      }

      root->mu.lock();
      uint64_t ctl = resize_ctl_.load(std::memory_order_acquire);
      if ((ctl & kResizing) != 0) {
        root->mu.unlock();
        helpResize(ctl >> 5);
        continue;
      }
      if (table_.load(std::memory_order_acquire) != t) {
        root->mu.unlock();
        continue;
      }

      bucket* free_bucket = nullptr;
      int free_slot = 0;
      bucket* last = root;
      Found found{nullptr, nullptr, 0};
      // A slot that still holds the record found above still holds the key: records cannot be freed
      // and reused while this guard pins them, and a chain holds a key at most once.
      if (hint.e != nullptr && hint.b->entries[hint.slot].load(std::memory_order_relaxed) == hint.e) {
        found = hint;
      }
      for (bucket* b = found.e != nullptr ? nullptr : root; b != nullptr;
           b = b->next.load(std::memory_order_relaxed)) {
        last = b;
        uint64_t w = b->tags.load(std::memory_order_relaxed);
        for (uint64_t m = MatchTags(w, tag); m != 0; m &= m - 1) {
          int slot = __builtin_ctzll(m) / 8;
          entry* e = b->entries[slot].load(std::memory_order_relaxed);
          if (e != nullptr && e->key == key) {
            found = {e, b, slot};
            break;
          }
        }
        if (found.e != nullptr) break;
        if (free_bucket == nullptr && (w & kSlotTopBits) != 0) {
          free_bucket = b;
          free_slot = __builtin_ctzll(w & kSlotTopBits) / 8;
        }
      }

      if (found.e != nullptr) {
        entry* old = found.e;
        entry* e = prebuilt;
        ComputeOp op = ComputeUpdate;
        if (e == nullptr) {
          auto [value, answer] = fn(static_cast<const V&>(old->value), true);
          op = answer;
          if (op == ComputeUpdate) e = Recycler<entry>::New(key, std::move(value));
        }
        if (op == ComputeUpdate) {
          found.b->entries[found.slot].store(e, std::memory_order_release);
          root->mu.unlock();
          Recycler<entry>::Retire(old);
          if (prebuilt != nullptr) return {V{}, true};
          // Both records stay valid while this guard is held.
          return compute_only ? std::pair<V, bool>(e->value, true) : std::pair<V, bool>(old->value, true);
        }
        if (op == ComputeDelete) {
          uint64_t w = SetTagByte(found.b->tags.load(std::memory_order_relaxed), found.slot, 0x80);
          found.b->tags.store(w, std::memory_order_release);
          found.b->entries[found.slot].store(nullptr, std::memory_order_release);
          root->mu.unlock();
          AddSize(t, index, -1);
          Recycler<entry>::Retire(old);
          std::pair<V, bool> result(old->value, !compute_only);
          if (w == kEmptyTags) resize(t, resizeShrink);
          return result;
        }
        root->mu.unlock();
        return {old->value, true};
      }

      if (free_bucket == nullptr) {
        double threshold = static_cast<double>(t->n) * kEntriesPerBucket * 0.75;
        if (SumSize(t) > static_cast<int64_t>(threshold)) {
          root->mu.unlock();
          resize(t, resizeGrow);
          continue;
        }
      }

      entry* e = prebuilt;
      if (e == nullptr) {
        auto [value, op] = fn(V{}, false);
        if (op != ComputeUpdate) {
          root->mu.unlock();
          return {V{}, false};
        }
        e = Recycler<entry>::New(key, std::move(value));
      }
      if (free_bucket != nullptr) {
        uint64_t w = SetTagByte(free_bucket->tags.load(std::memory_order_relaxed), free_slot, tag);
        free_bucket->tags.store(w, std::memory_order_release);
        free_bucket->entries[free_slot].store(e, std::memory_order_release);
      } else {
        auto* b = new bucket;
        b->tags.store(SetTagByte(kEmptyTags, 0, tag), std::memory_order_relaxed);
        b->entries[0].store(e, std::memory_order_relaxed);
        last->next.store(b, std::memory_order_release);
      }
      root->mu.unlock();
      AddSize(t, index, 1);
      if (prebuilt != nullptr) return {V{}, false};
      return {e->value, compute_only};
    }
  }

  // Called with an epoch guard held, so that `known` stays readable.
  void resize(mapTable* known, mapResizeHint hint) {
    if (hint != resizeGrow && hint != resizeShrink && hint != resizeClear) {
      throw std::logic_error(fmt::format("unexpected resize hint: {}", static_cast<int>(hint)));
    }
    if (hint == resizeShrink &&
        (grow_only_ || known->n == min_table_len_ || SumSize(known) > (known->n * kEntriesPerBucket) / 128)) {
      return;
    }
    uint64_t c = resize_ctl_.load(std::memory_order_acquire);
    uint64_t g = c >> 5;
    if ((c & kResizing) != 0) {
      helpResize(g);
      return;
    }
    uint64_t expected = g << 5;
    if (!resize_ctl_.compare_exchange_strong(expected, (g + 1) << 5, std::memory_order_acq_rel)) return;

    // Only the task that started the resize retires the current table, so it cannot go away here.
    mapTable* t = table_.load(std::memory_order_acquire);
    int64_t n = t->n;
    mapTable* next = nullptr;
    switch (hint) {
      case resizeGrow:
        total_growths_.fetch_add(1, std::memory_order_relaxed);
        next = new mapTable(n * 2, t->seed);
        break;
      case resizeShrink:
        if (n > min_table_len_ && SumSize(t) <= (n * kEntriesPerBucket) / 128) {
          total_shrinks_.fetch_add(1, std::memory_order_relaxed);
          next = new mapTable(n / 2, MakeSeed());
        } else {
          std::lock_guard lock(resize_mu_);
          resize_ctl_.store((g + 2) << 5, std::memory_order_release);
          resize_cond_.notify_all();
          return;
        }
        break;
      case resizeClear:
        next = new mapTable(min_table_len_, MakeSeed());
        break;
    }
    if (hint != resizeClear) {
      resize_idx_.store(0, std::memory_order_relaxed);
      next_table_.store(next, std::memory_order_release);
      Hook(ResizeEvent::StarterTransfer);
      transfer(t, next);
    }
    while ((resize_ctl_.load(std::memory_order_acquire) & kHelperMask) != 0) std::this_thread::yield();
    table_.store(next, std::memory_order_release);
    next_table_.store(nullptr, std::memory_order_release);
    {
      std::lock_guard lock(resize_mu_);
      for (;;) {
        expected = (g + 1) << 5;
        if (resize_ctl_.compare_exchange_weak(expected, (g + 2) << 5, std::memory_order_acq_rel)) break;
        std::this_thread::yield();
      }
      resize_cond_.notify_all();
    }
    // Grow and shrink share the entry records with the new table; a clear drops them with the old one.
    Retire(t, hint == resizeClear ? &FreeTableWithEntries : &FreeTableBuckets);
  }

  void helpResize(uint64_t g) {
    for (;;) {
      EpochGuard guard;
      mapTable* t = table_.load(std::memory_order_acquire);
      mapTable* next = next_table_.load(std::memory_order_acquire);
      if ((resize_ctl_.load(std::memory_order_acquire) >> 5) != g) return;
      if (next == nullptr || next == t) {
        std::this_thread::yield();
        continue;
      }
      uint64_t c = resize_ctl_.load(std::memory_order_acquire);
      while ((c >> 5) == g && static_cast<int>(c & kHelperMask) < Helpers()) {
        if (resize_ctl_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) {
          Hook(ResizeEvent::HelperTransfer);
          transfer(t, next);
          resize_ctl_.fetch_sub(1, std::memory_order_acq_rel);
          break;
        }
      }
      break;
    }
    waitForResize();
  }

  void waitForResize() {
    Hook(ResizeEvent::Wait);
    std::unique_lock lock(resize_mu_);
    resize_cond_.wait(lock,
                      [this] { return (resize_ctl_.load(std::memory_order_acquire) & kResizing) == 0; });
  }

  void transfer(mapTable* src, mapTable* dst) {
    int64_t n = src->n;
    int64_t chunk = std::max<int64_t>(64, (n / 8) / Helpers());
    bool grow = dst->n > n;
    for (;;) {
      int64_t end = resize_idx_.fetch_add(chunk, std::memory_order_relaxed) + chunk;
      int64_t start = std::max<int64_t>(end - chunk, 0);
      if (start > n) return;
      end = std::min(end, n);
      int64_t moved = 0;
      for (int64_t i = start; i < end; ++i) moved += transferBucket(&src->buckets[i], dst, !grow);
      if (moved != 0) AddSize(dst, start, moved);
    }
  }

  // Growth keeps the seed, so source chain i feeds only destination chains i and i + n, and a source
  // chain is claimed by one task: the destination then needs no locks.
  int64_t transferBucket(bucket* root, mapTable* dst, bool lock_dst) {
    int64_t moved = 0;
    root->mu.lock();
    for (bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      for (auto& slot : b->entries) {
        entry* e = slot.load(std::memory_order_relaxed);
        if (e == nullptr) continue;
        uint64_t h = hash_(dst->seed, e->key);
        bucket* dst_root = &dst->buckets[RootIndex(h, dst->n)];
        if (lock_dst) dst_root->mu.lock();
        appendToBucket(Tag(h), e, dst_root);
        if (lock_dst) dst_root->mu.unlock();
        ++moved;
      }
    }
    root->mu.unlock();
    return moved;
  }

  static void appendToBucket(uint8_t tag, entry* e, bucket* root) {
    bucket* last = root;
    for (bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      last = b;
      for (int slot = 0; slot < kEntriesPerBucket; ++slot) {
        if (b->entries[slot].load(std::memory_order_relaxed) == nullptr) {
          b->tags.store(SetTagByte(b->tags.load(std::memory_order_relaxed), slot, tag),
                        std::memory_order_relaxed);
          b->entries[slot].store(e, std::memory_order_relaxed);
          return;
        }
      }
    }
    auto* b = new bucket;
    b->tags.store(SetTagByte(kEmptyTags, 0, tag), std::memory_order_relaxed);
    b->entries[0].store(e, std::memory_order_relaxed);
    last->next.store(b, std::memory_order_relaxed);
  }

  [[no_unique_address]] Hash hash_{};
  mutable std::once_flag init_once_;
  std::atomic<int64_t> total_growths_{0};
  std::atomic<int64_t> total_shrinks_{0};
  mutable std::atomic<mapTable*> table_{nullptr};
  std::atomic<mapTable*> next_table_{nullptr};
  std::atomic<uint64_t> resize_ctl_{0};
  std::mutex resize_mu_;
  std::condition_variable resize_cond_;
  std::atomic<int64_t> resize_idx_{0};
  mutable int64_t min_table_len_ = 0;
  bool grow_only_ = false;
  ResizeHooks* hooks_ = nullptr;
};

}  // namespace common::xsync
