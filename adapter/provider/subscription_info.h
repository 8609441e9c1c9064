// The traffic and expiry figures a subscription states in its "subscription-userinfo" header.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace adapter::provider {

inline constexpr char kSubscriptionUserInfoHeader[] = "subscription-userinfo";

struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  bool operator==(const SubscriptionInfo&) const = default;
};

void to_json(nlohmann::ordered_json& j, const SubscriptionInfo& s);

// "upload=1; download=2; total=3; expire=4", case and spaces ignored; a value that is no number is
// logged and skipped, unnamed fields stay 0.
SubscriptionInfo NewSubscriptionInfo(std::string_view text);

}  // namespace adapter::provider
