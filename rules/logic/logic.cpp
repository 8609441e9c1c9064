/*
 * Builds AND, OR, NOT and SUB-RULE rules from their parenthesised text and evaluates them against
 * a connection. Parsing goes from the factories through parsePayload to the caller's parse
 * function, which can come back here for a nested logic rule; matching recurses through the
 * children in the same way. Both recursions are limited in depth, and a match that hits the limit
 * is a miss at every level. The table of sub-rule lists is only pointed to, so it must outlive the
 * rules that use it.
 */
#include "rules/logic/logic.h"

#include <algorithm>

#include "rules/matcher/depth.h"
#include "rules/matcher/payload.h"

namespace rules::logic {

using common::Fail;
using common::Result;
using constant::Metadata;
using constant::RuleList;
using constant::RuleMatchHelper;
using constant::RuleType;

namespace {

// Logic rules being parsed on this thread's stack; parsing never suspends.
thread_local int parse_depth = 0;

// The destructor lowers the count on each return, errors included, so a failed parse doesn't use
// up depth for the next one. Exactly kMaxParseDepth nested levels are accepted.
struct ParseDepth {
  ParseDepth() { ++parse_depth; }
  ~ParseDepth() { --parse_depth; }
  bool Exceeded() const { return parse_depth > matcher::kMaxParseDepth; }
};

// Pairs every "(" with its ")". Parentheses are ASCII, so a byte walk sees the same characters as a
// UTF-8 decoding one.
Result<std::vector<Range>> format(std::string_view payload) {
  std::vector<size_t> open;
  std::vector<Range> pairs;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(i);
    } else if (payload[i] == ')') {
      if (open.empty()) return Fail(std::string(kErrMissingOpen));
      pairs.push_back({open.back(), i});
      open.pop_back();
    }
  }
  if (!open.empty()) return Fail(std::string(kErrMissingClose));
  // Pairs are recorded as they close, inner before outer: "((A),(B))" gives starts 1, 5, 0.
  // Sorting makes it 0, 1, 5, which the choice of top-level parts relies on.
  std::sort(pairs.begin(), pairs.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  return pairs;
}

Result<constant::RulePtr> payloadToRule(std::string_view part, const constant::ParseRuleFunc& parse) {
  matcher::RulePayload p = matcher::ParseRulePayload(part, false);
  // Parts such as "()" or "(,x)" have no keyword.
  if (p.keyword.empty()) return Fail(fmt::format("[{}] format is error", part));
  if (p.keyword == "MATCH" || p.keyword == "SUB-RULE") {
    return Fail(fmt::format("unsupported rule type [{}] on logic rule", p.keyword));
  }
  // A condition has no target of its own, so the adapter is empty, and it gets no table of
  // sub-rule lists.
  return parse(p.keyword, p.payload, "", p.params, nullptr);
}

Result<RuleList> parsePayload(std::string_view payload, const constant::ParseRuleFunc& parse) {
  // Emptiness is tested first because front() and back() need at least one character.
  if (payload.empty() || payload.front() != '(' || payload.back() != ')') {
    return Fail(std::string(kErrPayloadFormat));
  }
  ParseDepth depth;
  if (depth.Exceeded()) {
    return Fail(fmt::format("logic rules nest deeper than {} levels", matcher::kMaxParseDepth));
  }
  std::vector<Range> top;
  {
    auto pairs = format(payload);
    if (!pairs) return Fail(pairs.error());
    // Chosen pairs are disjoint and sorted, so a later pair can only lie inside the last one chosen.
    for (const Range& r : *pairs) {
      // Skips the pair that wraps the whole payload. In "((A,1),(AND,((B,2),(C,3))))" this leaves
      // A and AND as the parts; the pairs inside AND are passed over and found again when that
      // part is parsed.
      if (r.start == 0 && r.end == payload.size() - 1) continue;
      if (!top.empty() && top.back().containRange(r.start, r.end)) continue;
      top.push_back(r);
    }
  }  // the full pair list is freed before the parts (which may nest) are parsed
  RuleList rules;
  rules.reserve(top.size());
  for (const Range& r : top) {
    auto rule = payloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse);
    // One bad part fails the whole rule.
    if (!rule) return Fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<std::shared_ptr<Logic>> newLogic(std::string_view payload, std::string adapter, RuleType kind,
                                        const constant::ParseRuleFunc& parse) {
  auto rules = parsePayload(payload, parse);
  if (!rules) return Fail(rules.error());
  // Match reads only the first child of a NOT, so there must be exactly one.
  if (kind == RuleType::NOT && rules->size() != 1) return Fail(std::string(kErrNotOneRule));
  return std::make_shared<Logic>(std::string(payload), std::move(adapter), kind, std::move(*rules), nullptr);
}

}  // namespace

// For SubRules the adapter is the name of a list, not of an outbound.
Logic::Logic(std::string payload, std::string adapter, constant::RuleType kind, RuleList rules,
             const constant::SubRuleTable* sub_rules)
    : payload_(std::move(payload)),
      adapter_(std::move(adapter)),
      rule_type_(kind),
      rules_(std::move(rules)),
      sub_rules_(sub_rules) {}

std::pair<bool, std::string> Logic::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  // Made before any child is asked, so that nested logic rules count towards the depth.
  matcher::MatchDepthGuard guard;
  const std::pair<bool, std::string> no{false, {}};
  if (guard.Tripped()) return no;
  switch (rule_type_) {
    case RuleType::AND:
      for (const auto& rule : rules_) {
        bool ok = rule->Match(metadata, helper).first;
        if (guard.Tripped() || !ok) return no;
      }
      return {true, adapter_};
    case RuleType::OR:
      for (const auto& rule : rules_) {
        bool ok = rule->Match(metadata, helper).first;
        if (guard.Tripped()) return no;
        if (ok) return {true, adapter_};
      }
      return no;
    case RuleType::NOT: {
      bool ok = rules_.front()->Match(metadata, helper).first;
      // The trip is checked before the answer is used: a child cut off by the limit reports a
      // miss, and NOT would otherwise turn that into a match.
      if (guard.Tripped() || ok) return no;
      return {true, adapter_};
    }
    case RuleType::SubRules: {
      bool ok = rules_.front()->Match(metadata, helper).first;
      if (guard.Tripped() || !ok) return no;
      // The condition only opens the list; the outbound comes from the list entry that matches.
      return matchSubRules(metadata, helper, adapter_);
    }
    default:
      return no;
  }
}

// A SUB-RULE inside the list has already walked its own list in its Match, so its answer is taken
// as it is.
std::pair<bool, std::string> Logic::matchSubRules(Metadata& metadata, const RuleMatchHelper& helper,
                                                  const std::string& name) const {
  // A missing table or an unknown name is a miss, so the rule walk goes on. Within a list the
  // first match wins.
  if (sub_rules_ == nullptr) return {false, {}};
  auto it = sub_rules_->find(name);
  if (it == sub_rules_->end()) return {false, {}};
  for (const auto& rule : it->second) {
    auto res = rule->Match(metadata, helper);
    if (matcher::MatchDepthGuard::Tripped()) return {false, {}};
    if (res.first) return res;
  }
  return {false, {}};
}

std::string Logic::Payload() const {
  // The text is put together on the first call and replaces the one given at construction;
  // call_once lets several threads ask at the same time. SubRules keeps its original text.
  std::call_once(payload_once_, [this] {
    auto part = [](const constant::RulePtr& r) {
      return fmt::format("({},{})", constant::String(r->RuleType()), r->Payload());
    };
    if (rule_type_ == RuleType::AND || rule_type_ == RuleType::OR) {
      std::string out = "(";
      for (size_t i = 0; i < rules_.size(); ++i) {
        if (i != 0) out += rule_type_ == RuleType::AND ? " && " : " || ";
        out += part(rules_[i]);
      }
      payload_ = out + ")";
    } else if (rule_type_ == RuleType::NOT) {
      payload_ = "(!" + part(rules_.front()) + ")";
    }
  });
  return payload_;
}

// Nested logic rules add their names through the same call. The entries of a sub-rule list are not
// visited, and a set named twice appears twice.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> names;
  for (const auto& rule : rules_) {
    auto more = rule->ProviderNames();
    names.insert(names.end(), more.begin(), more.end());
  }
  return names;
}

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string adapter,
                                      const constant::ParseRuleFunc& parse) {
  return newLogic(payload, std::move(adapter), RuleType::AND, parse);
}

Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string adapter,
                                     const constant::ParseRuleFunc& parse) {
  return newLogic(payload, std::move(adapter), RuleType::OR, parse);
}

Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string adapter,
                                      const constant::ParseRuleFunc& parse) {
  return newLogic(payload, std::move(adapter), RuleType::NOT, parse);
}

Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string list,
                                          const constant::SubRuleTable* sub_rules,
                                          const constant::ParseRuleFunc& parse) {
  // "(IN-TYPE,socks)" alone would be skipped as the wrapping pair, leaving no part. The added
  // parentheses make it the one part inside.
  auto rules = parsePayload(fmt::format("({})", payload), parse);
  if (!rules) return Fail(rules.error());
  // As with NOT, Match reads only the first child.
  if (rules->size() != 1) return Fail(std::string(kErrSubRuleOneRule));
  return std::make_shared<Logic>(std::string(payload), std::move(list), RuleType::SubRules, std::move(*rules),
                                 sub_rules);
}

}  // namespace rules::logic
