/*
 * Decides for each stream, datagram and ping from the TUN stack whether it is handled here or
 * passed on. DNS traffic to a hijacked address is answered by the engine's own resolver, and the
 * rest goes to the common inbound handler. Datagram answers run as separate tasks on the stack's
 * loop, counted per flow in `pending_`, which has no lock because only that loop touches it.
 */
#include "listener/tun/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "component/resolver/relay.h"
#include "component/resolver/resolver.h"
#include "log/log.h"

namespace listener::tun {

namespace asio = boost::asio;
using common::net::Task;

namespace {
constexpr std::chrono::seconds kDnsReadTimeout{10};
constexpr std::chrono::seconds kDnsAnswerTimeout{5};
}  // namespace

bool Handler::ShouldHijackDns(const common::AddrPort& destination) const {
  for (const auto& d : dns_addr_ports) {
    if (d.Addr() == destination.Addr() && d.Port() == destination.Port()) return true;
    // An unspecified entry stands for every destination on its own port.
    if (d.Addr().IsUnspecified() && d.Port() == destination.Port()) return true;
  }
  return false;
}

Task<common::Result<void>> Handler::NewConnection(common::Context ctx, common::net::ConnPtr conn,
                                                  inbound_handler::ConnMetadata m) {
  if (m.Destination.IsIP() && ShouldHijackDns(m.Destination.ToAddrPort())) {
    logging::Debugln("[DNS] hijack tcp:{}", m.Destination.String());
    co_return co_await component::resolver::RelayDnsConn(std::move(ctx), std::move(conn), kDnsReadTimeout);
  }
  co_return co_await common_->NewConnection(std::move(ctx), std::move(conn), std::move(m));
}

void Handler::NewPacket(common::Context ctx, std::span<uint8_t> buffer, std::function<void()> release,
                        inbound_handler::ConnMetadata m, const inbound_handler::WriterFactory& writer) {
  if (!m.Destination.IsIP() || !ShouldHijackDns(m.Destination.ToAddrPort())) {
    common_->NewPacket(std::move(ctx), buffer, std::move(release), std::move(m), writer);
    return;
  }
  logging::Debugln("[DNS] hijack udp:{} from {}", m.Destination.String(), m.Source.String());
  // The key is the source alone, so queries from one client socket to several servers share a
  // single limit.
  std::string flow = m.Source.String();
  int& pending = pending_[flow];
  // With 64 answers pending the next query is dropped. The buffer must still be released on this
  // path.
  if (pending >= kMaxPendingDnsPerFlow) {
    release();
    return;
  }
  ++pending;
  // Copied before `release`, since the answer is produced long after the stack has its buffer
  // back.
  std::vector<uint8_t> query(buffer.begin(), buffer.end());
  release();
  auto w = writer();
  auto self = shared_from_this();
  asio::co_spawn(ex_, Answer(std::move(query), std::move(w), m.Destination.ToAddrPort(), flow),
                 [self, flow](std::exception_ptr) {
                   // Runs however the answer ended, even by an exception, so the count cannot stay
                   // too high. The entry goes at zero, or the map would keep one for every source
                   // ever seen.
                   if (auto it = self->pending_.find(flow); it != self->pending_.end() && --it->second <= 0) {
                     self->pending_.erase(it);
                   }
                 });
}

Task<void> Handler::Answer(std::vector<uint8_t> query, common::net::PacketConnPtr writer,
                           common::AddrPort from, std::string) {
  // Keeps the handler alive while the resolver is awaited, even if the listener drops it
  // meanwhile.
  auto self = shared_from_this();
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), kDnsAnswerTimeout);
  std::vector<uint8_t> target(component::resolver::DnsPacketSizeLimit);
  auto packed = co_await component::resolver::RelayDnsPacket(ctx, query, target);
  cancel();
  // A failed or timed-out lookup sends nothing, and the client is left to retry.
  if (!packed || !writer) co_return;
  auto wire = packed->Wire();
  // The reply names the address the client had asked as its sender, as a client usually ignores
  // answers from elsewhere.
  auto to = common::net::Socksaddr::From(from);
  (void)co_await writer->WriteTo(wire, to);
}

// Addresses in the TUN's own prefixes and fake IPs have no real host behind them to ping, so the
// stack answers for them.
bool Handler::SkipPingForwardingByAddr(const common::IP& address) const {
  for (const auto& p : inet4_address) {
    if (p.Contains(address)) return true;
  }
  for (const auto& p : inet6_address) {
    if (p.Contains(address)) return true;
  }
  return component::resolver::IsFakeIP(address);
}

bool Handler::PrepareConnection(const std::string& network, const common::IP& source,
                                const common::IP& destination) {
  if (network != "icmp") return false;
  if (disable_icmp_forwarding || SkipPingForwardingByAddr(destination)) {
    logging::Infoln("[ICMP] {} {} --> {} using fake ping echo", network, source.String(),
                    destination.String());
    return false;
  }
  logging::Infoln("[ICMP] {} {} --> {} using DIRECT", network, source.String(), destination.String());
  return true;
}

}  // namespace listener::tun
