// The user-space stack on a device with virtio-net headers and segmentation offload: raw packets
// over a socket pair, the dispatcher dialling a TCP server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/netstack/packet.h"
#include "listener/tun/stack_testutil.h"

namespace listener::tun {
namespace {

namespace ns = lib::netstack;
using testutil::StackOverPair;

// A blocking TCP server on 127.0.0.1 that takes one connection.
class Server {
 public:
  Server() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Server() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  bool Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Exactly `n` bytes, or what came before the stream stalled for 10 s or ended.
  std::vector<uint8_t> Read(size_t n) {
    std::vector<uint8_t> out;
    uint8_t b[65536];
    while (out.size() < n) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      ssize_t got = ::recv(conn_, b, std::min(sizeof b, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), b, b + got);
    }
    return out;
  }
  void Write(const std::vector<uint8_t>& data) {
    ASSERT_EQ(::send(conn_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  }

 private:
  int fd_;
  int conn_ = -1;
  uint16_t port_ = 0;
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
  return v;
}

// A TCP packet out of the TUN: its virtio-net header, and the packet with its checksum completed as
// the device completes it.
struct Out {
  ns::VnetHeader vnet;
  std::vector<uint8_t> ip;
  ns::Packet pkt;
};

// The next TCP packet to `client`; none when the stack sends nothing in 10 s or the packet does not
// decode once its checksum is completed.
std::optional<Out> NextTcp(StackOverPair& s, const common::AddrPort& client) {
  for (;;) {
    auto raw = s.NextRaw();
    if (raw.size() < ns::kVnetHdrLen) return std::nullopt;
    Out o;
    o.vnet = ns::ReadVnetHeader(raw.data());
    o.ip.assign(raw.begin() + ns::kVnetHdrLen, raw.end());
    if (o.vnet.flags & ns::kVnetNeedsCsum) {
      const size_t field = size_t{o.vnet.csum_start} + o.vnet.csum_offset;
      if (field + 2 > o.ip.size()) return std::nullopt;
      const uint16_t sum = ns::FoldChecksum(ns::SumBytes(std::span(o.ip).subspan(o.vnet.csum_start)));
      o.ip[field] = static_cast<uint8_t>(sum >> 8);
      o.ip[field + 1] = static_cast<uint8_t>(sum);
    }
    auto p = ns::Parse(o.ip);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return std::nullopt;
    }
    if (!p->tcp || p->dst != client.Addr() || p->tcp->dst_port != client.Port()) continue;
    o.pkt = *p;
    return o;
  }
}

// A packet from the client with a header that asks nothing of the stack.
std::vector<uint8_t> Plain(const common::AddrPort& from, const common::AddrPort& to, const ns::TcpHeader& h) {
  auto pkt = ns::BuildTcp(from.Addr(), to.Addr(), h, {});
  pkt.insert(pkt.begin(), ns::kVnetHdrLen, 0);
  return pkt;
}

TEST(TunOffload, SuperSegmentsArriveWholeAndLargeSendsLeaveForTheDeviceToCut) {
  StackOptions so;
  so.gso_max_size = 65536;
  StackOverPair s(so, true);
  Server server;
  const auto client = *common::AddrPort::Parse("198.18.0.1:40100");
  const common::AddrPort target(*common::IP::Parse("127.0.0.1"), server.Port());
  constexpr uint16_t kMss = 1460;

  ns::TcpHeader syn{client.Port(), target.Port(), 1000, 0, ns::kTcpSyn, 65535, {}};
  syn.options.mss = kMss;
  syn.options.window_scale = 7;
  s.SendRaw(Plain(client, target, syn));
  auto synack = NextTcp(s, client);
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->pkt.tcp->flags, ns::kTcpSyn | ns::kTcpAck);
  const uint32_t their = synack->pkt.tcp->seq + 1;
  s.SendRaw(Plain(client, target, {client.Port(), target.Port(), 1001, their, ns::kTcpAck, 65535, {}}));
  ASSERT_TRUE(server.Accept());

  // 40,000 bytes in one packet whose checksum the kernel left to the device, as TSO hands them over.
  const auto up = Pattern(40000, 1);
  std::vector<uint8_t> super;
  ns::TcpHeader data{client.Port(), target.Port(), 1001, their, ns::kTcpAck | ns::kTcpPsh, 65535, {}};
  const size_t at = ns::BuildTcpHead(super, ns::kVnetHdrLen, client.Addr(), target.Addr(), data, up.size());
  std::memcpy(super.data() + at, up.data(), up.size());
  ns::SealTcp(std::span(super).subspan(ns::kVnetHdrLen), client.Addr(), target.Addr(), true);
  ns::WriteVnetHeader(super.data(), {ns::kVnetNeedsCsum, ns::kGsoTcpV4, 40, kMss, 20, 16});
  s.SendRaw(super);
  EXPECT_EQ(server.Read(up.size()), up);
  const uint32_t acked = 1001 + static_cast<uint32_t>(up.size());
  for (;;) {
    auto ack = NextTcp(s, client);
    ASSERT_TRUE(ack) << "the run is never acknowledged";
    if (ack->pkt.tcp->ack == acked) break;
  }

  // The answer leaves in packets of many segments for the device to cut, acknowledged as they come.
  const auto down = Pattern(300000, 2);
  server.Write(down);
  std::vector<uint8_t> got;
  uint32_t next = their;
  size_t runs = 0;
  while (got.size() < down.size()) {
    auto o = NextTcp(s, client);
    ASSERT_TRUE(o) << "stalled after " << got.size() << " bytes";
    const auto& p = o->pkt;
    if (p.payload.empty()) continue;
    EXPECT_TRUE(o->vnet.flags & ns::kVnetNeedsCsum);
    EXPECT_EQ(o->vnet.csum_start, 20);
    EXPECT_EQ(o->vnet.csum_offset, 16);
    if (p.payload.size() > kMss) {
      ++runs;
      EXPECT_EQ(o->vnet.gso_type, ns::kGsoTcpV4);
      EXPECT_EQ(o->vnet.gso_size, kMss);
      EXPECT_EQ(o->vnet.hdr_len, o->ip.size() - p.payload.size());  // IP and TCP headers
      EXPECT_LE(o->ip.size(), 65536u);
    } else {
      EXPECT_EQ(o->vnet.gso_type, ns::kGsoNone);
    }
    if (p.tcp->seq == next) {
      got.insert(got.end(), p.payload.begin(), p.payload.end());
      next += static_cast<uint32_t>(p.payload.size());
    }
    s.SendRaw(Plain(client, target, {client.Port(), target.Port(), acked, next, ns::kTcpAck, 65535, {}}));
  }
  EXPECT_EQ(got, down);
  EXPECT_GT(runs, 0u);
}

}  // namespace
}  // namespace listener::tun
