/*
 * Ties each name-server scheme and network to the function that makes its client. Small adapters
 * give the differing client constructors the one signature the table stores. Lookups scan the
 * table in order and return pointers into it, which stay valid for the whole run because the table
 * is a namespace-scope constant.
 */
#include "dns/upstream_kind.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include "dns/dhcp.h"
#include "dns/doh.h"
#include "dns/dot.h"
#include "dns/system.h"

namespace dns {

namespace {

using component::resolver::ResolverPtr;

dnsClientPtr Plain(const NameServer& s, const ResolverPtr& r) {
  return newClient(s.Addr, r, s.Net, s.Params, s.ProxyAdapter, s.ProxyName);
}
dnsClientPtr DoT(const NameServer& s, const ResolverPtr& r) {
  return newDoTClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
}
dnsClientPtr DoH(const NameServer& s, const ResolverPtr& r) {
  return newDoHClient(s.Addr, r, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
}
// Only the interface name is used; resolver, parameters and proxy settings are not passed on.
dnsClientPtr Dhcp(const NameServer& s, const ResolverPtr&) { return std::make_shared<dhcpClient>(s.Addr); }
dnsClientPtr System(const NameServer&, const ResolverPtr&) { return std::make_shared<systemClient>(); }
dnsClientPtr Rcode(const NameServer& s, const ResolverPtr&) { return newRCodeClient(s.Addr); }

using A = UpstreamAddress;

// Order matters for lookups by net: "https" stands in two rows and the first one wins, which is
// harmless while both share DoH. Plain UDP has the empty net, so looking up "udp" by net finds
// nothing.
constexpr UpstreamKind kKinds[] = {
    {"udp", "", A::kHostPort, "53", Plain},    {"tcp", "tcp", A::kHostPort, "53", Plain},
    {"tls", "tls", A::kHostPort, "853", DoT},  {"quic", "quic", A::kHostPort, "853", nullptr},
    {"https", "https", A::kUrl, "443", DoH},   {"http", "https", A::kUrl, "80", DoH},
    {"dhcp", "dhcp", A::kInterface, "", Dhcp}, {"system", "system", A::kNone, "", System},
    {"rcode", "rcode", A::kRcode, "", Rcode},
};

template <typename Pred>
const UpstreamKind* Find(Pred pred) {
  const auto* it = std::find_if(std::begin(kKinds), std::end(kKinds), pred);
  return it == std::end(kKinds) ? nullptr : it;
}

}  // namespace

std::span<const UpstreamKind> UpstreamKinds() { return kKinds; }

const UpstreamKind* UpstreamKindOfScheme(std::string_view scheme) {
  return Find([&](const UpstreamKind& k) { return k.scheme == scheme; });
}

const UpstreamKind* UpstreamKindOfNet(std::string_view net) {
  return Find([&](const UpstreamKind& k) { return k.net == net; });
}

}  // namespace dns
