// The UDP sessions of the TUN stacks. A session is opened by a client's datagram and ends after
// `timeout` without traffic in either direction. With endpoint-independent NAT one session per
// client source takes replies from every remote; otherwise a session is one client and one remote,
// and replies come only from remotes the client has sent to (address and port).
// Pure over addresses and times.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>

#include "common/netip.h"

namespace listener::tun {

inline constexpr std::chrono::seconds kDefaultUDPTimeout{300};

class UdpNat {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Reply { Deliver, Filtered, Ended };

  UdpNat(bool endpoint_independent, Clock::duration timeout, size_t max_sessions = 65536)
      : independent_(endpoint_independent), timeout_(timeout), max_(max_sessions) {}

  // A datagram from `client` to `remote`: opens or refreshes its session. False when the table is
  // full of live sessions (the datagram is dropped).
  bool Outbound(const common::AddrPort& client, const common::AddrPort& remote, Clock::time_point now);
  // A reply from `remote` to `client`. Deliver refreshes the session; Filtered (a remote the client
  // has not sent to) is dropped alone; Ended means the client has no live session any more.
  Reply Inbound(const common::AddrPort& client, const common::AddrPort& remote, Clock::time_point now);
  size_t Size() const { return size_; }

 private:
  // Per client: the last traffic of each remote (one empty remote when independent).
  using Remotes = std::map<common::AddrPort, Clock::time_point>;
  bool Live(Clock::time_point seen, Clock::time_point now) const { return now - seen < timeout_; }
  void Sweep(Clock::time_point now);

  const bool independent_;
  const Clock::duration timeout_;
  const size_t max_;
  std::map<common::AddrPort, Remotes> clients_;
  size_t size_ = 0;
  Clock::time_point next_sweep_{};
};

}  // namespace listener::tun
