/*
 * Counts live associations per client address under one mutex, unmapped so that IPv4-mapped and
 * plain forms match.
 */
#include "listener/socks/associations.h"

namespace listener::socks {

void Associations::Add(const common::IP& ip) {
  std::lock_guard lock(mu_);
  ++count_[ip.Unmap()];
}

void Associations::Remove(const common::IP& ip) {
  std::lock_guard lock(mu_);
  auto it = count_.find(ip.Unmap());
  // Two Adds need two Removes before the address goes.
  if (it != count_.end() && --it->second == 0) count_.erase(it);
}

bool Associations::Contains(const common::IP& ip) const {
  std::lock_guard lock(mu_);
  return count_.count(ip.Unmap()) != 0;
}

}  // namespace listener::socks
