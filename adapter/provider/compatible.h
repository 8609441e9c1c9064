// Providers of a fixed list of already built proxies. The compatible provider holds a group's own
// list, or the configuration's list of all outbounds; the inline provider (provider.h) the entries
// written in the configuration. Their lists and versions never change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/provider/healthcheck.h"
#include "constant/provider_iface.h"

namespace adapter::provider {

// A provider whose list is fixed when it is made: the compatible provider and the inline provider.
// Initial starts the periodic health check when it has a period and never fails; the version stays 0.
class FixedListProvider : public constant::ProxyProvider {
 public:
  FixedListProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                    std::shared_ptr<provider::HealthCheck> hc);

  Task<Result<void>> Initial() override;
  std::string Name() const override { return name_; }
  constant::ProviderType Type() const override { return constant::ProviderType::Proxy; }

  int Count() const override { return static_cast<int>(proxies_.size()); }
  Task<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return hc_->url(); }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string url, const StatusRanges& expected, std::string filter,
                               unsigned interval_seconds) override;
  void Touch() override { hc_->touch(); }
  uint32_t Version() const override { return 0; }

  // The provider's own health check: its URL and period.
  const provider::HealthCheck& healthCheck() const { return *hc_; }

 protected:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
  std::shared_ptr<provider::HealthCheck> hc_;
};

class CompatibleProvider final : public FixedListProvider {
 public:
  using FixedListProvider::FixedListProvider;
  ~CompatibleProvider() override;

  Task<Result<void>> Update() override;
  constant::VehicleType VehicleType() const override { return constant::VehicleType::Compatible; }

  // The provider's JSON form, with the zero update time and no subscription info.
  Result<std::string> MarshalJSON() const;
  // Ends the health check's tests and its periodic task; the proxies stay open.
  Result<void> Close();
};

// Fails with "provider need one proxy at least" for an empty list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                  std::vector<constant::ProxyPtr> proxies,
                                                                  std::shared_ptr<provider::HealthCheck> hc);

}  // namespace adapter::provider
