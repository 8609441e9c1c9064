// A `proxy-providers` entry to a provider: "file" and "http" give a set provider over a file or HTTP
// vehicle, "inline" an inline provider.
#pragma once

#include <string>

#include "common/error.h"
#include "common/structure/value.h"
#include "constant/provider_iface.h"

namespace adapter::provider {

inline constexpr char kUnsupportVehicleType[] = "unsupport vehicle type";
// The folder of the home directory that keeps downloads whose entry names no `path`.
inline constexpr char kProxiesFolder[] = "proxies";
inline constexpr std::chrono::seconds kProviderHTTPTimeout{20};
inline constexpr unsigned kDefaultHealthCheckInterval = 300;

// `name` is the entry's key; `mapping` the entry itself.
common::Result<constant::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                              const common::structure::Value& mapping);

}  // namespace adapter::provider
