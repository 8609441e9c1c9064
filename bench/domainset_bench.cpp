// DomainSet lookups over 100,000 random domain rules (plain, "+." and "*." forms), against a reference
// measured in the same run: hash sets of the rules' domains, looked up once per suffix of the name
// (unordered_set of strings, found by string_view, nothing allocated). Half of the names are below a
// rule; both answer the same for every name, which is checked before timing. After the runs a table
// prints the nanoseconds per lookup of each, the ratio set / reference (below 1 is faster) for every
// repetition (--benchmark_repetitions=N) with their median, and the memory each one holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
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

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using StringSet = std::unordered_set<std::string, Hash, std::equal_to<>>;

// The reference: one set per pattern form.
struct SuffixSets {
  StringSet plain, self_and_below, one_label_below;
  bool Has(std::string_view name) const {
    if (plain.find(name) != plain.end()) return true;
    size_t dot = name.find('.');
    if (dot != std::string_view::npos &&
        one_label_below.find(name.substr(dot + 1)) != one_label_below.end()) {
      return true;
    }
    for (std::string_view rest = name;;) {
      if (self_and_below.find(rest) != self_and_below.end()) return true;
      size_t d = rest.find('.');
      if (d == std::string_view::npos) return false;
      rest.remove_prefix(d + 1);
    }
  }
};

size_t HeapInUse() { return mallinfo2().uordblks; }

struct Fixture {
  std::shared_ptr<const DomainSet> set;
  SuffixSets ref;
  std::vector<std::string> names;
  size_t set_bytes = 0, ref_bytes = 0;
  Fixture() {
    static const char* const kTlds[] = {"com", "net", "org", "io", "cn", "de", "co.uk"};
    std::mt19937 rng(7);
    std::vector<std::string> domains;
    std::vector<int> forms;
    for (int i = 0; i < 100000; ++i) {
      std::string d = Label(rng) + "." + kTlds[rng() % std::size(kTlds)];
      if (rng() % 3 == 0) d = Label(rng) + "." + d;
      domains.push_back(d);
      forms.push_back(static_cast<int>(rng() % 3));
    }
    size_t before = HeapInUse();
    for (size_t i = 0; i < domains.size(); ++i) {
      StringSet& s = forms[i] == 0 ? ref.self_and_below : forms[i] == 1 ? ref.one_label_below : ref.plain;
      s.insert(domains[i]);
    }
    ref_bytes = HeapInUse() - before;
    DomainTrie<std::monostate> trie;
    for (size_t i = 0; i < domains.size(); ++i) {
      const char* prefix = forms[i] == 0 ? "+." : forms[i] == 1 ? "*." : "";
      (void)trie.Insert(prefix + domains[i], {});
    }
    set = component::trie::NewDomainSet(trie);
    set_bytes = set->Leaves().size() * 8 + set->LabelBitmap().size() * 16 + set->Labels().size() +
                (set->LabelBitmap().size() * 64 / 32 / 2) * 4;  // words with ranks, labels, samples
    for (int i = 0; i < 4096; ++i) {
      if (i % 2 == 0) {
        names.push_back("www." + domains[rng() % domains.size()]);
      } else {
        names.push_back(Label(rng) + "." + Label(rng) + "." + kTlds[rng() % std::size(kTlds)]);
      }
    }
    for (const std::string& n : names) {
      if (set->Has(n) != ref.Has(n)) {
        std::fprintf(stderr, "set and reference disagree on %s\n", n.c_str());
        std::abort();
      }
    }
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

template <bool kSet>
void BM_Has(benchmark::State& state) {
  Fixture& f = F();
  size_t i = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    const std::string& n = f.names[i++ & 4095];
    bool hit = kSet ? f.set->Has(n) : f.ref.Has(n);
    hits += hit;
    benchmark::DoNotOptimize(hit);
  }
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Has, true)->Name("DomainSetHas");
BENCHMARK_TEMPLATE(BM_Has, false)->Name("SuffixSetsHas");

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      (r.run_name.function_name == "DomainSetHas" ? set_ : ref_)
          .push_back({r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()});
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    size_t rounds = std::min(set_.size(), ref_.size());
    if (rounds == 0) return;
    std::printf(
        "\nDomainSet against per-suffix hash sets, 100,000 rules (ratio set/ref, below 1 is faster)\n");
    std::vector<double> ratios;
    for (size_t i = 0; i < rounds; ++i) {
      ratios.push_back(set_[i].real / ref_[i].real);
      std::printf("  round %zu: set %.1f ns (cpu %.1f), reference %.1f ns (cpu %.1f), ratio %.2f\n", i + 1,
                  set_[i].real, set_[i].cpu, ref_[i].real, ref_[i].cpu, ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("  median ratio %.2f\n", ratios[rounds / 2]);
    std::printf("  memory: set %.2f MB, reference %.2f MB\n", F().set_bytes / 1e6, F().ref_bytes / 1e6);
  }

 private:
  struct Point {
    double real, cpu;  // ns per lookup
  };
  std::vector<Point> set_, ref_;
};

}  // namespace

int main(int argc, char** argv) {
  // Rounds of both sides interleave by default, so that a ratio compares runs made at the same time on
  // a machine whose load changes; flags given on the command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {repetitions, interleave});
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
