// The engine's name-lookup interfaces, the process-wide slots holding their current implementations,
// and the lookups every dial and the dispatcher go through: hosts table, literal address, the named
// resolver when usable, then the system resolver.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/netip.h"
#include "component/resolver/hosts.h"
#include "lib/dns/msg.h"

namespace component::resolver {

template <typename T>
using Task = boost::asio::awaitable<T>;
using IPList = std::vector<common::IP>;

// Recognised by identity: the dispatcher stops retrying a dial on any of them.
extern const common::Error ErrIPNotFound;    // "couldn't find ip"
extern const common::Error ErrIPVersion;     // "ip version error"
extern const common::Error ErrIPv6Disabled;  // "ipv6 disabled"

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void ClearCache() = 0;
  virtual Task<common::Result<lib::dns::Msg>> ExchangeContext(common::Context ctx, lib::dns::Msg m) = 0;
  // True when the resolver can be used (it has at least one main upstream).
  virtual bool Invalid() const = 0;
  virtual Task<common::Result<IPList>> LookupIP(common::Context ctx, std::string host) = 0;
  virtual Task<common::Result<IPList>> LookupIPv4(common::Context ctx, std::string host) = 0;
  virtual Task<common::Result<IPList>> LookupIPv6(common::Context ctx, std::string host) = 0;
  virtual void ResetConnection() = 0;
  virtual Task<common::Result<std::vector<uint8_t>>> ResolveECH(common::Context ctx, std::string host) = 0;
};

class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual std::pair<std::string, bool> FindHostByIP(const common::IP& ip) const = 0;
  virtual common::Result<void> FlushFakeIP() = 0;
  virtual void InsertHostByIP(const common::IP& ip, const std::string& host) = 0;
  virtual bool IsExistFakeIP(const common::IP& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const common::IP& ip) const = 0;
  virtual bool IsFakeIP(const common::IP& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Task<common::Result<lib::dns::Msg>> ServeMsg(common::Context ctx, lib::dns::Msg m) = 0;
  // The answer ServeMsg would give when it needs no waiting (one held in memory), given at once;
  // nothing otherwise, and the caller then asks ServeMsg.
  virtual std::optional<lib::dns::Msg> ServeCachedMsg(const lib::dns::Msg&) { return std::nullopt; }
};

using ResolverPtr = std::shared_ptr<Resolver>;
using EnhancerPtr = std::shared_ptr<Enhancer>;
using ServicePtr = std::shared_ptr<Service>;

// Process-wide slots, each replaced as a whole; a reader keeps what it loaded.
extern std::atomic<ResolverPtr> DefaultResolver;
extern std::atomic<ResolverPtr> ProxyServerHostResolver;
extern std::atomic<ResolverPtr> DirectHostResolver;
extern std::atomic<ResolverPtr> SystemResolver;  // set once at start by the DNS subsystem
extern std::atomic<EnhancerPtr> DefaultEnhancer;
extern std::atomic<ServicePtr> DefaultService;
extern std::atomic<std::shared_ptr<const Hosts>> DefaultHosts;  // an empty table at start
extern std::atomic<bool> DisableIPv6;                           // true at start
inline constexpr std::chrono::seconds DefaultDNSTimeout{5};

Task<common::Result<IPList>> LookupIPv4WithResolver(common::Context ctx, std::string host, ResolverPtr r);
Task<common::Result<IPList>> LookupIPv6WithResolver(common::Context ctx, std::string host, ResolverPtr r);
Task<common::Result<IPList>> LookupIPWithResolver(common::Context ctx, std::string host, ResolverPtr r);

Task<common::Result<common::IP>> ResolveIPv4WithResolver(common::Context ctx, std::string host,
                                                         ResolverPtr r);
Task<common::Result<common::IP>> ResolveIPv6WithResolver(common::Context ctx, std::string host,
                                                         ResolverPtr r);
Task<common::Result<common::IP>> ResolveIPWithResolver(common::Context ctx, std::string host, ResolverPtr r);
Task<common::Result<common::IP>> ResolveIPPrefer6WithResolver(common::Context ctx, std::string host,
                                                              ResolverPtr r);
// ResolveIPWithResolver with DefaultResolver.
Task<common::Result<common::IP>> ResolveIP(common::Context ctx, std::string host);

Task<common::Result<std::vector<uint8_t>>> ResolveECHWithResolver(common::Context ctx, std::string host,
                                                                  ResolverPtr r);

// Splits by unmapped family; each address keeps the form it came in.
std::pair<IPList, IPList> SortationAddr(const IPList& ips);

// Start the operation on DefaultResolver and SystemResolver, each on a task of its own, and return.
void ClearCache();
void ResetConnection();

// Wrappers of DefaultEnhancer; neutral answers when none is installed.
std::pair<std::string, bool> FindHostByIP(const common::IP& ip);
bool IsFakeIP(const common::IP& ip);
bool IsFakeBroadcastIP(const common::IP& ip);
bool MappingEnabled();
common::Result<void> FlushFakeIP();
void StoreFakePoolState();

// DefaultService's answer; ErrIPNotFound when no service is installed.
Task<common::Result<lib::dns::Msg>> ServeMsg(common::Context ctx, lib::dns::Msg m);

}  // namespace component::resolver
