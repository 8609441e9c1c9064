/*
 * Opens connections and packet sockets through an outbound chosen anew for each call. DialContext
 * and ListenPacket both turn the address into metadata, have choose pick a proxy, an interface or
 * neither, and then use the plain dialer or the proxy. Proxy results are logged and wrapped in a
 * tracker tied to the tunnel's manager; direct ones are returned as they come. The metadata object
 * is shared by all steps, so an IP resolved early is seen by the rules and the proxy.
 */
#include "tunnel/dns_dialer.h"

#include <fmt/format.h>

#include "common/net/conn_wrappers.h"
#include "component/dialer/dialer.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace tunnel {

using common::Context;
using common::Result;
using common::net::Task;

const std::string_view kDNSDialerUDPNotSupported = "proxy adapter [{}] UDP is not supported";

namespace {

constexpr std::string_view kRulesName = "RULES";

// The format string is not a compile-time constant here, so fmt::runtime is needed to pass it.
common::Error UDPNotSupported(const constant::ProxyAdapter& p) {
  return common::Error(fmt::format(fmt::runtime(kDNSDialerUDPNotSupported), p.Name()));
}

// An address that cannot be set fails here, before any lookup or dial.
Result<constant::MetadataPtr> InnerMetadata(std::string_view address) {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::Inner;
  if (auto r = m->SetRemoteAddress(address); !r) return common::Fail(r.error());
  return m;
}

}  // namespace

// The outbound chosen for one dial; none with an interface name binds the direct dial to it.
struct DNSDialer::Choice {
  // Null means a direct dial.
  constant::ProxyAdapterPtr proxy;
  constant::RulePtr rule;
  std::string interface_name;
};

DNSDialer::DNSDialer(component::resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                     std::string proxy_name, Tunnel* tunnel)
    : r_(std::move(r)),
      proxy_adapter_(std::move(proxy_adapter)),
      proxy_name_(std::move(proxy_name)),
      tunnel_(tunnel) {}

DNSDialer NewDNSDialer(component::resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                       std::string proxy_name) {
  return DNSDialer(std::move(r), std::move(proxy_adapter), std::move(proxy_name));
}

// Decided at each call, so a dialer built without a tunnel, as by NewDNSDialer, uses Default() at
// the time of the dial.
Tunnel& DNSDialer::tunnel() const { return tunnel_ ? *tunnel_ : Default(); }

// Does nothing once DstIP is valid, so callers can repeat it: a UDP dial under RULES asks twice
// and looks up once. Host is left in place.
Task<Result<void>> DNSDialer::resolveDst(Context ctx, constant::Metadata& m) const {
  if (m.DstIP.IsValid()) co_return Result<void>{};
  auto ip = co_await component::resolver::ResolveIPWithResolver(ctx, m.Host, r_);
  if (!ip) co_return common::Fail(ip.error());
  m.DstIP = *ip;
  co_return Result<void>{};
}

// The first match wins: a fixed adapter, the name RULES, a known proxy name, then any other name
// as an interface. With "eth1" and no proxy called that, the direct dial is bound to eth1. An
// empty name gives a plain direct dial.
Task<Result<DNSDialer::Choice>> DNSDialer::choose(Context ctx, constant::MetadataPtr m) const {
  if (proxy_adapter_) co_return Choice{proxy_adapter_, nullptr, {}};
  if (proxy_name_ == kRulesName) {
    // The destination is resolved first, so the tunnel picks the rule with the IP already set.
    if (auto r = co_await resolveDst(ctx, *m); !r) co_return common::Fail(r.error());
    auto resolved = co_await tunnel().resolveMetadata(m);
    if (!resolved) co_return common::Fail(resolved.error());
    co_return Choice{resolved->proxy, resolved->rule, {}};
  }
  if (!proxy_name_.empty()) {
    auto proxies = tunnel().Proxies();
    // An entry holding a null proxy is treated as missing, and the name falls through to the
    // interface case.
    if (auto it = proxies->find(proxy_name_); it != proxies->end() && it->second) {
      m->SpecialProxy = proxy_name_;
      co_return Choice{it->second, nullptr, {}};
    }
    co_return Choice{nullptr, nullptr, proxy_name_};
  }
  co_return Choice{};
}

Task<Result<common::net::ConnPtr>> DNSDialer::DialContext(Context ctx, std::string network,
                                                          std::string address) const {
  auto meta = InnerMetadata(address);
  if (!meta) co_return common::Fail(meta.error());
  constant::MetadataPtr m = *meta;
  // A substring test, so "tcp4" and "tcp6" count as TCP too; whatever lacks "tcp" takes the UDP
  // path.
  const bool tcp = network.find("tcp") != std::string::npos;
  if (!tcp) {
    m->NetWork = constant::NetWork::UDP;
    // UDP needs a numeric destination on both the direct and the proxy path. TCP keeps the host
    // name, which the dialer or the proxy can resolve.
    if (auto r = co_await resolveDst(ctx, *m); !r) co_return common::Fail(r.error());
  }
  auto choice = co_await choose(ctx, m);
  if (!choice) co_return common::Fail(choice.error());
  component::dialer::Options options;
  if (!choice->interface_name.empty())
    options.push_back(component::dialer::WithInterface(choice->interface_name));

  if (!tcp) {
    if (!choice->proxy) {
      common::AddrPort dst(m->DstIP.Unmap(), m->DstPort);
      std::string address = dst.String();
      co_return co_await component::dialer::DialContext(ctx, network, std::move(address), std::move(options));
    }
    const constant::ProxyAdapter& proxy = *choice->proxy;
    if (!proxy.SupportUDP()) co_return common::Fail(UDPNotSupported(proxy));
    auto pc = co_await choice->proxy->ListenPacketContext(ctx, m);
    if (!pc) {
      Tunnel::logMetadataErr(*m, choice->rule, proxy, pc.error());
      co_return common::Fail(pc.error());
    }
    tunnel().logMetadata(*m, choice->rule, **pc);
    auto tracker = statistic::NewUDPTracker(*pc, &tunnel().Manager(), m, choice->rule, 0, 0, false);
    // Depends on DstIP, which was resolved at the top for UDP. Binding to this one remote lets the
    // packet connection be returned as an ordinary connection.
    auto remote = m->UDPAddr();
    co_return common::net::NewBindPacketConn(tracker, common::net::Addr::Udp(*remote));
  }

  if (!choice->proxy) {
    // The address may still hold a host name, so the dialer is given this resolver if there is
    // one.
    if (r_) options.push_back(component::dialer::WithResolver(r_));
    co_return co_await component::dialer::DialContext(ctx, network, address, std::move(options));
  }
  const constant::ProxyAdapter& proxy = *choice->proxy;
  // A layer 3 outbound needs an IP to send to. Host is cleared only after the lookup that reads
  // it, leaving the IP as the sole destination.
  if (proxy.IsL3Protocol(*m)) {
    if (auto r = co_await resolveDst(ctx, *m); !r) co_return common::Fail(r.error());
    m->Host.clear();
  }
  auto conn = co_await choice->proxy->DialContext(ctx, m);
  if (!conn) {
    Tunnel::logMetadataErr(*m, choice->rule, proxy, conn.error());
    co_return common::Fail(conn.error());
  }
  tunnel().logMetadata(*m, choice->rule, **conn);
  // The caller gets the tracker in place of the raw connection, so its traffic passes through it.
  co_return common::net::ConnPtr(
      statistic::NewTCPTracker(*conn, &tunnel().Manager(), m, choice->rule, 0, 0, false));
}

Task<Result<common::net::PacketConnPtr>> DNSDialer::ListenPacket(Context ctx, std::string network,
                                                                 std::string address) const {
  auto meta = InnerMetadata(address);
  if (!meta) co_return common::Fail(meta.error());
  constant::MetadataPtr m = *meta;
  m->NetWork = constant::NetWork::UDP;
  // Done before choose, because both the direct and the proxy branch below use the IP.
  if (auto r = co_await resolveDst(ctx, *m); !r) co_return common::Fail(r.error());
  auto choice = co_await choose(ctx, m);
  if (!choice) co_return common::Fail(choice.error());
  if (!choice->proxy) {
    component::dialer::Options options;
    if (!choice->interface_name.empty())
      options.push_back(component::dialer::WithInterface(choice->interface_name));
    common::AddrPort remote(m->DstIP.Unmap(), m->DstPort);
    co_return co_await component::dialer::ListenPacket(ctx, network, "", remote, std::move(options));
  }
  const constant::ProxyAdapter& proxy = *choice->proxy;
  // Checked before the proxy is asked for a socket, so an outbound without UDP fails with a clear
  // error.
  if (!proxy.SupportUDP()) co_return common::Fail(UDPNotSupported(proxy));
  auto pc = co_await choice->proxy->ListenPacketContext(ctx, m);
  if (!pc) {
    Tunnel::logMetadataErr(*m, choice->rule, proxy, pc.error());
    co_return common::Fail(pc.error());
  }
  tunnel().logMetadata(*m, choice->rule, **pc);
  // The tracker is returned without being bound to a remote, unlike the UDP result of DialContext.
  co_return common::net::PacketConnPtr(
      statistic::NewUDPTracker(*pc, &tunnel().Manager(), m, choice->rule, 0, 0, false));
}

}  // namespace tunnel
