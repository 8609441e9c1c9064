#include "listener/tun/nat.h"

#include <cstring>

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

// Writes the addresses and ports and recomputes the IP (v4) and TCP checksums.
void Write(std::span<uint8_t> pkt, size_t ip_len, const common::AddrPort& src, const common::AddrPort& dst) {
  const bool v4 = src.Addr().Is4();
  std::memcpy(&pkt[v4 ? 12 : 8], src.Addr().Bytes().data(), v4 ? 4 : 16);
  std::memcpy(&pkt[v4 ? 16 : 24], dst.Addr().Bytes().data(), v4 ? 4 : 16);
  if (v4) {
    pkt[10] = pkt[11] = 0;
    Put16(&pkt[10], lib::netstack::FoldChecksum(lib::netstack::SumBytes(pkt.first(ip_len))));
  }
  auto tcp = pkt.subspan(ip_len);
  Put16(&tcp[0], src.Port());
  Put16(&tcp[2], dst.Port());
  tcp[16] = tcp[17] = 0;
  uint32_t sum = lib::netstack::PseudoHeaderSum(src.Addr(), dst.Addr(), lib::netstack::kProtoTCP, tcp.size());
  Put16(&tcp[16], lib::netstack::FoldChecksum(lib::netstack::SumBytes(tcp, sum)));
}
}  // namespace

bool TcpNat::Rewrite(std::span<uint8_t> packet, Clock::time_point now) {
  auto p = lib::netstack::Parse(packet);
  if (!p || !p->tcp || p->src.Is4() != listen_.Addr().Is4()) return false;
  const common::AddrPort src(p->src, p->tcp->src_port), dst(p->dst, p->tcp->dst_port);
  if (src == listen_) {
    auto it = by_port_.find(dst.Port());
    if (it == by_port_.end() || dst.Addr() != source_) return false;
    it->second.seen = now;
    Write(packet, p->ip_header_len, it->second.flow.target, it->second.flow.client);
    return true;
  }
  auto key = std::make_pair(src.String(), dst.String());
  auto f = by_flow_.find(key);
  uint16_t port;
  if (f != by_flow_.end()) {
    port = f->second;
  } else {
    // Only a connection's first segment opens an entry.
    if ((p->tcp->flags & (lib::netstack::kTcpSyn | lib::netstack::kTcpAck)) != lib::netstack::kTcpSyn)
      return false;
    auto a = Allocate(now);
    if (!a) return false;
    port = *a;
    by_port_[port] = Entry{{src, dst}, now, std::nullopt};
    by_flow_[key] = port;
  }
  by_port_[port].seen = now;
  Write(packet, p->ip_header_len, common::AddrPort(source_, port), listen_);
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
      by_flow_.erase({e.flow.client.String(), e.flow.target.String()});
      it = by_port_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<uint16_t> TcpNat::Allocate(Clock::time_point now) {
  constexpr size_t kPorts = 65536 - kFirstPort;
  if (by_port_.size() >= kPorts / 2) Sweep(now);
  for (size_t tries = 0; tries < kPorts; ++tries) {
    uint16_t port = static_cast<uint16_t>(kFirstPort + (next_++ % kPorts));
    if (port == listen_.Port()) continue;
    if (!by_port_.contains(port)) return port;
  }
  Sweep(now);
  return std::nullopt;
}

}  // namespace listener::tun
