// Rules and matchers. Match is called from many connection tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "constant/metadata.h"
#include "constant/rule.h"

namespace constant {

// Lazy lookups a rule may ask for; each does its work at most once per match, and an absent one
// means the lookup is not available.
struct RuleMatchHelper {
  std::function<void()> ResolveIP;    // call before reading DstIP
  std::function<void()> FindProcess;  // call before reading Process, ProcessPath or Uid
  // True once a rule has asked for an address that the dispatcher is about to look up: it asks the
  // rule again when the address is known, so the answer given meanwhile is provisional. Absent
  // means every answer is final.
  std::function<bool()> ResolvePending;
};

class Rule {
 public:
  virtual ~Rule() = default;
  // The target name.
  virtual std::string Adapter() const = 0;
  // Whether the record matches, and the target: Adapter() for plain rules, the inner rule's target for
  // a sub-rule group. May fill the record's cache fields.
  virtual std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The argument as written in the configuration.
  virtual std::string Payload() const = 0;
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;
using RuleList = std::vector<RulePtr>;
// The named sub-rule lists of the configuration, which SUB-RULE rules hand the decision to.
using SubRuleTable = std::map<std::string, RuleList>;

// The rule parser as a function value: keyword, payload, target, parameters and the sub-rule lists
// (null inside logic rules and rule sets). Logic rules and classical rule sets parse their parts
// through it.
using ParseRuleFunc = std::function<common::Result<RulePtr>(
    std::string_view keyword, std::string_view payload, std::string_view target,
    const std::vector<std::string>& params, const SubRuleTable* sub_rules)>;

// A rule that reports the entries of its matcher (0 when its data failed to load).
class RuleGroup : public Rule {
 public:
  virtual int GetRecodeSize() const = 0;
};

// A top-level rule with a disabled flag and hit counters. A disabled wrapper never matches and counts
// nothing.
class RuleWrapper : public Rule {
 public:
  virtual std::chrono::system_clock::time_point HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual std::chrono::system_clock::time_point MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const common::IP& ip) const = 0;
};

}  // namespace constant
