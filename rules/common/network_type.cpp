/*
 * A rule that matches on the network, TCP or UDP. NewNetworkType parses the text once, so Match
 * only compares enum values.
 */
#include "rules/common/network_type.h"

#include "rules/common/errors.h"
#include "rules/common/text.h"

namespace rules::common {

std::pair<bool, std::string> NetworkType::Match(constant::Metadata& metadata,
                                                const constant::RuleMatchHelper&) {
  // The adapter is returned even without a match, so the bool must be checked first.
  return {metadata.NetWork == network_, adapter_};
}

std::string NetworkType::Payload() const { return std::string(constant::String(network_)); }

::common::Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string adapter) {
  const std::string upper = ToUpperText(network);
  if (upper == "TCP") return std::make_shared<NetworkType>(constant::NetWork::TCP, std::move(adapter));
  if (upper == "UDP") return std::make_shared<NetworkType>(constant::NetWork::UDP, std::move(adapter));
  // Any other text, the empty one included, is an error.
  return ::common::Fail(std::string(kErrNetworkType));
}

}  // namespace rules::common
