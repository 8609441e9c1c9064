// Deque: a double-ended queue on a ring buffer whose capacity is a power of two, doubled when full and
// halved when three quarters empty (never below 8). It does not lock; its owner does.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace common::queue {

inline constexpr size_t kDequeMinCapacity = 8;

template <typename T>
class Deque {
 public:
  void PushBack(T elem) {
    growIfFull();
    buf_[tail_] = std::move(elem);
    tail_ = next(tail_);
    ++count_;
  }

  // Precondition: not empty (a violation is a programming error and throws std::out_of_range).
  T PopFront() {
    if (count_ == 0) throw std::out_of_range("deque: PopFront() called on empty queue");
    T ret = std::exchange(buf_[head_], T{});
    head_ = next(head_);
    --count_;
    shrinkIfExcess();
    return ret;
  }

  T PopBack() {
    if (count_ == 0) throw std::out_of_range("deque: PopBack() called on empty queue");
    tail_ = prev(tail_);
    T ret = std::exchange(buf_[tail_], T{});
    --count_;
    shrinkIfExcess();
    return ret;
  }

  // Exchanges the elements at positions i and j counted from the front.
  void Swap(size_t i, size_t j) {
    checkRange(i);
    checkRange(j);
    if (i == j) return;
    std::swap(buf_[(head_ + i) & mask()], buf_[(head_ + j) & mask()]);
  }

  // Empties the deque; the capacity is kept.
  void Clear() {
    if (count_ == 0) return;
    for (size_t k = 0; k < count_; ++k) buf_[(head_ + k) & mask()] = T{};
    head_ = tail_ = count_ = 0;
  }

  size_t Len() const { return count_; }
  size_t Cap() const { return buf_.size(); }

 private:
  size_t mask() const { return buf_.size() - 1; }
  size_t next(size_t i) const { return (i + 1) & mask(); }
  size_t prev(size_t i) const { return (i - 1) & mask(); }

  void checkRange(size_t i) const {
    if (i >= count_) {
      throw std::out_of_range(fmt::format("deque: index out of range {} with length {}", i, count_));
    }
  }

  void growIfFull() {
    if (count_ != buf_.size()) return;
    if (buf_.empty()) {
      if (minCap_ == 0) minCap_ = kDequeMinCapacity;
      buf_.resize(minCap_);
      return;
    }
    resize(count_ * 2);
  }

  void shrinkIfExcess() {
    if (buf_.size() > minCap_ && count_ * 4 == buf_.size()) resize(buf_.size() / 2);
  }

  void resize(size_t n) {
    std::vector<T> fresh(n);
    for (size_t k = 0; k < count_; ++k) fresh[k] = std::move(buf_[(head_ + k) & mask()]);
    buf_ = std::move(fresh);
    head_ = 0;
    tail_ = count_ & mask();
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t count_ = 0;
  size_t minCap_ = 0;
};

}  // namespace common::queue
