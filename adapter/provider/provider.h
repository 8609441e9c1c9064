// Proxy providers with changing content: the set provider (a file or an HTTP subscription, reloaded
// by the resource fetcher) and the inline provider (entries written in the configuration). The list
// is replaced whole, never changed in place; the version rises with every replacement.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/provider/compatible.h"
#include "adapter/provider/healthcheck.h"
#include "adapter/provider/provider_json.h"
#include "adapter/provider/proxies_parser.h"
#include "adapter/provider/subscription_info.h"
#include "common/structure/value.h"
#include "constant/provider_iface.h"
#include "inner/resource/fetcher.h"

namespace component::profile::cachefile {
class CacheFile;
}

namespace adapter::provider {

using ProxyList = std::vector<constant::ProxyPtr>;
using ProxyFetcher = inner::resource::Fetcher<ProxyList>;

// Replaceable services of a set provider (tests); null members take the process-wide ones.
struct SetProviderOptions {
  component::profile::cachefile::CacheFile* cache = nullptr;
  std::shared_ptr<inner::resource::Clock> clock;
};

class ProxySetProvider final : public constant::ProxyProvider {
 public:
  struct State;
  ProxySetProvider(std::shared_ptr<State> state, std::unique_ptr<ProxyFetcher> fetcher);
  // Closes the provider unless Close ran already.
  ~ProxySetProvider() override;

  // Starts the periodic health check, loads the kept file or downloads, restores the stored
  // subscription info and closes the connections that went through a provider of this name.
  Task<Result<void>> Initial() override;
  std::string Name() const override;
  constant::ProviderType Type() const override { return constant::ProviderType::Proxy; }
  // One load through the fetcher; unchanged content is no error.
  Task<Result<void>> Update() override;
  constant::VehicleType VehicleType() const override;

  int Count() const override;
  Task<void> HealthCheck() override;
  std::string HealthCheckURL() const override;
  std::vector<constant::ProxyPtr> Proxies() const override;
  void RegisterHealthCheckTask(std::string url, const StatusRanges& expected, std::string filter,
                               unsigned interval_seconds) override;
  void Touch() override;
  uint32_t Version() const override;

  // {"name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus", "updatedAt",
  // "subscriptionInfo" (left out when there is none)}
  Result<std::string> MarshalJSON() const;
  // Ends the health check and the fetcher's reloading; the proxies stay open. Runs once.
  Result<void> Close();

  // The control surface loads given bytes through it and reads its vehicle and update time.
  ProxyFetcher& Fetcher() { return *fetcher_; }
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<ProxyFetcher> fetcher_;
  std::atomic<bool> closed_{false};
};

class InlineProvider final : public FixedListProvider {
 public:
  InlineProvider(std::string name, ProxyList proxies, std::shared_ptr<provider::HealthCheck> hc);
  ~InlineProvider() override;

  // Renews the update time; nothing is reloaded.
  Task<Result<void>> Update() override;
  constant::VehicleType VehicleType() const override { return constant::VehicleType::Inline; }

  Result<std::string> MarshalJSON() const;
  Result<void> Close();

 private:
  std::atomic<int64_t> update_at_ns_;
  std::atomic<bool> closed_{false};
};

// The payload entries, when there are any, serve until the first load replaces them; a payload that
// does not parse fails. An HTTP vehicle's responses carrying "subscription-userinfo" update the
// subscription info and its copy in the cache file.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::chrono::nanoseconds interval, const common::structure::List& payload,
    ProxiesParserPtr parser, inner::resource::VehiclePtr vehicle, std::shared_ptr<provider::HealthCheck> hc,
    SetProviderOptions options = {});
Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          const common::structure::List& payload,
                                                          const ProxiesParserPtr& parser,
                                                          std::shared_ptr<provider::HealthCheck> hc);

}  // namespace adapter::provider
