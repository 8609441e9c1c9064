// DomainSet lookups over 100,000 random domain rules (plain, "+." and "*." forms), half of the names
// matching. The target is below one microsecond per lookup.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "component/trie/domain.h"
#include "component/trie/domain_set.h"

namespace {

using component::trie::DomainSet;
using component::trie::DomainTrie;

std::string Label(std::mt19937& rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  std::string s(3 + rng() % 8, 'a');
  for (auto& c : s) c = kChars[rng() % 26];  // letters at the ends
  if (s.size() > 4) s[1 + rng() % (s.size() - 2)] = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

struct Fixture {
  std::shared_ptr<const DomainSet> set;
  std::vector<std::string> names;
  Fixture() {
    static const char* const kTlds[] = {"com", "net", "org", "io", "cn", "de", "co.uk"};
    std::mt19937 rng(7);
    DomainTrie<std::monostate> trie;
    std::vector<std::string> domains;
    for (int i = 0; i < 100000; ++i) {
      std::string d = Label(rng) + "." + kTlds[rng() % std::size(kTlds)];
      if (rng() % 3 == 0) d = Label(rng) + "." + d;
      domains.push_back(d);
      switch (rng() % 3) {
        case 0: (void)trie.Insert("+." + d, {}); break;
        case 1: (void)trie.Insert("*." + d, {}); break;
        default: (void)trie.Insert(d, {}); break;
      }
    }
    set = component::trie::NewDomainSet(trie);
    for (int i = 0; i < 4096; ++i) {
      if (i % 2 == 0) {
        names.push_back("www." + domains[rng() % domains.size()]);
      } else {
        names.push_back(Label(rng) + "." + Label(rng) + "." + kTlds[rng() % std::size(kTlds)]);
      }
    }
  }
};

void BM_DomainSetHas(benchmark::State& state) {
  static Fixture f;
  size_t i = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    bool hit = f.set->Has(f.names[i++ & 4095]);
    hits += hit;
    benchmark::DoNotOptimize(hit);
  }
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DomainSetHas);

}  // namespace

BENCHMARK_MAIN();
