/*
 * Keeps UDP sessions as last-traffic times, keyed by client and then by remote, with size_
 * counting the inner entries across clients. Outbound adds or refreshes entries, Inbound refreshes
 * or expires them for one client, and Sweep clears idle ones from the whole table. Each removal
 * must lower size_ as well, because the max_ check relies on it.
 */
#include "listener/tun/udp_nat.h"

namespace listener::tun {

bool UdpNat::Outbound(const common::AddrPort& client, const common::AddrPort& remote, Clock::time_point now) {
  const common::AddrPort key = independent_ ? common::AddrPort() : remote;
  if (auto c = clients_.find(client); c != clients_.end()) {
    if (auto r = c->second.find(key); r != c->second.end()) {
      r->second = now;
      return true;
    }
  }
  // A sweep scans the whole table, so a new session triggers one only after timeout_ has passed or
  // when the table is full.
  if (now >= next_sweep_ || size_ >= max_) Sweep(now);
  if (size_ >= max_) return false;
  clients_[client].emplace(key, now);
  ++size_;
  return true;
}

UdpNat::Reply UdpNat::Inbound(const common::AddrPort& client, const common::AddrPort& remote,
                              Clock::time_point now) {
  auto c = clients_.find(client);
  if (c == clients_.end()) return Reply::Ended;
  Remotes& remotes = c->second;
  if (auto r = remotes.find(independent_ ? common::AddrPort() : remote); r != remotes.end()) {
    if (Live(r->second, now)) {
      r->second = now;
      return Reply::Deliver;
    }
  }
  size_ -= std::erase_if(remotes, [&](const auto& e) { return !Live(e.second, now); });
  if (remotes.empty()) {
    clients_.erase(c);
    return Reply::Ended;
  }
  return Reply::Filtered;
}

void UdpNat::Sweep(Clock::time_point now) {
  for (auto c = clients_.begin(); c != clients_.end();) {
    size_ -= std::erase_if(c->second, [&](const auto& e) { return !Live(e.second, now); });
    c = c->second.empty() ? clients_.erase(c) : std::next(c);
  }
  next_sweep_ = now + timeout_;
}

}  // namespace listener::tun
