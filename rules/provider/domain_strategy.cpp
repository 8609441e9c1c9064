/*
 * Builds a mutable trie while entries arrive, then turns it into the shared immutable set that
 * lookups use. Inserted names therefore become visible to Match only after FinishInsert, which
 * also drops the trie. FromMrs fills the set directly.
 */
#include "rules/provider/domain_strategy.h"

#include "log/log.h"
#include "rules/provider/count.h"

namespace rules::provider {

int DomainStrategy::Count() const { return ClampCount(count_); }

void DomainStrategy::Reset() {
  trie_ = std::make_unique<component::trie::DomainTrie<std::monostate>>();
  set_.reset();
  count_ = 0;
}

void DomainStrategy::Insert(std::string_view entry) {
  // FinishInsert leaves no trie, so a later Insert starts an empty one, and the next FinishInsert
  // replaces the set instead of extending it.
  if (!trie_) trie_ = std::make_unique<component::trie::DomainTrie<std::monostate>>();
  if (entry.find('/') != std::string_view::npos || !trie_->Insert(entry, {})) {
    logging::Warnln(kInvalidDomainLog, entry);
    return;
  }
  ++count_;
}

void DomainStrategy::FinishInsert() {
  if (trie_) set_ = component::trie::NewDomainSet(*trie_);
  trie_.reset();
}

bool DomainStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return MatchDomain(metadata.RuleHost());
}

common::Result<void> DomainStrategy::FromMrs(const ReadFn& read, int64_t count) {
  auto set = component::trie::ReadDomainSetBinFrom(read);
  if (!set) return common::Fail(set.error());
  set_ = std::make_shared<const component::trie::DomainSet>(std::move(*set));
  trie_.reset();
  count_ = count;
  return {};
}

}  // namespace rules::provider
