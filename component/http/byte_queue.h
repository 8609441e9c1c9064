// A FIFO of bytes in one growable ring: appends and takes copy once and never move the bytes held.
// Private to component/http.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace component::http {

class ByteQueue {
 public:
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  void Append(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (size_ + n > cap_) Grow(size_ + n);
    size_t tail = (head_ + size_) & (cap_ - 1);
    size_t first = std::min(n, cap_ - tail);
    std::memcpy(data_.get() + tail, p, first);
    std::memcpy(data_.get(), p + first, n - first);
    size_ += n;
  }

  // The first contiguous run of bytes held.
  std::span<const uint8_t> Front() const { return {data_.get() + head_, std::min(size_, cap_ - head_)}; }

  void Drop(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) & (cap_ - 1);
  }

  // Moves up to `out.size()` bytes into `out`.
  size_t Take(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size() && size_ > 0) {
      auto f = Front();
      size_t k = std::min(f.size(), out.size() - done);
      std::memcpy(out.data() + done, f.data(), k);
      Drop(k);
      done += k;
    }
    return done;
  }

  // Empties the queue and gives its memory back.
  void Clear() {
    data_.reset();
    cap_ = head_ = size_ = 0;
  }

 private:
  void Grow(size_t need) {
    size_t cap = std::max<size_t>(cap_ ? cap_ : 16 * 1024, 16 * 1024);
    while (cap < need) cap *= 2;
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(cap);
    size_t n = size_;
    size_t moved = 0;
    while (size_ > 0) {
      auto f = Front();
      std::memcpy(bigger.get() + moved, f.data(), f.size());
      moved += f.size();
      Drop(f.size());
    }
    data_ = std::move(bigger);
    cap_ = cap;
    head_ = 0;
    size_ = n;
  }

  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0;  // a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace component::http
