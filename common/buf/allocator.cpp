/*
 * Serves byte regions from free lists split by size class and by thread, with calloc behind them.
 * Get rounds a request up to its class and pops from the calling thread's shard; Put files a
 * region by capacity in the shard of whichever thread returns it, so regions can move between
 * shards. Everything pooled ends in std::free, so a region given to Put must come from the malloc
 * family.
 */
#include "common/buf/allocator.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace common::buf {

const Error ErrIncorrectBufferSize = Error::Sentinel("allocator Put() incorrect buffer size");

namespace {

constexpr size_t kShardBytesPerClass = 256 * 1024;

uint8_t* AllocateZeroed(size_t size) {
  void* p = std::calloc(1, size);
  if (!p) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

size_t ClassSize(size_t k) { return kMinClassSize << k; }

// Bounds idle regions by bytes: class 0 keeps 262144 / 64 = 4096 per shard, class 10 keeps 262144
// / 65536 = 4.
size_t ShardLimit(size_t k) { return std::max<size_t>(4, kShardBytesPerClass / ClassSize(k)); }

// Threads are spread over the shards round-robin as they first touch an allocator.
size_t ThreadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

struct DefaultAllocator::Shard {
  mutable std::mutex mu;  // uncontended unless two threads map to one shard
  std::vector<uint8_t*> free[kClassCount];
};

Block NewRegion(size_t size) {
  if (size == 0) return {};
  return {AllocateZeroed(size), size, size};
}

// Takes the bit width less 6, and one less for exact powers of two: 65 has width 7 and gives 1;
// 128 has width 8 and also gives 1. Small sizes return early because the subtraction would wrap
// below 32.
size_t ClassOf(size_t size) {
  if (size <= kMinClassSize) return 0;
  size_t bits = std::bit_width(size);
  size_t k = bits - 6;
  if (std::has_single_bit(size)) --k;
  return k;
}

DefaultAllocator::DefaultAllocator() {
  // The count is a power of two so that a mask can pick the shard. hardware_concurrency may return
  // 0, which the clamp raises to 4.
  size_t want = std::bit_ceil(std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 4, 64));
  shards_ = std::make_unique<Shard[]>(want);
  shard_mask_ = want - 1;
}

DefaultAllocator::~DefaultAllocator() {
  for (size_t i = 0; i <= shard_mask_; ++i) {
    for (auto& list : shards_[i].free) {
      for (uint8_t* p : list) std::free(p);
    }
  }
}

Block DefaultAllocator::Get(int64_t size) {
  if (size < 0) throw std::out_of_range("alloc.Get: len out of range");
  if (size == 0) return {};
  auto n = static_cast<size_t>(size);
  if (n > kMaxClassSize) return NewRegion(n);
  size_t k = ClassOf(n);
  Shard& shard = shards_[ThreadSlot() & shard_mask_];
  {
    std::lock_guard lock(shard.mu);
    auto& list = shard.free[k];
    if (!list.empty()) {
      uint8_t* p = list.back();
      list.pop_back();
      return {p, n, ClassSize(k)};
    }
  }
  return {AllocateZeroed(ClassSize(k)), n, ClassSize(k)};
}

Result<void> DefaultAllocator::Put(Block block) {
  size_t c = block.capacity;
  // Get(0) hands out such a block; it must pass before the power-of-two test, which 0 fails.
  if (c == 0) return {};
  // Large regions have their exact size as capacity, such as 65537, so this too precedes that
  // test.
  if (c > kMaxClassSize) {
    std::free(block.data);
    return {};
  }
  if (!std::has_single_bit(c)) return Fail(ErrIncorrectBufferSize);
  if (c < kMinClassSize) {
    std::free(block.data);
    return {};
  }
  size_t k = static_cast<size_t>(std::countr_zero(c)) - 6;
  Shard& shard = shards_[ThreadSlot() & shard_mask_];
  {
    std::lock_guard lock(shard.mu);
    auto& list = shard.free[k];
    if (list.size() < ShardLimit(k)) {
      list.push_back(block.data);
      return {};
    }
  }
  std::free(block.data);
  return {};
}

size_t DefaultAllocator::Idle(size_t k) const {
  size_t n = 0;
  for (size_t i = 0; i <= shard_mask_; ++i) {
    // Shards are locked one after another, so the sum may mix different moments while other
    // threads work.
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].free[k].size();
  }
  return n;
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocator>(); }

Allocator& ProcessAllocator() {
  // Never destroyed: buffers may be released during static destruction.
  static Allocator* a = new DefaultAllocator();
  return *a;
}

Block Get(int64_t size) { return ProcessAllocator().Get(size); }

Result<void> Put(Block block) { return ProcessAllocator().Put(block); }

}  // namespace common::buf
