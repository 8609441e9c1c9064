/*
 * Compares the transport in the Metadata with the one fixed when the rule was built. The factory
 * accepts just two names, so a rule it makes holds TCP or UDP.
 */
#include "rules/matcher/network_type.h"

#include "rules/matcher/errors.h"
#include "rules/matcher/text.h"

namespace rules::matcher {

std::pair<bool, std::string> NetworkType::Match(constant::Metadata& metadata,
                                                const constant::RuleMatchHelper&) {
  return {metadata.NetWork == network_, adapter_};
}

// Built from the enum and not from the configured text, so the spelling the user chose is not
// kept.
std::string NetworkType::Payload() const { return std::string(constant::String(network_)); }

common::Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string adapter) {
  const std::string upper = ToUpperText(network);
  if (upper == "TCP") return std::make_shared<NetworkType>(constant::NetWork::TCP, std::move(adapter));
  if (upper == "UDP") return std::make_shared<NetworkType>(constant::NetWork::UDP, std::move(adapter));
  return common::Fail(std::string(kErrNetworkType));
}

}  // namespace rules::matcher
