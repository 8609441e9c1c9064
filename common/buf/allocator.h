// The process-wide pool of byte regions: eleven power-of-two size classes from 64 bytes to 64 KiB.
// A region goes back to the class of its capacity, so nothing records where it came from. Regions
// are reused whole and never cleared: callers never rely on their contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace common::buf {

inline constexpr size_t kMinClassSize = 64;
inline constexpr size_t kMaxClassSize = 65536;
inline constexpr size_t kClassCount = 11;

// A byte list from an allocator: `size` bytes at `data`, extensible up to `capacity` without a new
// allocation. Owns nothing by itself: its holder returns it with Put.
struct Block {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;

  std::span<uint8_t> Span() const { return {data, size}; }
  // The first `n` bytes of the same region (n at most capacity).
  Block Slice(size_t n) const { return {data, n, capacity}; }
};

// A region of `size` zero-filled bytes made the way the allocator makes them, so that Put accepts it
// (or frees it) like one the allocator handed out.
Block NewRegion(size_t size);

class Allocator {
 public:
  virtual ~Allocator() = default;
  // A list of `size` bytes. Negative sizes are a programming error (std::out_of_range); 0 gives an
  // empty list; above 64 KiB a plain region of exactly `size` bytes.
  virtual Block Get(int64_t size) = 0;
  // Takes the region back (by capacity, not length). A capacity that is not a power of two up to
  // 64 KiB is refused: the caller keeps the region. Capacities 1 to 32 and above 64 KiB are freed,
  // not pooled.
  virtual Result<void> Put(Block block) = 0;
};

// The class index for a requested size (1 to 65536).
size_t ClassOf(size_t size);

// The pool implementation: per class, free lists sharded by thread, so threads do not meet on one
// lock; each shard keeps a bounded number of idle regions and frees the rest.
class DefaultAllocator final : public Allocator {
 public:
  DefaultAllocator();
  ~DefaultAllocator() override;
  DefaultAllocator(const DefaultAllocator&) = delete;
  DefaultAllocator& operator=(const DefaultAllocator&) = delete;

  Block Get(int64_t size) override;
  Result<void> Put(Block block) override;

  // Idle regions held for class `k` (for tests and diagnostics).
  size_t Idle(size_t k) const;

 private:
  struct Shard;
  std::unique_ptr<Shard[]> shards_;
  size_t shard_mask_;
};

std::unique_ptr<Allocator> NewAllocator();

// The process-wide allocator, made on first use and never replaced.
Allocator& ProcessAllocator();
Block Get(int64_t size);
Result<void> Put(Block block);

extern const Error ErrIncorrectBufferSize;  // "allocator Put() incorrect buffer size"

}  // namespace common::buf
