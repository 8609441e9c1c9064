// The pooled byte buffer of buffer-based reads and writes: a region with a read cursor (start) and a
// write cursor (end); the content is data[start, end). Space before start is front headroom a
// protocol layer may prepend into; Reserve hides rear headroom from writers. A managed buffer's region
// came from the process allocator and goes back to it on release.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/buf/allocator.h"

namespace common::buf {

class Buffer {
 public:
  Buffer() = default;
  // A managed buffer of `capacity` usable bytes, empty.
  static Buffer New(size_t capacity);
  // An unmanaged buffer over `data` holding all of it.
  static Buffer As(std::span<uint8_t> data);
  // An unmanaged, empty buffer over `data`.
  static Buffer With(std::span<uint8_t> data);

  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // Returns a managed region whatever the count of extra holders: the record itself is gone.
  ~Buffer();

  uint8_t* Data() const { return data_; }
  size_t Start() const { return start_; }
  size_t End() const { return end_; }
  size_t Cap() const { return capacity_; }
  size_t Len() const { return end_ - start_; }
  size_t FreeLen() const { return capacity_ - end_; }
  bool IsEmpty() const { return end_ == start_; }
  bool IsFull() const { return end_ == capacity_; }
  bool Managed() const { return managed_; }

  std::span<uint8_t> Bytes() const { return {data_ + start_, end_ - start_}; }
  std::span<uint8_t> FreeBytes() const { return {data_ + end_, capacity_ - end_}; }

  // Copies as much of `p` as fits behind the content; returns the count.
  size_t Write(std::span<const uint8_t> p);
  // Appends `n` bytes and returns them for filling (n at most FreeLen()).
  std::span<uint8_t> Extend(size_t n);
  // Prepends `n` bytes into the front headroom and returns them (n at most Start()).
  std::span<uint8_t> ExtendHeader(size_t n);
  // Drops `n` bytes from the front of the content.
  void Advance(size_t n);
  // Keeps the first `n` bytes of the content.
  void Truncate(size_t n);
  // Sets start and the content length (start + n at most Cap()).
  void Resize(size_t start, size_t n);
  void Reset() { start_ = end_ = 0; }
  // Hides the last `n` bytes of the capacity from writers; OverCap gives them back.
  void Reserve(size_t n);
  void OverCap(size_t n);
  // The bytes behind the content, hidden ones included: what a layer may append after OverCap.
  size_t RearRoom() const { return region_ - end_; }

  void IncRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void DecRef() { refs_.fetch_sub(1, std::memory_order_acq_rel); }
  int32_t Refs() const { return refs_.load(std::memory_order_acquire); }

  // Returns a managed region to the allocator and clears the buffer, unless extra holders remain.
  // An unmanaged buffer releases nothing.
  void Release();

 private:
  void Free();
  uint8_t* data_ = nullptr;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t capacity_ = 0;
  size_t region_ = 0;  // capacity of the region as allocated, for Put
  std::atomic<int32_t> refs_{0};
  bool managed_ = false;
};

}  // namespace common::buf
