// Routes from rule-sets: the prefixes of the ipcidr rule-sets that `route-address-set` and
// `route-exclude-address-set` name, read again each time one of them installs new content.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "component/cidr/ipcidr_set.h"
#include "constant/provider_iface.h"
#include "listener/tun/options.h"

namespace listener::tun {

// The fewest prefixes that cover the range exactly, in address order.
std::vector<common::Prefix> RangePrefixes(const component::cidr::IpRange& range);

// Fills the rule-set prefixes of `o` from the named sets of `providers` (IPv4 and IPv6 apart). A name
// that is not a rule-set, or one whose behavior is not ipcidr, is an error; a set not loaded yet
// adds nothing.
common::Result<void> FillAddressSets(Options& o, const std::vector<std::string>& include,
                                     const std::vector<std::string>& exclude,
                                     const constant::ProviderTunnel* providers);

}  // namespace listener::tun
