// Turns one entry of the configuration's group list into a group outbound: decodes the entry,
// resolves its members against the proxy table and its `use` list against the provider table, makes
// the provider of its own list (entered into the provider table under the group's name) and builds
// the group its `type` names.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/structure/value.h"
#include "constant/interfaces.h"
#include "constant/provider_iface.h"

namespace adapter::outboundgroup {

extern const common::Error ErrFormat;             // "format error"
extern const common::Error ErrMissProxy;          // "`use` or `proxies` missing"
extern const common::Error ErrDuplicateProvider;  // "duplicate provider name"
extern const common::Error ErrUnsupportType;      // "unsupported type"

// `proxies`: every outbound known so far (built-ins, proxies, groups parsed earlier); a group can only
// name those, so one that names itself, directly or through another group, fails with "'<name>' not
// found". `providers` gains the group's own-list provider. `all_proxies` and `all_providers` are the
// names of the configured proxies and proxy providers, read by the include-all keys in their order.
common::Result<constant::ProxyAdapterPtr> ParseProxyGroup(
    const common::structure::Value& config, const std::map<std::string, constant::ProxyPtr>& proxies,
    std::map<std::string, constant::ProxyProviderPtr>& providers, const std::vector<std::string>& all_proxies,
    const std::vector<std::string>& all_providers);

}  // namespace adapter::outboundgroup
