// The TUN listener's handler: DNS hijacking and the ping decision in front of the common inbound
// handler, which takes every other stream and datagram.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/netip.h"
#include "listener/inbound_handler/handler.h"

namespace listener::tun {

// Hijacked-DNS answers one UDP flow may have pending; later queries of the flow are dropped.
inline constexpr int kMaxPendingDnsPerFlow = 64;

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(boost::asio::any_io_executor ex, inbound_handler::ListenerHandlerPtr common,
          std::vector<common::AddrPort> dns, std::vector<common::Prefix> inet4,
          std::vector<common::Prefix> inet6, bool disable_icmp_forwarding)
      : ex_(std::move(ex)),
        common_(std::move(common)),
        dns_addr_ports(std::move(dns)),
        inet4_address(std::move(inet4)),
        inet6_address(std::move(inet6)),
        disable_icmp_forwarding(disable_icmp_forwarding) {}

  bool ShouldHijackDns(const common::AddrPort& destination) const;
  // One stream from the stack; served to its end.
  common::net::Task<common::Result<void>> NewConnection(common::Context ctx, common::net::ConnPtr conn,
                                                        inbound_handler::ConnMetadata m);
  // One datagram from the stack; `release` frees `buffer`. Must be called on the stack's loop.
  void NewPacket(common::Context ctx, std::span<uint8_t> buffer, std::function<void()> release,
                 inbound_handler::ConnMetadata m, const inbound_handler::WriterFactory& writer);
  // For an echo request: true when it is to be forwarded directly, false when the stack answers it.
  bool PrepareConnection(const std::string& network, const common::IP& source, const common::IP& destination);
  bool SkipPingForwardingByAddr(const common::IP& address) const;
  void NewError(common::Context ctx, const common::Error& err) const {
    common_->NewError(std::move(ctx), err);
  }
  const inbound_handler::ListenerHandlerPtr& Common() const { return common_; }

 private:
  common::net::Task<void> Answer(std::vector<uint8_t> query, common::net::PacketConnPtr writer,
                                 common::AddrPort from, std::string flow);

  boost::asio::any_io_executor ex_;  // the stack's loop
  inbound_handler::ListenerHandlerPtr common_;

 public:
  const std::vector<common::AddrPort> dns_addr_ports;
  const std::vector<common::Prefix> inet4_address;
  const std::vector<common::Prefix> inet6_address;
  const bool disable_icmp_forwarding;

 private:
  std::unordered_map<std::string, int> pending_;  // per flow, on the stack's loop
};

}  // namespace listener::tun
