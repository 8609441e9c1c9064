// The engine's resolver: an answer cache that serves expired answers at once while it refreshes them
// in the background, at most one upstream exchange per question at a time, every upstream of a group
// asked at once with the first good answer taken, domain policies, and for address questions a
// fallback group consulted when the main group failed, gave no address or gave a flagged address.
//
// A resolver is never changed once built; a new configuration builds new ones. Messages crossing tasks
// are copied (into and out of the cache, and for every caller that shared an answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/singleflight/singleflight.h"
#include "component/resolver/resolver.h"
#include "component/trie/domain.h"
#include "constant/rule_iface.h"
#include "dns/chain_resolver.h"
#include "dns/client_factory.h"

namespace dns {

extern const common::Error ErrNoQuestion;   // "should have one question at least"
extern const common::Error ErrNoECHConfig;  // "no ECH config found in DNS records"

struct Policy {
  std::string Domain;  // a domain-trie pattern; unused when Matcher is set
  std::shared_ptr<const constant::DomainMatcher> Matcher;
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<NameServer> Main, Fallback, Default, ProxyServer, DirectServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;  // milliseconds
  std::vector<std::shared_ptr<const constant::IpMatcher>> FallbackIPFilter;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> FallbackDomainFilter;
  std::vector<dns::Policy> Policy;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;  // "arc", else LRU
  int CacheMaxSize = 0;        // 0: 4096

  // The clock of cache expiry; the wall clock when empty (tests set their own).
  common::SystemClock Now;
};

// The answer cache: entries stay readable after their expiry, which is the resolver's decision.
class dnsCache {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~dnsCache() = default;
  virtual void Clear() = 0;
  virtual std::tuple<std::shared_ptr<const Msg>, TimePoint, bool> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, std::shared_ptr<const Msg> m, TimePoint expire) = 0;
};
// "arc" gives an ARC, anything else an LRU with stale reads; `size` 0 means 4096.
std::shared_ptr<dnsCache> newCache(const std::string& algorithm, int size);

class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  virtual const std::vector<dnsClientPtr>* Match(const std::string& domain) const = 0;
};
using PolicyList = std::vector<std::shared_ptr<const dnsPolicy>>;

class Resolver final : public component::resolver::Resolver,
                       public ChainResolver,
                       public std::enable_shared_from_this<Resolver> {
 public:
  struct Parts {
    bool ipv6 = false;
    std::chrono::milliseconds ipv6Timeout{0};
    std::vector<dnsClientPtr> main, fallback;
    std::vector<std::shared_ptr<const constant::DomainMatcher>> fallbackDomainFilters;
    std::vector<std::shared_ptr<const constant::IpMatcher>> fallbackIPFilters;
    std::shared_ptr<dnsCache> cache;
    std::shared_ptr<const PolicyList> policy;
    std::shared_ptr<Resolver> defaultResolver;
    common::SystemClock now;
  };
  explicit Resolver(Parts parts);

  void ClearCache() override;
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg m) override;
  std::optional<Msg> CachedAnswer(const Msg& m) override;
  bool Invalid() const override { return !main_.empty(); }
  Task<Result<component::resolver::IPList>> LookupIP(Context ctx, std::string host) override;
  Task<Result<component::resolver::IPList>> LookupIPv4(Context ctx, std::string host) override;
  Task<Result<component::resolver::IPList>> LookupIPv6(Context ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) override;

  bool IPv6() const override { return ipv6_; }
  const std::vector<dnsClientPtr>& Main() const { return main_; }
  const std::vector<dnsClientPtr>& Fallback() const { return fallback_; }
  const std::shared_ptr<const PolicyList>& Policies() const { return policy_; }
  const std::shared_ptr<Resolver>& DefaultResolver() const { return defaultResolver_; }

  // The clients of the first policy matching the message's domain; none without.
  const std::vector<dnsClientPtr>* matchPolicy(const Msg& m) const;
  bool shouldOnlyQueryFallback(const Msg& m) const;

 private:
  struct runResult {
    Msg msg;
    std::optional<common::Error> err;
    int attempt = 0;
  };
  using runFunc = std::function<Task<common::Result<runResult>>()>;
  using runChan = common::singleflight::ResultChan<runResult>;

  Task<Result<Msg>> exchangeWithoutCache(Context ctx, Msg m);
  // The cached answer to `m` with its TTLs aged, and whether it has expired (then every TTL is 1);
  // with `fresh_only` an expired entry gives nothing.
  std::optional<std::pair<Msg, bool>> FromCache(const std::string& key, const Msg& m, bool fresh_only);
  Task<Result<Msg>> ipExchange(Context ctx, Msg m);
  Task<Result<component::resolver::IPList>> lookupIP(Context ctx, std::string host, uint16_t type);
  void putMsgToCache(const std::string& key, const lib::dns::Question& q, const Msg& m);
  std::chrono::system_clock::time_point now() const;
  // Background work; each holds the resolver.
  void startRefresh(Msg m);
  void startRetry(const std::string& key, const runFunc& run);
  static Task<void> refreshTask(std::shared_ptr<Resolver> self, Msg m);
  static Task<void> watchTask(std::shared_ptr<Resolver> self, std::shared_ptr<runChan> ch, std::string key,
                              runFunc run);

  const bool ipv6_;
  const std::chrono::milliseconds ipv6Timeout_;
  const std::vector<dnsClientPtr> main_, fallback_;
  const std::vector<std::shared_ptr<const constant::DomainMatcher>> fallbackDomainFilters_;
  const std::vector<std::shared_ptr<const constant::IpMatcher>> fallbackIPFilters_;
  common::singleflight::Group<runResult> group_;
  const std::shared_ptr<dnsCache> cache_;
  const std::shared_ptr<const PolicyList> policy_;
  const std::shared_ptr<Resolver> defaultResolver_;
  const common::SystemClock now_;
};

// The main resolver and the optional resolvers for proxy server host names and the direct outbound.
// It answers the resolver interface and the handler chain through the main one; ClearCache and
// ResetConnection reach all.
class Resolvers final : public component::resolver::Resolver, public ChainResolver {
 public:
  std::shared_ptr<dns::Resolver> Resolver, ProxyResolver, DirectResolver;

  void ClearCache() override;
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg m) override;
  std::optional<Msg> CachedAnswer(const Msg& m) override;
  bool Invalid() const override { return Resolver && Resolver->Invalid(); }
  bool IPv6() const override { return Resolver && Resolver->IPv6(); }
  Task<Result<component::resolver::IPList>> LookupIP(Context ctx, std::string host) override;
  Task<Result<component::resolver::IPList>> LookupIPv4(Context ctx, std::string host) override;
  Task<Result<component::resolver::IPList>> LookupIPv6(Context ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) override;
};

// Never fails. Equal servers anywhere in the configuration share one client.
std::shared_ptr<Resolvers> NewResolver(Config config);

}  // namespace dns
