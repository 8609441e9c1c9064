// The NAT table of the system stack: every TCP flow from the device is rewritten to come from a
// port of its own on the device's peer address and go to the local listener, and its replies back.
// Pure over packet bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>

#include "common/netip.h"

namespace listener::tun {

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;
  // `listen` is the local listener's address; `source` the address flows are rewritten to come from.
  TcpNat(common::AddrPort listen, common::IP source)
      : listen_(std::move(listen)), source_(std::move(source)) {}

  struct Flow {
    common::AddrPort client;
    common::AddrPort target;
  };
  // Rewrites one TCP packet of the family in place (addresses, ports, checksums): a client packet
  // towards the listener, a listener reply back to the client. False when it is neither (dropped).
  // With `partial` the TCP checksum is left for the kernel to complete (offloaded packets).
  bool Rewrite(std::span<uint8_t> packet, Clock::time_point now, bool partial = false);
  // The flow behind a connection the listener accepted from `peer`.
  std::optional<Flow> Lookup(const common::AddrPort& peer) const;
  // The flow's connection ended; its entry goes after a grace time for the last packets.
  void Done(const common::AddrPort& peer, Clock::time_point now);
  size_t Size() const { return by_port_.size(); }

 private:
  struct Entry {
    Flow flow;
    Clock::time_point seen;
    std::optional<Clock::time_point> done;
  };
  std::optional<uint16_t> Allocate(Clock::time_point now);
  void Sweep(Clock::time_point now);

  common::AddrPort listen_;
  common::IP source_;
  std::unordered_map<uint16_t, Entry> by_port_;
  std::map<std::pair<std::string, std::string>, uint16_t> by_flow_;
  size_t next_ = 0;
};

}  // namespace listener::tun
