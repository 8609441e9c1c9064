/*
 * Tests a connection's host against a stored name, suffix, keyword, glob or regular expression.
 * Each Match returns the target beside the verdict, on a miss too, so callers must look at the
 * bool first.
 */
#include "rules/matcher/domain.h"

#include "component/wildcard/wildcard.h"

namespace rules::matcher {

using constant::Metadata;
using constant::RuleMatchHelper;

std::pair<bool, std::string> Domain::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {metadata.RuleHost() == domain_, adapter_};
}

// dot_suffix_ reads suffix_, as the parameter has been moved from by then; suffix_ must stay
// declared first.
DomainSuffix::DomainSuffix(std::string suffix, std::string adapter)
    : suffix_(std::move(suffix)), dot_suffix_("." + suffix_), adapter_(std::move(adapter)) {}

std::pair<bool, std::string> DomainSuffix::Match(Metadata& metadata, const RuleMatchHelper&) {
  const std::string& host = metadata.RuleHost();
  // The dot keeps to whole labels: for a.test, x.a.test matches and xa.test does not.
  return {host == suffix_ || host.ends_with(dot_suffix_), adapter_};
}

std::pair<bool, std::string> DomainKeyword::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {metadata.RuleHost().find(keyword_) != std::string::npos, adapter_};
}

std::pair<bool, std::string> DomainWildcard::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {component::wildcard::Match(pattern_, metadata.Host), adapter_};
}

std::pair<bool, std::string> DomainRegex::Match(Metadata& metadata, const RuleMatchHelper&) {
  return {regex_.Search(metadata.RuleHost()), adapter_};
}

common::Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view expression,
                                                            std::string adapter) {
  auto regex = Regex::Compile(expression);
  if (!regex) return common::Fail(regex.error());
  return std::make_shared<DomainRegex>(std::move(*regex), std::move(adapter));
}

}  // namespace rules::matcher
