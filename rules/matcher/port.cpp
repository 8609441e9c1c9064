/*
 * Picks one of three ports by the rule's kind and looks for a range that contains it. Ranges are
 * parsed once, in the factory, and the original text is kept for display.
 */
#include "rules/matcher/port.h"

#include "rules/matcher/errors.h"

namespace rules::matcher {

std::pair<bool, std::string> Port::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) {
  uint16_t port = metadata.DstPort;
  // The destination port is the default, so any kind other than these two tests it.
  if (rule_type_ == constant::RuleType::SrcPort) port = metadata.SrcPort;
  if (rule_type_ == constant::RuleType::InPort) port = metadata.InPort;
  for (const auto& r : port_ranges_) {
    if (r.Contains(port)) return {true, adapter_};
  }
  return {false, adapter_};
}

common::Result<std::shared_ptr<Port>> NewPort(std::string_view ranges, std::string adapter,
                                              constant::RuleType kind) {
  auto parsed = common::utils::NewUnsignedRanges<uint16_t>(ranges);
  if (!parsed) {
    // The message carries both texts, and both errors are also joined as the wrapped cause.
    return common::Fail(common::Error::Wrap(fmt::format("{}, {}", ErrPayload, parsed.error()),
                                            common::Error::Join({ErrPayload, parsed.error()})));
  }
  // Without a range the loop in Match would have nothing to test and the rule could never match.
  if (parsed->empty()) return common::Fail(ErrPayload);
  return std::make_shared<Port>(std::string(ranges), kind, std::move(*parsed), std::move(adapter));
}

}  // namespace rules::matcher
