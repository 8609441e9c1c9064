// The load-balance group: connections spread over the live members by consistent hashing of the
// destination's registrable domain, round robin, or sticky sessions keyed by source and destination.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "adapter/outboundgroup/group_option.h"
#include "adapter/outboundgroup/groupbase.h"

namespace adapter::outboundgroup {

extern const common::Error ErrUnsupportedStrategy;  // "unsupported strategy"

inline constexpr int64_t kStickyEntries = 1000;
inline constexpr int64_t kStickyLifeSeconds = 600;

using StrategyFn = std::function<ProxyPtr(const std::vector<ProxyPtr>& members,
                                          const constant::Metadata* metadata, bool touch)>;

// The clocks of sticky sessions: whole seconds for the entry life, nanoseconds for the redraws.
struct LoadBalanceClock {
  std::function<int64_t()> seconds;
  std::function<int64_t()> nanos;
};

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers, StrategyFn strategy);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx,
                                                            constant::MetadataPtr metadata) override;
  bool SupportUDP() const override { return !disable_udp_; }
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Result<std::string> MarshalJSON() const override;

 private:
  bool disable_udp_;
  StrategyFn strategy_;
  std::string test_url_;
  std::string expected_status_;
};

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const std::string& strategy, LoadBalanceClock clock = {});

// Jump consistent hash: a bucket in [0, buckets), 0 without buckets.
int jumpHash(uint64_t key, int buckets);
// The destination key: an IP literal host, else its registrable domain, else the destination IP.
std::string getKey(const constant::Metadata* metadata);

}  // namespace adapter::outboundgroup
