// The JSON form every proxy provider shares.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "adapter/provider/healthcheck.h"
#include "adapter/provider/subscription_info.h"
#include "constant/provider.h"

namespace adapter::provider {

// {"name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus", "updatedAt",
// "subscriptionInfo" (only with `info`)}; the zero time is written as year 1.
Result<std::string> ProviderJSON(const std::string& name, constant::VehicleType vehicle,
                                 const std::vector<constant::ProxyPtr>& proxies, const HealthCheck& hc,
                                 std::chrono::system_clock::time_point updatedAt,
                                 const std::optional<SubscriptionInfo>& info);

}  // namespace adapter::provider
