// The providers as the control program sees them: the file and HTTP providers of the dispatcher's
// tables, their records, and content handed in for them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "adapter/provider/subscription_info.h"
#include "common/error.h"
#include "constant/provider_iface.h"

namespace core {

using ProviderPtr = std::shared_ptr<constant::Provider>;

// The JSON record of one provider.
struct ExternalProvider {
  std::string name;
  std::string type;         // "Proxy" or "Rule"
  std::string vehicleType;  // "File", "HTTP", "Compatible", "Inline" or "Unknown"
  int count = 0;
  std::string path;
  std::string updateAt;  // RFC 3339; 0001-01-01T00:00:00Z when never loaded
  std::optional<adapter::provider::SubscriptionInfo> subscriptionInfo;
};

// {"name", "type", "vehicle-type", "count", "path", "update-at", "subscription-info"}
nlohmann::ordered_json ToJSON(const ExternalProvider& p);

// Every proxy and rule provider of the dispatcher whose vehicle is not Compatible, by name; a rule
// provider replaces a proxy provider of the same name.
std::map<std::string, ProviderPtr> getExternalProvidersRaw();

// The record of a proxy-set or rule-set provider; "not external provider" for any other kind.
common::Result<ExternalProvider> toExternalProvider(const ProviderPtr& provider);

// Hands `content` to the provider's fetcher: parsed, written to its file and installed unless it is
// the current content. "not external provider" for kinds without a fetcher.
common::Result<void> sideUpdateExternalProvider(const ProviderPtr& provider,
                                                std::span<const uint8_t> content);

}  // namespace core
