/*
 * Compiles the records of a site list into one of two matchers, each answering whether a domain
 * fits at least one record. The first keeps domain and full names in a set made from a trie,
 * beside a separate matcher for each substring or regex; the second puts all patterns in one group
 * that must be built before it is asked. In both, a pattern that is refused fails the whole
 * compilation, and the count is the number of records passed in, duplicates included.
 */
#include "component/geodata/router/groups.h"

#include <variant>

#include "component/geodata/strmatcher/matchers.h"
#include "component/geodata/strmatcher/mph_matcher.h"
#include "component/trie/domain.h"
#include "component/trie/domain_set.h"
#include "component/trie/text.h"

namespace component::geodata::router {
namespace {

using loader::Domain;
namespace sm = strmatcher;

class succinctDomainMatcher final : public DomainMatcher {
 public:
  succinctDomainMatcher(std::shared_ptr<const trie::DomainSet> set,
                        std::vector<std::unique_ptr<sm::Matcher>> others, int count)
      : set_(std::move(set)), otherMatchers_(std::move(others)), count_(count) {}

  // One lookup in the set covers all names, so it goes first; the other matchers are then tried
  // one by one in record order until one hits.
  bool ApplyDomain(std::string_view domain) const override {
    if (trie::Has(set_, domain)) return true;
    for (const auto& m : otherMatchers_) {
      if (m->Match(domain)) return true;
    }
    return false;
  }
  int Count() const override { return count_; }

 private:
  std::shared_ptr<const trie::DomainSet> set_;
  std::vector<std::unique_ptr<sm::Matcher>> otherMatchers_;
  int count_;
};

class v2rayDomainMatcher final : public DomainMatcher {
 public:
  v2rayDomainMatcher(std::unique_ptr<sm::MphMatcherGroup> group, int count)
      : matchers_(std::move(group)), count_(count) {}

  bool ApplyDomain(std::string_view domain) const override {
    // Host names are ASCII nearly always: lower-case those on the stack.
    char buf[256];
    // Longer names would not fit the buffer and take the allocating path at the end.
    if (domain.size() <= sizeof buf) {
      bool ascii = true;
      // Stops at the first byte outside ASCII. The buffer is then incomplete and is not used; the
      // whole name is lower-cased again below.
      for (size_t i = 0; i < domain.size() && ascii; ++i) {
        const char c = domain[i];
        ascii = static_cast<unsigned char>(c) < 0x80;
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      if (ascii) return matchers_->MatchAny({buf, domain.size()});
    }
    return matchers_->MatchAny(trie::ToLowerText(domain));
  }
  int Count() const override { return count_; }

 private:
  std::unique_ptr<sm::MphMatcherGroup> matchers_;
  int count_;
};

}  // namespace

common::Result<std::shared_ptr<const DomainMatcher>> NewSuccinctMatcherGroup(
    const std::vector<Domain>& domains) {
  // Only the presence of a name matters, so the trie's values are empty.
  trie::DomainTrie<std::monostate> names;
  std::vector<std::unique_ptr<sm::Matcher>> others;
  for (const Domain& d : domains) {
    switch (d.type) {
      case Domain::Type::Plain:
      case Domain::Type::Regex: {
        auto m = sm::New(d.type == Domain::Type::Plain ? sm::Type::Substr : sm::Type::Regex, d.value);
        if (!m) return common::Unexpected(m.error());
        others.push_back(std::move(*m));
        break;
      }
      case Domain::Type::Domain:
        // The prefix sets these records apart from full names in the same trie: "example.com" goes
        // in as "+.example.com" here and unchanged as a Full record.
        if (auto r = names.Insert("+." + d.value, {}); !r) return common::Unexpected(r.error());
        break;
      case Domain::Type::Full:
        if (auto r = names.Insert(d.value, {}); !r) return common::Unexpected(r.error());
        break;
      // A record of another type adds no pattern here but is still part of the count; the other
      // constructor returns an error for it.
      default:
        break;
    }
  }
  return std::make_shared<const succinctDomainMatcher>(trie::NewDomainSet(names), std::move(others),
                                                       static_cast<int>(domains.size()));
}

common::Result<std::shared_ptr<const DomainMatcher>> NewMphMatcherGroup(const std::vector<Domain>& domains) {
  auto group = std::make_unique<sm::MphMatcherGroup>();
  for (const Domain& d : domains) {
    sm::Type type;
    switch (d.type) {
      case Domain::Type::Plain:
        type = sm::Type::Substr;
        break;
      case Domain::Type::Regex:
        type = sm::Type::Regex;
        break;
      case Domain::Type::Domain:
        type = sm::Type::Domain;
        break;
      case Domain::Type::Full:
        type = sm::Type::Full;
        break;
      default:
        // A stored type of 7, which the decoder keeps as it is, ends here as "unsupported domain
        // type 7".
        return common::Fail(common::Errorf("unsupported domain type {}", static_cast<int32_t>(d.type)));
    }
    if (auto r = group->AddPattern(d.value, type); !r) return common::Unexpected(r.error());
  }
  // Must follow the last AddPattern and come before the group moves into the matcher, which offers
  // no way to add or build later.
  if (auto b = group->Build(); !b) return common::Unexpected(b.error());
  return std::make_shared<const v2rayDomainMatcher>(std::move(group), static_cast<int>(domains.size()));
}

}  // namespace component::geodata::router
