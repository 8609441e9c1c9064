/*
 * Turns host names into addresses and forwards cache, fake-IP and DNS-message calls to whatever
 * the process-wide slots hold at that moment. The Lookup functions return whole lists, and the
 * Resolve functions await one of them and let PickOne choose a single address. Lookups for one
 * family meet in LookupFamily, while LookupIPWithResolver has its own order, in which a usable
 * resolver is asked before the host is tried as a literal. The slots are atomics loaded afresh by
 * each call, so a replacement takes effect from the next load.
 */
#include "component/resolver/resolver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <random>

#include "common/runtime.h"

namespace component::resolver {

using common::Context;
using common::Error;
using common::Fail;
using common::IP;
using common::Result;

const Error ErrIPNotFound = Error::Sentinel("couldn't find ip");
const Error ErrIPVersion = Error::Sentinel("ip version error");
const Error ErrIPv6Disabled = Error::Sentinel("ipv6 disabled");

std::atomic<ResolverPtr> DefaultResolver;
std::atomic<ResolverPtr> ProxyServerHostResolver;
std::atomic<ResolverPtr> DirectHostResolver;
std::atomic<ResolverPtr> SystemResolver;
std::atomic<EnhancerPtr> DefaultEnhancer;
std::atomic<ServicePtr> DefaultService;
std::atomic<std::shared_ptr<const Hosts>> DefaultHosts{std::make_shared<const Hosts>()};
std::atomic<bool> DisableIPv6{true};

namespace {

// Invalid() returns true for a resolver that can be used, so the result is not negated here. A
// null pointer counts as unusable.
bool Usable(const ResolverPtr& r) { return r && r->Invalid(); }

// The hosts entry's addresses for `host`, when the table has an address entry for it.
std::optional<IPList> HostsAddresses(std::string_view host) {
  auto hosts = DefaultHosts.load();
  if (!hosts) return std::nullopt;
  auto [value, ok] = hosts->Search(host, false);
  if (!ok || !value) return std::nullopt;
  return value->IPs;
}

IPList Filter(const IPList& ips, bool v4) {
  IPList out;
  for (const auto& ip : ips)
    if (ip.Unmap().Is4() == v4) out.push_back(ip);
  return out;
}

std::optional<IP> Literal(std::string_view host) {
  auto ip = IP::Parse(host);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

// Requires n of at least 1, because n - 1 would wrap round at zero; PickOne rejects empty lists
// before calling. One generator per thread avoids sharing its state without a lock.
size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

// Passes a lookup error through unchanged and turns an empty list into ErrIPNotFound with the host
// appended. With split, the preferred family wins whenever it has an address: for one IPv6 and one
// IPv4 address and prefer6 false, the IPv4 one is returned every time. Without split, prefer6 has
// no effect.
Result<IP> PickOne(Result<IPList> r, std::string_view host, bool prefer6, bool split) {
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(common::Wrapf(ErrIPNotFound, "{}: {}", ErrIPNotFound.Text(), host));
  if (!split) return (*r)[RandomIndex(r->size())];
  auto [v4, v6] = SortationAddr(*r);
  const IPList& first = prefer6 ? v6 : v4;
  const IPList& second = prefer6 ? v4 : v6;
  // The list is not empty here, so if the preferred family has no address the other has at least
  // one.
  const IPList& from = first.empty() ? second : first;
  return from[RandomIndex(from.size())];
}

}  // namespace

namespace {

// The one-family lookups: hosts entry of that family, literal of that family, then the resolver.
// `hosts_checked`: the caller found no hosts entry for `host`.
Task<Result<IPList>> LookupFamily(Context ctx, std::string host, ResolverPtr r, bool v4,
                                  bool hosts_checked = false) {
  if (auto ips = hosts_checked ? std::nullopt : HostsAddresses(host)) {
    // An entry with no address of the wanted family does not end the lookup. A host listed only as
    // 2001:db8::6 and asked for IPv4 goes on to the resolver.
    IPList kept = Filter(*ips, v4);
    if (!kept.empty()) co_return kept;
  }
  if (auto ip = Literal(host)) {
    if (ip->Is4() == v4) co_return IPList{*ip};
    // A literal of the other family fails at once, since no resolver could give it an address of
    // the wanted one.
    co_return Fail(ErrIPVersion);
  }
  ResolverPtr use = Usable(r) ? std::move(r) : SystemResolver.load();
  if (!use) co_return Fail(ErrIPNotFound);  // installed at start; absent only in a broken start-up
  if (v4) co_return co_await use->LookupIPv4(ctx, host);
  co_return co_await use->LookupIPv6(ctx, host);
}

}  // namespace

Task<Result<IPList>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  co_return co_await LookupFamily(std::move(ctx), std::move(host), std::move(r), true);
}

Task<Result<IPList>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  // Tested before anything else, so even a hosts entry or an IPv6 literal gives ErrIPv6Disabled.
  if (DisableIPv6.load()) co_return Fail(ErrIPv6Disabled);
  co_return co_await LookupFamily(std::move(ctx), std::move(host), std::move(r), false);
}

Task<Result<IPList>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  // The entry's addresses are returned unfiltered, so IPv6 ones come back even while DisableIPv6
  // is set.
  if (auto ips = HostsAddresses(host)) co_return *ips;
  // A usable resolver receives literals too; only the paths below parse them here.
  if (Usable(r)) {
    if (DisableIPv6.load()) co_return co_await r->LookupIPv4(ctx, host);
    co_return co_await r->LookupIP(ctx, host);
  }
  if (DisableIPv6.load()) {
    // The resolver is unusable by now, so LookupFamily will turn to SystemResolver. Passing
    // hosts_checked saves a second search of the table. An IPv6 literal on this path ends in
    // ErrIPVersion.
    co_return co_await LookupFamily(std::move(ctx), std::move(host), std::move(r), true,
                                    /*hosts_checked=*/true);
  }
  if (auto ip = Literal(host)) co_return IPList{*ip};
  auto sys = SystemResolver.load();
  if (!sys) co_return Fail(ErrIPNotFound);  // installed at start; absent only in a broken start-up
  co_return co_await sys->LookupIP(ctx, host);
}

Task<Result<IP>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  // The host is copied rather than moved, because PickOne needs it afterwards for its error text.
  auto ips = co_await LookupIPv4WithResolver(ctx, host, std::move(r));
  co_return PickOne(std::move(ips), host, false, false);
}

Task<Result<IP>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv6WithResolver(ctx, host, std::move(r));
  co_return PickOne(std::move(ips), host, true, false);
}

Task<Result<IP>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, std::move(r));
  // Prefers IPv4 and falls back to IPv6 only when the list holds no IPv4 address.
  co_return PickOne(std::move(ips), host, false, true);
}

Task<Result<IP>> ResolveIPPrefer6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, std::move(r));
  co_return PickOne(std::move(ips), host, true, true);
}

Task<Result<IP>> ResolveIP(Context ctx, std::string host) {
  auto resolver = DefaultResolver.load();
  co_return co_await ResolveIPWithResolver(ctx, std::move(host), std::move(resolver));
}

// Goes straight to a resolver, with no hosts or literal step and no regard to DisableIPv6.
Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context ctx, std::string host, ResolverPtr r) {
  if (Usable(r)) co_return co_await r->ResolveECH(ctx, host);
  auto sys = SystemResolver.load();
  if (!sys) co_return Fail(ErrIPNotFound);
  co_return co_await sys->ResolveECH(ctx, host);
}

std::pair<IPList, IPList> SortationAddr(const IPList& ips) {
  std::pair<IPList, IPList> out;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? out.first : out.second).push_back(ip);
  return out;
}

namespace {

template <typename F>
void OnEachResolver(F f) {
  // Taking the pointer by value gives the task's closure its own reference, so the slot can be
  // replaced meanwhile. Empty slots are skipped below, and a resolver held in both slots gets the
  // operation twice.
  auto start = [f](ResolverPtr r) {
    common::Spawn([r, f]() -> Task<void> {
      f(*r);
      co_return;
    });
  };
  if (auto r = DefaultResolver.load()) start(std::move(r));
  if (auto r = SystemResolver.load()) start(std::move(r));
}

}  // namespace

void ClearCache() {
  OnEachResolver([](Resolver& r) { r.ClearCache(); });
}

void ResetConnection() {
  OnEachResolver([](Resolver& r) { r.ResetConnection(); });
}

std::pair<std::string, bool> FindHostByIP(const IP& ip) {
  if (auto e = DefaultEnhancer.load()) return e->FindHostByIP(ip);
  return {"", false};
}

bool IsFakeIP(const IP& ip) {
  auto e = DefaultEnhancer.load();
  return e && e->IsFakeIP(ip);
}

bool IsFakeBroadcastIP(const IP& ip) {
  auto e = DefaultEnhancer.load();
  return e && e->IsFakeBroadcastIP(ip);
}

bool MappingEnabled() {
  auto e = DefaultEnhancer.load();
  return e && e->MappingEnabled();
}

// With no enhancer there is nothing to flush, which counts as success.
Result<void> FlushFakeIP() {
  if (auto e = DefaultEnhancer.load()) return e->FlushFakeIP();
  return {};
}

void StoreFakePoolState() {
  if (auto e = DefaultEnhancer.load()) e->StoreFakePoolState();
}

Task<Result<lib::dns::Msg>> ServeMsg(Context ctx, lib::dns::Msg m) {
  auto s = DefaultService.load();
  if (!s) co_return Fail(ErrIPNotFound);
  co_return co_await s->ServeMsg(std::move(ctx), std::move(m));
}

}  // namespace component::resolver
