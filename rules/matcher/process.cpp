/*
 * Matches the name or the path of the process behind a connection in one of three ways: equal
 * text, regular expression or wildcard. The rule's kind selects both the field and the way of
 * comparing. Regular expressions are compiled in the factory, so a bad pattern fails when the rule
 * is built and not during matching.
 */
#include "rules/matcher/process.h"

#include "component/trie/text.h"
#include "component/wildcard/wildcard.h"
#include "rules/matcher/text.h"

namespace rules::matcher {

using constant::RuleType;

// lower_pattern_ reads the member and not the moved-from parameter, so pattern_ has to be declared
// before it in the class.
Process::Process(std::string pattern, constant::RuleType kind, std::optional<Regex> regexp,
                 std::string adapter)
    : pattern_(std::move(pattern)),
      lower_pattern_(component::trie::ToLowerText(pattern_)),
      rule_type_(kind),
      regexp_(std::move(regexp)),
      adapter_(std::move(adapter)) {}

std::pair<bool, std::string> Process::Match(constant::Metadata& metadata,
                                            const constant::RuleMatchHelper& helper) {
  // Must come before the fields below are read, as the lookup may be what fills them.
  if (helper.FindProcess) helper.FindProcess();
  const bool by_name = rule_type_ == RuleType::ProcessName || rule_type_ == RuleType::ProcessNameRegex ||
                       rule_type_ == RuleType::ProcessNameWildcard;
  const std::string& value = by_name ? metadata.Process : metadata.ProcessPath;
  bool matched = false;
  switch (rule_type_) {
    case RuleType::ProcessName:
    case RuleType::ProcessPath:
      matched = EqualFold(pattern_, value);
      break;
    case RuleType::ProcessNameRegex:
    case RuleType::ProcessPathRegex:
      // An absent expression means no match. The value is searched in its own case, not
      // lower-cased.
      matched = regexp_ && regexp_->Search(value);
      break;
    case RuleType::ProcessNameWildcard:
    case RuleType::ProcessPathWildcard:
      // Both sides are lower-cased, which makes wildcards ignore case; the pattern's half is done
      // once, in the constructor.
      matched = component::wildcard::Match(lower_pattern_, component::trie::ToLowerText(value));
      break;
    default:
      break;
  }
  return {matched, adapter_};
}

common::Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string adapter,
                                                    RuleType kind) {
  std::optional<Regex> regexp;
  if (kind == RuleType::ProcessNameRegex || kind == RuleType::ProcessPathRegex) {
    auto compiled = Regex::Compile(pattern);
    if (!compiled) return common::Fail(compiled.error());
    regexp = std::move(*compiled);
  }
  return std::make_shared<Process>(std::string(pattern), kind, std::move(regexp), std::move(adapter));
}

}  // namespace rules::matcher
