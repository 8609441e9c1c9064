// The domain strategy: names and wildcard patterns kept as a succinct domain set.
#pragma once

#include <memory>
#include <variant>

#include "component/trie/domain.h"
#include "component/trie/domain_set.h"
#include "rules/provider/strategy.h"

namespace rules::provider {

inline constexpr std::string_view kInvalidDomainLog = "invalid domain:[{}]";

class DomainStrategy final : public RuleStrategy, public MrsRuleStrategy {
 public:
  constant::RuleBehavior Behavior() const override { return constant::RuleBehavior::Domain; }
  int Count() const override;
  void FinishInsert() override;
  // An entry holding "/" or one the trie refuses is logged and skipped.
  void Insert(std::string_view entry) override;
  // The sniffed host when there is one, else the host.
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  common::Result<void> FromMrs(const ReadFn& read, int64_t count) override;

  bool MatchDomain(std::string_view name) const { return component::trie::Has(set_, name); }

 private:
  int64_t count_ = 0;
  std::unique_ptr<component::trie::DomainTrie<std::monostate>> trie_;  // only while loading
  std::shared_ptr<const component::trie::DomainSet> set_;
};

}  // namespace rules::provider
