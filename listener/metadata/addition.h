// Options that a listener hands to the metadata builders, each setting one part of a new record.
// The builders apply them after their own fields, in the order given.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "common/net/addr.h"
#include "constant/metadata.h"

namespace listener::metadata {

using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

void ApplyAdditions(constant::Metadata& metadata, const Additions& additions);

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
// The sub-rule set to match with.
Addition WithSpecialRules(std::string name);
// The outbound that takes the connection regardless of rules.
Addition WithSpecialProxy(std::string name);
// The destination, through Metadata::SetRemoteAddr.
Addition WithDstAddr(common::net::Addr addr);
// SrcIP and SrcPort (IPv4-mapped taken as IPv4); an unreadable address changes nothing.
Addition WithSrcAddr(common::net::Addr addr);
// InIP and InPort, as WithSrcAddr.
Addition WithInAddr(common::net::Addr addr);
Addition Placeholder();

}  // namespace listener::metadata
