/*
 * Implements the buffer as two cursors over one region, relying on start_ <= end_ <= capacity_ <=
 * region_. Operations that return or set a range check it first and throw with the cursors
 * unchanged, while Write copies what fits. A managed region goes back through Free, on release,
 * destruction or move assignment.
 */
#include "common/buf/buffer.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace common::buf {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::out_of_range(what);
}

}  // namespace

Buffer Buffer::New(size_t capacity) {
  Buffer b;
  Block block = Get(static_cast<int64_t>(capacity));
  b.data_ = block.data;
  // New(100) gets a 128-byte region but shows a capacity of 100; region_ keeps the 128, which Put
  // needs to find the class.
  b.capacity_ = capacity;
  b.region_ = block.capacity;
  // New(0) gets no region and so stays unmanaged.
  b.managed_ = block.capacity != 0;
  return b;
}

Buffer Buffer::As(std::span<uint8_t> data) {
  Buffer b = With(data);
  b.end_ = data.size();
  return b;
}

Buffer Buffer::With(std::span<uint8_t> data) {
  Buffer b;
  b.data_ = data.data();
  b.capacity_ = b.region_ = data.size();
  return b;
}

// Leaves the source null and unmanaged, so that its destructor does not return the region a second
// time.
Buffer::Buffer(Buffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      start_(std::exchange(o.start_, 0)),
      end_(std::exchange(o.end_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      region_(std::exchange(o.region_, 0)),
      refs_(o.refs_.exchange(0)),
      managed_(std::exchange(o.managed_, false)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // The old region goes back here even if extra holders are counted on it.
    Free();
    data_ = std::exchange(o.data_, nullptr);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    region_ = std::exchange(o.region_, 0);
    refs_.store(o.refs_.exchange(0));
    managed_ = std::exchange(o.managed_, false);
  }
  return *this;
}

Buffer::~Buffer() { Free(); }

void Buffer::Free() {
  if (managed_ && data_) {
    // Regions of this record always have a class capacity, so Put cannot refuse them.
    [[maybe_unused]] auto r = Put(Block{data_, 0, region_});
    assert(r.has_value());
  }
  data_ = nullptr;
  start_ = end_ = capacity_ = region_ = 0;
  managed_ = false;
}

void Buffer::Release() {
  if (!managed_ || Refs() > 0) return;
  Free();
  refs_.store(0);
}

size_t Buffer::Write(std::span<const uint8_t> p) {
  size_t n = std::min(p.size(), FreeLen());
  // An empty buffer may have a null data_, which memcpy must not be given.
  if (n) std::memcpy(data_ + end_, p.data(), n);
  end_ += n;
  return n;
}

std::span<uint8_t> Buffer::Extend(size_t n) {
  Check(n <= FreeLen(), "buffer overflow");
  std::span<uint8_t> s{data_ + end_, n};
  end_ += n;
  return s;
}

// Moves start_ back without touching the content: from start 8, two bytes give start 6 and return
// bytes 6 and 7.
std::span<uint8_t> Buffer::ExtendHeader(size_t n) {
  Check(n <= start_, "buffer overflow");
  start_ -= n;
  return {data_ + start_, n};
}

void Buffer::Advance(size_t n) {
  Check(n <= Len(), "buffer advance out of range");
  start_ += n;
}

void Buffer::Truncate(size_t n) {
  Check(n <= Len(), "buffer truncate out of range");
  end_ = start_ + n;
}

void Buffer::Resize(size_t start, size_t n) {
  // Comparing n with the remainder avoids an overflow in start + n.
  Check(start <= capacity_ && n <= capacity_ - start, "buffer resize out of range");
  start_ = start;
  end_ = start + n;
}

void Buffer::Reserve(size_t n) {
  Check(n <= capacity_ - end_, "buffer reserve out of range");
  capacity_ -= n;
}

void Buffer::OverCap(size_t n) {
  Check(capacity_ + n <= region_, "buffer overcap out of range");
  capacity_ += n;
}

}  // namespace common::buf
