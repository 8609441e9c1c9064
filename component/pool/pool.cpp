/*
 * Keeps returned byte buffers on the thread that gave them back, so taking and returning one needs
 * no lock, and implements the front-reading side of the growable buffer.
 */
#include "component/pool/pool.h"

#include <algorithm>
#include <cstring>

namespace component::pool {

namespace {

// Growable buffers are cached per thread; very large ones are not kept.
constexpr size_t kMaxCachedBuffers = 64;
constexpr size_t kMaxCachedCapacity = 64 * 1024;

std::vector<std::unique_ptr<BytesBuffer>>& BufferCache() {
  thread_local std::vector<std::unique_ptr<BytesBuffer>> cache;
  return cache;
}

}  // namespace

common::buf::Buffer NewPacket() { return common::buf::Buffer::New(kPacketSize); }

size_t BytesBuffer::Read(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), Len());
  if (n) std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  // Once drained, the storage is rewound so that later writes start at the front and not behind
  // consumed bytes.
  if (off_ == data_.size()) Reset();
  return n;
}

std::unique_ptr<BytesBuffer> GetBuffer() {
  auto& cache = BufferCache();
  if (cache.empty()) return std::make_unique<BytesBuffer>();
  auto b = std::move(cache.back());
  cache.pop_back();
  return b;
}

void PutBuffer(std::unique_ptr<BytesBuffer> b) {
  if (!b) return;
  b->Reset();
  auto& cache = BufferCache();
  // Reset keeps the capacity, so this bounds a thread's cache at 64 buffers of 65536 bytes, 4 MiB.
  if (b->Cap() > kMaxCachedCapacity || cache.size() >= kMaxCachedBuffers) return;
  cache.push_back(std::move(b));
}

}  // namespace component::pool
