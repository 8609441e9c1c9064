// Queue: a first-in, first-out list under a read-write lock, shared by any number of tasks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace common::queue {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t reserve = 0) { items_.reserve(reserve); }

  template <typename... Ts>
  void Put(Ts&&... items) {
    if constexpr (sizeof...(items) > 0) {
      std::unique_lock lock(lock_);
      (items_.push_back(std::forward<Ts>(items)), ...);
    }
  }

  // The oldest element, removed; the empty value when there is none.
  T Pop() {
    std::unique_lock lock(lock_);
    if (items_.empty()) return T{};
    T head = std::move(items_.front());
    items_.erase(items_.begin());
    return head;
  }

  T Last() const {
    std::shared_lock lock(lock_);
    return items_.empty() ? T{} : items_.back();
  }

  std::vector<T> Copy() const {
    std::shared_lock lock(lock_);
    return items_;
  }

  int64_t Len() const {
    std::shared_lock lock(lock_);
    return static_cast<int64_t>(items_.size());
  }

 private:
  std::vector<T> items_;
  mutable std::shared_mutex lock_;
};

}  // namespace common::queue
