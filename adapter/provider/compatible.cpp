/*
 * Implements a proxy provider over a list that is handed in complete. The constructor passes the
 * list to the shared health check, and that object then does the real work: the periodic run,
 * single checks, registered tasks and closing. Update succeeds without doing anything, as there is
 * no source to read again.
 */
#include "adapter/provider/compatible.h"

#include "adapter/provider/provider_json.h"
#include "common/runtime.h"

namespace adapter::provider {

namespace {
// Takes the pointer by value so the coroutine's frame keeps the health check alive, even if the
// provider goes away first.
Task<void> RunProcess(std::shared_ptr<HealthCheck> hc) { co_await hc->process(); }
}  // namespace

FixedListProvider::FixedListProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                     std::shared_ptr<provider::HealthCheck> hc)
    : name_(std::move(name)), proxies_(std::move(proxies)), hc_(std::move(hc)) {
  // Uses the member, since the parameter proxies was moved from above.
  hc_->setProxies(proxies_);
}

Task<Result<void>> FixedListProvider::Initial() {
  if (hc_->Auto()) common::Spawn(RunProcess(hc_));
  co_return Result<void>{};
}

Task<void> FixedListProvider::HealthCheck() { co_await hc_->check(); }

void FixedListProvider::RegisterHealthCheckTask(std::string url, const StatusRanges& expected,
                                                std::string filter, unsigned interval_seconds) {
  hc_->registerHealthCheckTask(std::move(url), expected, std::move(filter), interval_seconds);
}

// A spawned process task holds its own reference, so dropping hc_ would not end it; close does.
CompatibleProvider::~CompatibleProvider() { hc_->close(); }

Task<Result<void>> CompatibleProvider::Update() { co_return Result<void>{}; }

Result<std::string> CompatibleProvider::MarshalJSON() const {
  return ProviderJSON(name_, VehicleType(), proxies_, *hc_, {}, std::nullopt);
}

Result<void> CompatibleProvider::Close() {
  hc_->close();
  return {};
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                  std::vector<constant::ProxyPtr> proxies,
                                                                  std::shared_ptr<HealthCheck> hc) {
  if (proxies.empty()) return common::Fail("provider need one proxy at least");
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

}  // namespace adapter::provider
