// Builds a rule provider from its configuration entry.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/structure/value.h"
#include "constant/provider_iface.h"
#include "constant/rule_iface.h"

namespace rules::provider {

inline constexpr std::string_view kUnsupportedVehicleType = "unsupported vehicle type: {}";
// How long one download of an HTTP rule set may take.
inline constexpr std::chrono::seconds kRuleSetHTTPTimeout{20};

// `options` is the entry's map (type, behavior, path, url, proxy, format, interval, size-limit,
// payload, header). `view` receives rule updates; the process-wide dispatcher when null.
common::Result<constant::RuleProviderPtr> ParseRuleProvider(std::string_view name,
                                                            const common::structure::Value& options,
                                                            constant::ParseRuleFunc parse,
                                                            constant::ProviderTunnel* view = nullptr);

}  // namespace rules::provider
