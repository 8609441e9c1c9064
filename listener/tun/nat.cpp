/*
 * Rewrites TCP packets in place so that a client's flow reaches the local listener from a port of
 * its own, and replies go back under the address the client dialled. Rewrite parses the packet,
 * finds or opens the flow's entry and writes new addresses and checksums; Lookup later turns an
 * accepted peer's port back into its flow. by_port_ serves replies and by_flow_ client packets,
 * and an entry must enter and leave both together. Done only stamps an entry; Sweep removes it,
 * and runs only from Allocate, when a new flow needs a port.
 */
#include "listener/tun/nat.h"

#include <array>
#include <cstring>
#include <optional>

#include "lib/netstack/packet.h"

namespace listener::tun {

namespace {
constexpr uint16_t kFirstPort = 10000;
constexpr auto kGrace = std::chrono::seconds(30);
constexpr auto kIdle = std::chrono::hours(2);

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct Head {
  common::AddrPort src, dst;
  size_t ip_len = 0;
  uint8_t flags = 0;
};

// The addresses, ports and flags of an IPv4 or IPv6 TCP packet (no IPv6 extension headers).
std::optional<Head> ReadHead(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return std::nullopt;
  Head h;
  common::IP src, dst;
  if ((pkt[0] >> 4) == 4) {
    // The low nibble counts 32-bit words: 5 gives 20 bytes, the minimum, and 15 gives 60. The size
    // check below adds 20 for the TCP header, so its fixed fields can be read afterwards.
    h.ip_len = (pkt[0] & 0xf) * 4u;
    if (h.ip_len < 20 || pkt.size() < h.ip_len + 20 || pkt[9] != lib::netstack::kProtoTCP)
      return std::nullopt;
    // The mask covers the more-fragments bit and the offset but not don't-fragment, so 0x4000
    // passes and 0x2000 does not.
    if ((Get16(&pkt[6]) & 0x3fff) != 0) return std::nullopt;  // a fragment
    src = common::IP::V4({pkt[12], pkt[13], pkt[14], pkt[15]});
    dst = common::IP::V4({pkt[16], pkt[17], pkt[18], pkt[19]});
  } else if ((pkt[0] >> 4) == 6) {
    h.ip_len = 40;
    if (pkt.size() < 60 || pkt[6] != lib::netstack::kProtoTCP) return std::nullopt;
    std::array<uint8_t, 16> a, b;
    std::memcpy(a.data(), &pkt[8], 16);
    std::memcpy(b.data(), &pkt[24], 16);
    src = common::IP::V6(a);
    dst = common::IP::V6(b);
  } else {
    return std::nullopt;
  }
  auto tcp = pkt.subspan(h.ip_len);
  // The TCP data offset counts words too; a header below 20 bytes or reaching past the packet is
  // refused.
  if ((tcp[12] >> 4) * 4u < 20 || (tcp[12] >> 4) * 4u > tcp.size()) return std::nullopt;
  h.src = common::AddrPort(src, Get16(&tcp[0]));
  h.dst = common::AddrPort(dst, Get16(&tcp[2]));
  h.flags = tcp[13];
  return h;
}

// Writes the addresses and ports and recomputes the IP (v4) and TCP checksums; with `partial` the
// TCP field gets only the pseudo-header sum, for a packet whose checksum the kernel completes.
void Write(std::span<uint8_t> pkt, size_t ip_len, const common::AddrPort& src, const common::AddrPort& dst,
           bool partial) {
  const bool v4 = src.Addr().Is4();
  std::memcpy(&pkt[v4 ? 12 : 8], src.Addr().Bytes().data(), v4 ? 4 : 16);
  std::memcpy(&pkt[v4 ? 16 : 24], dst.Addr().Bytes().data(), v4 ? 4 : 16);
  if (v4) {
    // The field must be zero while the header is summed, or the old checksum would count towards
    // the new one.
    pkt[10] = pkt[11] = 0;
    Put16(&pkt[10], lib::netstack::FoldChecksum(lib::netstack::SumBytes(pkt.first(ip_len))));
  }
  auto tcp = pkt.subspan(ip_len);
  Put16(&tcp[0], src.Port());
  Put16(&tcp[2], dst.Port());
  tcp[16] = tcp[17] = 0;
  uint32_t sum = lib::netstack::PseudoHeaderSum(src.Addr(), dst.Addr(), lib::netstack::kProtoTCP, tcp.size());
  if (partial) {
    // FoldChecksum returns the complemented sum, so this complement undoes it and leaves the plain
    // sum for the kernel to continue from.
    Put16(&tcp[16], static_cast<uint16_t>(~lib::netstack::FoldChecksum(sum)));
  } else {
    Put16(&tcp[16], lib::netstack::FoldChecksum(lib::netstack::SumBytes(tcp, sum)));
  }
}
}  // namespace

bool TcpNat::Rewrite(std::span<uint8_t> packet, Clock::time_point now, bool partial) {
  auto p = ReadHead(packet);
  // Write replaces addresses with others of the same width, so a packet of the other family cannot
  // be turned towards the listener.
  if (!p || p->src.Addr().Is4() != listen_.Addr().Is4()) return false;
  const common::AddrPort& src = p->src;
  const common::AddrPort& dst = p->dst;
  // A packet from the listener is a reply: its destination port names the flow, and the client
  // must see the target as the sender.
  if (src == listen_) {
    auto it = by_port_.find(dst.Port());
    if (it == by_port_.end() || dst.Addr() != source_) return false;
    it->second.seen = now;
    Write(packet, p->ip_len, it->second.flow.target, it->second.flow.client, partial);
    return true;
  }
  // Both ends form the key, so one client port talking to two targets gets two entries.
  auto key = std::make_pair(src.String(), dst.String());
  auto f = by_flow_.find(key);
  uint16_t port;
  if (f != by_flow_.end()) {
    port = f->second;
  } else {
    // Only a connection's first segment opens an entry.
    if ((p->flags & (lib::netstack::kTcpSyn | lib::netstack::kTcpAck)) != lib::netstack::kTcpSyn)
      return false;
    auto a = Allocate(now);
    if (!a) return false;
    port = *a;
    // Both maps learn the flow here; a repeated SYN then finds it in by_flow_ and keeps its port.
    by_port_[port] = Entry{{src, dst}, now, std::nullopt};
    by_flow_[key] = port;
  }
  by_port_[port].seen = now;
  Write(packet, p->ip_len, common::AddrPort(source_, port), listen_, partial);
  return true;
}

std::optional<TcpNat::Flow> TcpNat::Lookup(const common::AddrPort& peer) const {
  if (peer.Addr() != source_) return std::nullopt;
  auto it = by_port_.find(peer.Port());
  if (it == by_port_.end()) return std::nullopt;
  return it->second.flow;
}

void TcpNat::Done(const common::AddrPort& peer, Clock::time_point now) {
  auto it = by_port_.find(peer.Port());
  if (it != by_port_.end() && peer.Addr() == source_) it->second.done = now;
}

void TcpNat::Sweep(Clock::time_point now) {
  for (auto it = by_port_.begin(); it != by_port_.end();) {
    const Entry& e = it->second;
    if ((e.done && now - *e.done > kGrace) || now - e.seen > kIdle) {
      // The key is built from the entry, so this must come before the entry itself is erased.
      by_flow_.erase({e.flow.client.String(), e.flow.target.String()});
      it = by_port_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<uint16_t> TcpNat::Allocate(Clock::time_point now) {
  // Ports 10000 to 65535 make 55536 candidates, so from 27768 entries on, a new flow sweeps first.
  constexpr size_t kPorts = 65536 - kFirstPort;
  if (by_port_.size() >= kPorts / 2) Sweep(now);
  for (size_t tries = 0; tries < kPorts; ++tries) {
    // next_ runs on between calls, which delays reuse of a freed port: 0 gives 10000, 55535 gives
    // 65535, and 55536 wraps to 10000.
    uint16_t port = static_cast<uint16_t>(kFirstPort + (next_++ % kPorts));
    if (port == listen_.Port()) continue;
    if (!by_port_.contains(port)) return port;
  }
  // No candidate was free. The current packet is still dropped, but ports freed here can serve a
  // repeated SYN.
  Sweep(now);
  return std::nullopt;
}

}  // namespace listener::tun
