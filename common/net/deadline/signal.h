// Internal to the deadline wrappers and the pipe: the deadline signal and the one-slot result queue,
// both of which wake parked tasks (Parker) when they change.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/net/conn.h"
#include "common/sync/parker.h"

namespace common::net::deadline {

using ParkerPtr = std::shared_ptr<sync::Parker>;

// Parked tasks to wake on a change; guarded by the owner's mutex.
class WaiterSet {
 public:
  void Add(const ParkerPtr& p) { list_.push_back(p); }
  void Remove(const ParkerPtr& p) { std::erase(list_, p); }
  void NotifyAll() {
    for (const ParkerPtr& p : list_) p->Notify();
  }

 private:
  std::vector<ParkerPtr> list_;
};

// State under one mutex whose changes wake the tasks parked on it.
class Watched {
 public:
  void Add(const ParkerPtr& p) {
    std::lock_guard l(mu_);
    waiters_.Add(p);
  }
  void Remove(const ParkerPtr& p) {
    std::lock_guard l(mu_);
    waiters_.Remove(p);
  }

 protected:
  std::mutex mu_;
  WaiterSet waiters_;
};

// A one-shot signal set when its deadline passes. The deadline is observed lazily: Check marks the
// signal set once the armed time has passed, and waiters sleep until that time, so no timer runs
// for a signal nobody waits on. A set signal is never unset.
class DeadlineSignal : public Watched {
 public:
  // True when set. Otherwise `at` receives the armed time ({} when none).
  bool Check(Deadline* at = nullptr) {
    std::lock_guard l(mu_);
    if (!set_ && at_ != Deadline{} && std::chrono::steady_clock::now() >= at_) set_ = true;
    if (at) *at = at_;
    return set_;
  }
  void Fire() {
    std::lock_guard l(mu_);
    set_ = true;
    waiters_.NotifyAll();
  }
  // Re-arms an unset signal; its waiters wake and sleep again until the new time.
  void Arm(Deadline t) {
    std::lock_guard l(mu_);
    at_ = t;
    waiters_.NotifyAll();
  }

 private:
  bool set_ = false;
  Deadline at_{};
};

// A queue of capacity one.
template <typename Item>
class Slot : public Watched {
 public:
  std::optional<Item> TryTake() {
    std::lock_guard l(mu_);
    std::optional<Item> out = std::move(item_);
    item_.reset();
    return out;
  }
  // The slot is free by protocol: its item was taken before.
  void Put(Item item) {
    std::lock_guard l(mu_);
    item_.emplace(std::move(item));
    waiters_.NotifyAll();
  }

 private:
  std::optional<Item> item_;
};

}  // namespace common::net::deadline
