/*
 * Picks one member per connection through a strategy function chosen by name when the group is
 * built. Unwrap and IsL3Protocol hand that function the current members and the connection's
 * metadata, and dialing goes through the base class, which calls Unwrap. The strategies end in
 * members.front() when they find nobody alive, so they rely on GetProxies never returning an empty
 * list. Round robin and sticky sessions keep state inside the function object, so it lasts as long
 * as the group.
 */
#include "adapter/outboundgroup/loadbalance.h"

#include <libpsl.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/json_dump.h"
#include "common/lru/lru.h"
#include "common/netip.h"
#include "common/utils/maphash.h"

namespace adapter::outboundgroup {

const common::Error ErrUnsupportedStrategy = common::Error::Sentinel("unsupported strategy");

namespace {

// Stands for a missing source address, so all connections without one share a session per
// destination.
constexpr char kNoSource[] = "<nil>";
constexpr int kHashTries = 5;
constexpr int kStickyTries = 4;

std::string getKeyWithSrcAndDst(const constant::Metadata* m) {
  std::string src = m && m->SrcIP.IsValid() ? m->SrcIP.String() : kNoSource;
  return src + getKey(m);
}

// The same key and member count give the same first draw. Dead members are passed by drawing again
// with key + 1, key + 2 and so on; after five draws a plain scan makes sure that any live member
// is still found.
StrategyFn strategyConsistentHashing(std::string url) {
  return [url](const std::vector<ProxyPtr>& members, const constant::Metadata* m, bool) -> ProxyPtr {
    const uint64_t key = common::utils::MapHash(getKey(m));
    const int n = static_cast<int>(members.size());
    for (int i = 0; i < kHashTries; ++i) {
      const ProxyPtr& p = members[jumpHash(key + i, n)];
      if (p->AliveForTestUrl(url)) return p;
    }
    for (const ProxyPtr& p : members) {
      if (p->AliveForTestUrl(url)) return p;
    }
    return members.front();
  };
}

StrategyFn strategyRoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    size_t idx = 0;
  };
  // Held by shared pointer so that copies of the function object advance one common index.
  auto st = std::make_shared<State>();
  return [url, st](const std::vector<ProxyPtr>& members, const constant::Metadata*, bool touch) -> ProxyPtr {
    std::lock_guard lock(st->mu);
    const size_t n = members.size();
    for (size_t i = 0; i < n; ++i) {
      // The remainder also covers a list that has shrunk since the index was stored.
      const size_t at = (st->idx + i) % n;
      if (members[at]->AliveForTestUrl(url)) {
        // With A, B, C, B dead and the index at 1, the scan stops at C with i = 1 and stores (1 +
        // 1 + 1) % 3 = 0. A mere inspection leaves the index alone.
        if (touch) st->idx = (st->idx + i + 1) % n;
        return members[at];
      }
    }
    return members.front();
  };
}

StrategyFn strategyStickySessions(std::string url, LoadBalanceClock clock) {
  using Cache = common::lru::LruCache<uint64_t, int>;
  std::function<int64_t()> secs = clock.seconds;
  std::function<int64_t()> nanos = clock.nanos ? clock.nanos : [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };
  std::shared_ptr<Cache> cache =
      secs ? Cache::New(common::lru::WithAge{kStickyLifeSeconds}, common::lru::WithSize{kStickyEntries},
                        common::lru::WithClock{secs})
           : Cache::New(common::lru::WithAge{kStickyLifeSeconds}, common::lru::WithSize{kStickyEntries});
  return [url, cache, nanos](const std::vector<ProxyPtr>& members, const constant::Metadata* m,
                             bool) -> ProxyPtr {
    const uint64_t key = common::utils::MapHash(getKeyWithSrcAndDst(m));
    const int n = static_cast<int>(members.size());
    auto [held, found] = cache->Get(key);
    // The cache holds an index, not a member, so an index of 5 is redrawn once only three members
    // remain. Mixing in the time lets an expired session land on another member.
    int idx = found && held < n ? held : jumpHash(key + static_cast<uint64_t>(nanos()), n);
    for (int i = 0; i < kStickyTries; ++i) {
      if (members[idx]->AliveForTestUrl(url)) {
        // Written only when the choice is new or has changed; a plain hit leaves the entry as it
        // is.
        if (!found || held != idx) cache->Set(key, idx);
        return members[idx];
      }
      idx = jumpHash(key + static_cast<uint64_t>(nanos()), n);
    }
    // After four dead draws the first member is stored, alive or not; the next lookup starts there
    // and redraws if it is dead.
    cache->Set(key, 0);
    return members.front();
  };
}

}  // namespace

// j moves forward in growing jumps and b keeps the last position below `buckets`. The divisor is
// at most 2^31, so j always grows by at least one and the loop ends. For key 0 and 8 buckets the
// first step makes the key 1, j becomes 2^31, and the result is 0. The multiplication is meant to
// wrap.
int jumpHash(uint64_t key, int buckets) {
  int64_t b = 0, j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int>(b);
}

std::string getKey(const constant::Metadata* m) {
  if (m == nullptr) return {};
  if (!m->Host.empty()) {
    // Address literals are taken whole before the suffix lookup, which would cut them at their
    // dots like a name.
    if (common::IP::Parse(m->Host)) return m->Host;
    // The lookup gives null for a host that is itself a public suffix, such as co.uk; the
    // destination address then serves as the key.
    if (const char* d = psl_registrable_domain(psl_builtin(), m->Host.c_str())) return d;
  }
  if (m->DstIP.IsValid()) return m->DstIP.String();
  return {};
}

LoadBalance::LoadBalance(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers,
                         StrategyFn strategy)
    : GroupBase(GroupBaseOptionOf(option, constant::AdapterType::LoadBalance, std::move(providers), {})),
      disable_udp_(option.DisableUDP),
      strategy_(std::move(strategy)),
      test_url_(option.URL),
      expected_status_(option.ExpectedStatus) {}

ProxyPtr LoadBalance::Unwrap(const constant::Metadata& metadata, bool touch) {
  return strategy_(GetProxies(touch), &metadata, touch);
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& metadata) const {
  // Both flags are false so that the question neither touches the providers nor advances the
  // rotation.
  return memberIsL3Protocol(metadata, [&] { return strategy_(GetProxies(false), &metadata, false); });
}

Task<Result<constant::ConnPtr>> LoadBalance::DialContext(Context ctx, constant::MetadataPtr metadata) {
  return dialMember(std::move(ctx), std::move(metadata), Failures::Counted);
}

Task<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(Context ctx,
                                                                       constant::MetadataPtr metadata) {
  return listenMember(std::move(ctx), std::move(metadata), Failures::Ignored);
}

Result<std::string> LoadBalance::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(Type()));
  j["all"] = nlohmann::ordered_json::array();
  for (const ProxyPtr& p : GetProxies(false)) j["all"].push_back(p->Name());
  j["testUrl"] = test_url_;
  j["expectedStatus"] = expected_status_;
  j["hidden"] = Hidden();
  j["icon"] = Icon();
  return common::DumpJSON(j);
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const std::string& strategy, LoadBalanceClock clock) {
  StrategyFn fn;
  if (strategy == "consistent-hashing") {
    fn = strategyConsistentHashing(option.URL);
  } else if (strategy == "round-robin") {
    fn = strategyRoundRobin(option.URL);
  } else if (strategy == "sticky-sessions") {
    fn = strategyStickySessions(option.URL, std::move(clock));
  } else {
    // Wrapping keeps the sentinel recognizable with Is while the text also names the strategy.
    return common::Fail(
        common::Wrapf(ErrUnsupportedStrategy, "{}: {}", ErrUnsupportedStrategy.Text(), strategy));
  }
  return std::make_shared<LoadBalance>(option, std::move(providers), std::move(fn));
}

}  // namespace adapter::outboundgroup
