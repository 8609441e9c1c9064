// Test doubles for the rule-set tests: a small rule parser (DOMAIN, IP-CIDR and an AND of one part,
// enough to nest a RULE-SET), a provider view, and a writer of the binary rule-set form.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/netip.h"
#include "common/utils/callback.h"
#include "component/trie/domain_set.h"
#include "constant/provider_iface.h"
#include "rules/matcher/payload.h"
#include "rules/provider/rule_set.h"

namespace rules::provider::testutil {

// A rule whose verdict is a stored callable; TestParse builds its DOMAIN, IP-CIDR and AND rules
// from it. The outbound and the provider names are empty, so an AND around a RULE-SET does not
// report the set it depends on.
class FnRule final : public constant::Rule {
 public:
  using Fn = std::function<bool(constant::Metadata&, const constant::RuleMatchHelper&)>;
  FnRule(constant::RuleType type, std::string payload, Fn fn)
      : type_(type), payload_(std::move(payload)), fn_(std::move(fn)) {}
  std::string Adapter() const override { return {}; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override {
    return {fn_(m, h), {}};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  constant::RuleType type_;
  std::string payload_;
  Fn fn_;
};

// DOMAIN (exact, lower case), IP-CIDR (resolving unless "no-resolve"), and AND of one parenthesised
// part, which may be a RULE-SET looked up in `view`.
inline constant::ParseRuleFunc TestParse(constant::ProviderTunnel* view) {
  // Only the pointer is captured, and it is handed on to the RULE-SET rules made here, so the view
  // must outlive both the parser and those rules.
  return [view](std::string_view keyword, std::string_view payload, std::string_view target,
                const std::vector<std::string>& params,
                const constant::SubRuleTable*) -> common::Result<constant::RulePtr> {
    if (keyword == "DOMAIN") {
      std::string host(payload);
      return std::make_shared<FnRule>(
          constant::RuleType::Domain, host,
          [host](constant::Metadata& m, const constant::RuleMatchHelper&) { return m.RuleHost() == host; });
    }
    if (keyword == "IP-CIDR") {
      auto prefix = common::Prefix::Parse(payload);
      if (!prefix) return common::Fail(prefix.error());
      // Resolving is the default; one parameter spelled exactly "no-resolve" turns it off.
      bool resolve = std::find(params.begin(), params.end(), "no-resolve") == params.end();
      return std::make_shared<FnRule>(
          constant::RuleType::IPCIDR, std::string(payload),
          [p = *prefix, resolve](constant::Metadata& m, const constant::RuleMatchHelper& h) {
            // Runs before DstIP is read, so the test sees whatever address resolving leaves there.
            // The callback can be empty: RuleSet passes none for source matching, for its own
            // no-resolve setting and for MatchDomain and MatchIp.
            if (resolve && h.ResolveIP) h.ResolveIP();
            return p.Contains(m.DstIP);
          });
    }
    // The length test keeps the two opening and two closing characters from overlapping and leaves
    // at least one character inside: "((DOMAIN,a.com))" has 16, and substr(2, 12) yields
    // "DOMAIN,a.com".
    if (keyword == "AND" && payload.size() > 4 && payload.starts_with("((") && payload.ends_with("))")) {
      auto part = rules::matcher::ParseRulePayload(payload.substr(2, payload.size() - 4), false);
      constant::RulePtr inner;
      if (part.keyword == "RULE-SET") {
        // The name is looked up at match time, not here, so a set may contain a rule that names
        // itself or a set added to the view later. With both flags false the helper reaches the
        // provider unchanged.
        inner = std::make_shared<RuleSet>(part.payload, "", false, false, view);
      } else {
        // Recursion over the same view lets an AND hold another AND; an error in the inner part
        // becomes the error of the whole line.
        auto r = TestParse(view)(part.keyword, part.payload, "", part.params, nullptr);
        if (!r) return r;
        inner = *r;
      }
      // The callable shares ownership of the inner rule, and takes only its verdict, dropping the
      // adapter name.
      return std::make_shared<FnRule>(constant::RuleType::AND, std::string(payload),
                                      [inner](constant::Metadata& m, const constant::RuleMatchHelper& h) {
                                        return inner->Match(m, h).first;
                                      });
    }
    (void)target;
    return common::Fail("unsupported rule type: " + std::string(keyword));
  };
}

class FakeView final : public constant::ProviderTunnel {
 public:
  std::map<std::string, constant::ProxyProviderPtr> Providers() const override { return {}; }
  // Returns a copy, so a change to the field shows up at the next call, not in a map handed out
  // earlier.
  std::map<std::string, constant::RuleProviderPtr> RuleProviders() const override { return rule_providers; }
  common::utils::Callback<constant::RuleProviderPtr>& RuleUpdateCallback() override { return updates; }

  std::map<std::string, constant::RuleProviderPtr> rule_providers;
  common::utils::Callback<constant::RuleProviderPtr> updates;
};

// Writer of the binary form, for fixtures only (the engine reads it and never writes it).
struct MrsWriter {
  // Each call appends here, so the calls must follow the layout: Header, then one body, then
  // Compressed.
  std::vector<uint8_t> out;

  MrsWriter& Bytes(std::initializer_list<uint8_t> b) {
    out.insert(out.end(), b);
    return *this;
  }
  MrsWriter& Int64(int64_t v) {
    // Most significant byte first: 258 becomes six zero bytes, then 1 and 2. The cast to unsigned
    // makes a negative value come out as its two's complement bytes.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (i * 8)));
    return *this;
  }
  // Writes 21 fixed bytes, then `extra_len` filler bytes. `count` is not compared with the body
  // that follows, so a fixture can declare a number that does not fit it.
  MrsWriter& Header(uint8_t behavior, int64_t count, int64_t extra_len = 0) {
    Bytes({'M', 'R', 'S', 1}).Bytes({behavior}).Int64(count).Int64(extra_len);
    for (int64_t i = 0; i < extra_len; ++i) out.push_back(0xEE);
    return *this;
  }
  MrsWriter& DomainBody(std::vector<std::string> patterns) {
    component::trie::DomainTrie<std::monostate> trie;
    for (const std::string& p : patterns) (void)trie.Insert(p, {});
    const component::trie::DomainSet set = *component::trie::NewDomainSet(trie);
    Bytes({1});
    // Each array is preceded by its length in words, not bytes; the labels below carry their own
    // element count.
    auto words = [this](const std::vector<uint64_t>& w) {
      Int64(static_cast<int64_t>(w.size()));
      for (uint64_t v : w) {
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (i * 8)));
      }
    };
    words(set.Leaves());
    words(set.LabelBitmap());
    Int64(static_cast<int64_t>(set.Labels().size()));
    out.insert(out.end(), set.Labels().begin(), set.Labels().end());
    return *this;
  }
  // Ranges as "from", "to" texts.
  MrsWriter& IpBody(const std::vector<std::pair<std::string, std::string>>& ranges) {
    Bytes({1}).Int64(static_cast<int64_t>(ranges.size()));
    for (const auto& [from, to] : ranges) {
      // Both ends go through To16, so IPv4 and IPv6 ranges share one layout. They are written in
      // the order given, neither sorted nor merged.
      for (const std::string& a : {from, to}) {
        auto raw = common::IP::Parse(a)->To16().Raw16();
        out.insert(out.end(), raw.begin(), raw.end());
      }
    }
    return *this;
  }
  std::vector<uint8_t> Compressed() const {
    // The bound covers the worst case, so even data that does not shrink fits; the resize then
    // trims the buffer to the frame's real length.
    std::vector<uint8_t> z(ZSTD_compressBound(out.size()));
    size_t n = ZSTD_compress(z.data(), z.size(), out.data(), out.size(), 3);
    z.resize(n);
    return z;
  }
};

inline std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace rules::provider::testutil
