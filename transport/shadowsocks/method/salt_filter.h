// The salts a server has accepted, so that a recorded connection replayed to it is refused. Two
// generations of bounded size: when the current one fills up it becomes the old one, so memory stays
// bounded and a salt is remembered for at least `generation` later connections.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

#include "common/error.h"

namespace transport::shadowsocks::method {

inline const common::Error ErrSaltReused = common::Error::Sentinel("shadowsocks: salt reused");

class SaltFilter {
 public:
  explicit SaltFilter(size_t generation = 1 << 15) : generation_(generation) {}

  bool Seen(std::span<const uint8_t> salt) const {
    const std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
    std::lock_guard lock(mu_);
    return current_.contains(key) || old_.contains(key);
  }

  // False when the salt was there already.
  bool Add(std::span<const uint8_t> salt) {
    std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
    std::lock_guard lock(mu_);
    if (old_.contains(key)) return false;
    if (!current_.insert(std::move(key)).second) return false;
    if (current_.size() >= generation_) {
      old_ = std::move(current_);
      current_ = {};
    }
    return true;
  }

 private:
  const size_t generation_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> current_, old_;
};

}  // namespace transport::shadowsocks::method
