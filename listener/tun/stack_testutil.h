// A TUN stack over one end of a datagram socket pair, with the real dispatcher behind it dialling
// direct: the test plays the TUN's system side with raw packets on the other end.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "lib/netstack/packet.h"
#include "listener/serve/server_testutil.h"
#include "listener/tun/device.h"
#include "listener/tun/handler.h"
#include "listener/tun/stack.h"

namespace listener::tun::testutil {

class StackOverPair {
 public:
  // With `vnet_hdr` every packet both ways has a virtio-net header first.
  explicit StackOverPair(StackOptions so, bool vnet_hdr = false, std::string_view kind = "userspace")
      : ex_(common::CurrentLoop().get_executor()), vnet_(vnet_hdr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    // Room for a few super-segments in flight.
    int size = 4 << 20;
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    device_ = Device::FromDescriptor(fds[0], vnet_hdr);
    side_ = fds[1];
    Options o;
    o.Inet4Address = {*common::Prefix::Parse("198.18.0.1/30")};
    o.MTU = 1500;
    inbound_handler::ListenerConfig lc;
    lc.Tunnel = &listener::testutil::DirectTunnel();
    lc.Type = constant::Type::Tun;
    auto common_handler = inbound_handler::NewListenerHandler(std::move(lc));
    EXPECT_TRUE(common_handler);
    auto handler = std::make_shared<Handler>(ex_, *common_handler, std::vector<common::AddrPort>{},
                                             o.Inet4Address, std::vector<common::Prefix>{}, false);
    auto stack = Stack::New(kind, ex_, *device_, o, std::move(so), std::move(handler));
    EXPECT_TRUE(stack);
    stack_ = std::move(*stack);
    auto started = listener::testutil::RunTask(
        [this]() -> common::net::Task<common::Result<void>> { co_return stack_->Start(); }());
    EXPECT_TRUE(started);
  }
  ~StackOverPair() {
    (void)stack_->Close();
    ::close(side_);
  }

  // One packet into the TUN, as it stands (its virtio-net header included on a vnet device).
  void SendRaw(std::span<const uint8_t> pkt) {
    ASSERT_EQ(::send(side_, pkt.data(), pkt.size(), 0), static_cast<ssize_t>(pkt.size()));
  }
  // The next packet out of the TUN, as it stands; empty when none comes in 10 s.
  std::vector<uint8_t> NextRaw() {
    pollfd p{side_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {};
    std::vector<uint8_t> b(70000);
    ssize_t n = ::recv(side_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }

  // A datagram from `client` into the TUN.
  void Send(const common::AddrPort& client, const common::AddrPort& to, const std::string& data) {
    auto pkt = lib::netstack::BuildUdp(client.Addr(), to.Addr(), {client.Port(), to.Port()},
                                       std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (vnet_) pkt.insert(pkt.begin(), lib::netstack::kVnetHdrLen, 0);
    SendRaw(pkt);
  }
  // The next UDP datagram the stack writes to `client`: its source, a space and its payload.
  std::string Next(const common::AddrPort& client) {
    for (;;) {
      auto b = NextRaw();
      if (b.empty()) return {};
      std::span<const uint8_t> ip(b);
      if (vnet_) ip = ip.subspan(lib::netstack::kVnetHdrLen);
      auto pkt = lib::netstack::Parse(ip);
      if (!pkt || !pkt->udp || pkt->dst != client.Addr() || pkt->udp->dst_port != client.Port()) continue;
      return common::AddrPort(pkt->src, pkt->udp->src_port).String() + " " +
             std::string(pkt->payload.begin(), pkt->payload.end());
    }
  }

 private:
  boost::asio::any_io_executor ex_;
  bool vnet_ = false;
  std::unique_ptr<Device> device_;
  int side_ = -1;
  std::unique_ptr<Stack> stack_;
};

}  // namespace listener::tun::testutil
