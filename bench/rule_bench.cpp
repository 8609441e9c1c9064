// Rule decisions over a realistic list: a RULE-SET of 10,000 domain suffixes, a RULE-SET of 1,000
// IP-CIDR prefixes, 100 classical rules, then MATCH. The reference, measured in the same run, is a
// linear scan of the same 11,100 rules written one by one (DOMAIN-SUFFIX and IP-CIDR lines) before the
// same classical rules and MATCH. Both decide every connection alike, which is checked before timing.
// Connections: a quarter each below a set suffix, inside a set prefix, caught by a classical rule, and
// caught by nothing but MATCH. Prints nanoseconds per decision of each, the ratio engine / scan per
// repetition with the median, and the heap each list holds.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/netip.h"
#include "common/utils/callback.h"
#include "constant/provider_iface.h"
#include "rules/matcher/payload.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"
#include "rules/provider/rule_set.h"

namespace {

using constant::Metadata;
using constant::RuleList;

// The provider table as the dispatcher keeps it: one atomically replaced map.
class View final : public constant::ProviderTunnel {
 public:
  std::map<std::string, constant::ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, constant::RuleProviderPtr> RuleProviders() const override { return *table_.load(); }
  constant::RuleProviderPtr FindRuleProvider(const std::string& name) const override {
    auto t = table_.load();
    auto it = t->find(name);
    return it == t->end() ? nullptr : it->second;
  }
  ::common::utils::Callback<constant::RuleProviderPtr>& RuleUpdateCallback() override { return updates_; }
  void Set(std::map<std::string, constant::RuleProviderPtr> t) {
    table_.store(std::make_shared<const std::map<std::string, constant::RuleProviderPtr>>(std::move(t)));
  }

 private:
  std::atomic<std::shared_ptr<const std::map<std::string, constant::RuleProviderPtr>>> table_{
      std::make_shared<const std::map<std::string, constant::RuleProviderPtr>>()};
  ::common::utils::Callback<constant::RuleProviderPtr> updates_;
};

constant::RulePtr Line(const std::string& line) {
  auto p = rules::matcher::ParseRulePayload(line, true);
  auto r = rules::ParseRule(p.keyword, p.payload, p.target, p.params, nullptr);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", line.c_str(), r.error().Text().c_str());
    std::exit(1);
  }
  return *r;
}

// The index of the deciding rule.
size_t Decide(const RuleList& rules, Metadata& m) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i]->Match(m, {}).first) return i;
  }
  return rules.size();
}

std::string Label(std::mt19937& rng) {
  std::string s(4 + rng() % 7, 'a');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// Keeps the decisions from being optimised away.
volatile size_t g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::mt19937 rng(11);
  static const char* const kTlds[] = {"com", "net", "org", "io", "cn", "de"};
  std::vector<std::string> suffixes, cidrs, classical;
  for (int i = 0; i < 10000; ++i) suffixes.push_back(Label(rng) + "." + kTlds[rng() % std::size(kTlds)]);
  for (int i = 0; i < 1000; ++i) {
    cidrs.push_back(std::to_string(11 + rng() % 200) + "." + std::to_string(rng() % 256) + "." +
                    std::to_string(rng() % 256) + ".0/24");
  }
  for (int i = 0; i < 100; ++i) {
    switch (i % 4) {
      case 0:
        classical.push_back("DOMAIN-KEYWORD,kw" + Label(rng) + ",C");
        break;
      case 1:
        classical.push_back("DOMAIN," + Label(rng) + ".example,C");
        break;
      case 2:
        classical.push_back("DST-PORT," + std::to_string(10000 + i) + ",C");
        break;
      default:
        classical.push_back("IP-CIDR,203.0." + std::to_string(i) + ".0/24,C,no-resolve");
        break;
    }
  }

  // The engine: two sets, looked up through the view at every match.
  size_t before = HeapInUse();
  View view;
  const constant::ParseRuleFunc parse = &rules::ParseRule;
  std::vector<std::string> plus;
  for (const auto& s : suffixes) plus.push_back("+." + s);
  view.Set({
      {"names", rules::provider::NewInlineProvider("names", constant::RuleBehavior::Domain, plus, parse)},
      {"nets", rules::provider::NewInlineProvider("nets", constant::RuleBehavior::IPCIDR, cidrs, parse)},
  });
  RuleList engine;
  engine.push_back(std::make_shared<rules::provider::RuleSet>("names", "D", false, true, &view));
  engine.push_back(std::make_shared<rules::provider::RuleSet>("nets", "I", false, true, &view));
  for (const auto& l : classical) engine.push_back(Line(l));
  engine.push_back(Line("MATCH,M"));
  const size_t engine_bytes = HeapInUse() - before;

  before = HeapInUse();
  RuleList scan;
  for (const auto& s : suffixes) scan.push_back(Line("DOMAIN-SUFFIX," + s + ",D"));
  for (const auto& c : cidrs) scan.push_back(Line("IP-CIDR," + c + ",I,no-resolve"));
  for (const auto& l : classical) scan.push_back(Line(l));
  scan.push_back(Line("MATCH,M"));
  const size_t scan_bytes = HeapInUse() - before;

  // Connections, each with a name and an address that no rule before its own catches.
  std::vector<Metadata> conns(4096);
  for (size_t i = 0; i < conns.size(); ++i) {
    Metadata& m = conns[i];
    m.Host = Label(rng) + ".other.test";
    m.DstIP = ::common::IP::V4(198, 51, 100, static_cast<uint8_t>(rng()));
    m.DstPort = 443;
    switch (i % 4) {
      case 0:
        m.Host = "www." + suffixes[rng() % suffixes.size()];
        break;
      case 1: {
        auto p = ::common::Prefix::Parse(cidrs[rng() % cidrs.size()]);
        const auto& raw = p->Addr().Raw16();
        m.DstIP = ::common::IP::V4(raw[12], raw[13], raw[14], static_cast<uint8_t>(rng()));
        break;
      }
      case 2:
        m.DstPort = static_cast<uint16_t>(10000 + 2 + 4 * (rng() % 25));
        break;
      default:
        break;
    }
  }
  auto target = [](const RuleList& r, size_t i) { return i < r.size() ? r[i]->Adapter() : std::string("-"); };
  for (auto& m : conns) {
    auto a = target(engine, Decide(engine, m)), b = target(scan, Decide(scan, m));
    if (a != b) {
      std::fprintf(stderr, "decisions differ for %s %s: %s vs %s\n", m.Host.c_str(), m.DstIP.String().c_str(),
                   a.c_str(), b.c_str());
      return 1;
    }
  }

  auto time = [&](const RuleList& rules, size_t rounds) {
    size_t sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t r = 0; r < rounds; ++r) {
      for (auto& m : conns) sink += Decide(rules, m);
    }
    auto t1 = std::chrono::steady_clock::now();
    g_sink = sink;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(rounds * conns.size());
  };
  std::printf("%-10s %14s %14s %10s\n", "rep", "engine ns", "scan ns", "ratio");
  std::vector<double> ratios;
  for (int r = 0; r < reps; ++r) {
    double e = time(engine, 50);
    double s = time(scan, 1);
    ratios.push_back(e / s);
    std::printf("%-10d %14.1f %14.1f %10.5f\n", r + 1, e, s, e / s);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio engine / scan: %.5f\n", ratios[ratios.size() / 2]);
  std::printf("heap: engine %zu bytes, scan %zu bytes (%zu rules)\n", engine_bytes, scan_bytes, scan.size());
  return 0;
}
