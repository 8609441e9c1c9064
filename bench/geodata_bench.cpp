// Geo data, each figure against a reference measured in the same run.
//
// Site matchers: the succinct and the perfect-hash groups built from 50,000 generated records (names
// of both kinds, a few keywords), asked for names of which about half match, against a plain reference
// (hash sets of the names looked up once per suffix, and a set of every keyword looked up for every
// substring of the name). All three answer alike for every name, which is checked before timing.
//
// List loaders: finding one entry of a 6 MB GeoSite list with the memory-conserving loader against
// the standard loader, in time and in the most heap memory live during the lookup (counted by the
// global allocation functions of this program).
//
// After the runs a table prints, per repetition (--benchmark_repetitions=N), the ratio of CPU times to
// the reference (below 1 is faster) and their median; CPU time, since these machines are shared.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/bench_util.h"
#include "component/geodata/loader/geodat_testutil.h"
#include "component/geodata/loader/loader.h"
#include "component/geodata/router/groups.h"

namespace {

using bench::Median;

std::atomic<int64_t> g_live{0}, g_peak{0};

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                 static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using component::geodata::loader::Domain;
using T = Domain::Type;
namespace gl = component::geodata::loader;

std::map<std::string, std::vector<double>> g_ns;  // per benchmark, ns per lookup of each repetition
std::map<std::string, double> g_peak_bytes;

struct Data {
  std::vector<Domain> domains;
  std::vector<std::string> names;
  std::unordered_set<std::string> full, domain, keywords;
  size_t longest_keyword = 0;
};

const Data& TheData() {
  static const Data d = [] {
    Data d;
    std::mt19937 rng(5);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-";
    auto label = [&](size_t min, size_t max) {
      std::string s(min + pick(max - min + 1), ' ');
      for (char& c : s) c = alphabet[pick(alphabet.size())];
      return s;
    };
    while (d.domains.size() < 50000) {
      std::string name = label(3, 10) + "." + label(2, 3);
      if (pick(100) < 2) {
        d.domains.push_back({T::Plain, label(6, 8), {}});
        d.keywords.insert(d.domains.back().value);
        d.longest_keyword = std::max(d.longest_keyword, d.domains.back().value.size());
      } else if (pick(2) == 0) {
        d.domains.push_back({T::Domain, name, {}});
        d.domain.insert(name);
      } else {
        d.domains.push_back({T::Full, name, {}});
        d.full.insert(name);
      }
    }
    for (int i = 0; i < 4096; ++i) {
      const std::string& v = d.domains[pick(d.domains.size())].value;
      d.names.push_back(pick(2) == 0 ? "www." + v : label(3, 10) + "." + label(3, 10) + ".com");
    }
    return d;
  }();
  return d;
}

bool Reference(const Data& d, const std::string& name) {
  if (d.full.count(name) || d.domain.count(name)) return true;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.' && d.domain.count(name.substr(i + 1))) return true;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    for (size_t n = 1; n <= d.longest_keyword && i + n <= name.size(); ++n) {
      if (d.keywords.count(name.substr(i, n))) return true;
    }
  }
  return false;
}

template <typename F>
void Run(benchmark::State& state, F&& lookup) {
  const Data& d = TheData();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lookup(d.names[i]));
    i = (i + 1) % d.names.size();
  }
  state.SetItemsProcessed(state.iterations());
}

std::shared_ptr<const component::geodata::router::DomainMatcher> Group(bool mph) {
  const Data& d = TheData();
  auto m = mph ? component::geodata::router::NewMphMatcherGroup(d.domains)
               : component::geodata::router::NewSuccinctMatcherGroup(d.domains);
  if (!m) std::abort();
  for (const std::string& n : d.names) {
    if ((*m)->ApplyDomain(n) != Reference(d, n)) std::abort();
  }
  return *m;
}

void BM_SiteReference(benchmark::State& state) {
  const Data& d = TheData();
  Run(state, [&](const std::string& n) { return Reference(d, n); });
}
void BM_SiteSuccinct(benchmark::State& state) {
  static auto m = Group(false);
  Run(state, [&](const std::string& n) { return m->ApplyDomain(n); });
}
void BM_SiteMph(benchmark::State& state) {
  static auto m = Group(true);
  Run(state, [&](const std::string& n) { return m->ApplyDomain(n); });
}

// A GeoSite list of 300 entries of 1,000 records each; the wanted entry is the last.
const gl::testutil::TempHome& ListHome() {
  static const gl::testutil::TempHome* home = [] {
    auto* h = new gl::testutil::TempHome;
    std::vector<gl::GeoSite> sites;
    for (int e = 0; e < 300; ++e) {
      gl::GeoSite s{"list" + std::to_string(e), {}};
      for (int r = 0; r < 1000; ++r)
        s.domain.push_back({T::Domain, "r" + std::to_string(r) + ".example.com", {}});
      sites.push_back(std::move(s));
    }
    h->Write("GeoSite.dat", gl::testutil::EncodeGeoSiteList(sites));
    return h;
  }();
  return *home;
}

void LoadList(benchmark::State& state, std::string_view loader_name) {
  ListHome();
  int64_t peak = 0;
  for (auto _ : state) {
    auto loader = gl::GetGeoDataLoader(loader_name);
    const int64_t before = g_live.load();
    g_peak.store(before);
    auto r = (*loader)->LoadGeoSite("LIST299");
    if (!r || r->size() != 1000) std::abort();
    peak = std::max(peak, g_peak.load() - before);
  }
  g_peak_bytes[std::string(loader_name)] = static_cast<double>(peak);
}
void BM_ListStandard(benchmark::State& state) { LoadList(state, gl::kStandardLoader); }
void BM_ListMemConservative(benchmark::State& state) { LoadList(state, gl::kMemConservativeLoader); }

BENCHMARK(BM_SiteReference);
BENCHMARK(BM_SiteSuccinct);
BENCHMARK(BM_SiteMph);
BENCHMARK(BM_ListStandard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMemConservative)->Unit(benchmark::kMillisecond);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      g_ns[r.run_name.function_name].push_back(r.GetAdjustedCPUTime() *
                                               (r.time_unit == benchmark::kMillisecond ? 1e6 : 1.0));
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void Ratio(const char* what, const std::string& subject, const std::string& reference) {
  const auto& s = g_ns[subject];
  const auto& r = g_ns[reference];
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(s.size(), r.size()); ++i) ratios.push_back(s[i] / r[i]);
  std::printf("%-34s %.0f vs %.0f ns;", what, Median(s), Median(r));
  for (double x : ratios) std::printf(" %.3f", x);
  std::printf("  median %.3f\n", Median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios per repetition (subject / reference; below 1 is faster)\n");
  Ratio("succinct / reference (ns/lookup)", "BM_SiteSuccinct", "BM_SiteReference");
  Ratio("mph / reference (ns/lookup)", "BM_SiteMph", "BM_SiteReference");
  Ratio("memconservative / standard (time)", "BM_ListMemConservative", "BM_ListStandard");
  const double std_peak = g_peak_bytes["standard"], memc_peak = g_peak_bytes["memconservative"];
  std::printf("peak heap during one lookup: standard %.1f MiB, memconservative %.1f MiB, ratio %.4f\n",
              std_peak / (1 << 20), memc_peak / (1 << 20), std_peak > 0 ? memc_peak / std_peak : 0.0);
  benchmark::Shutdown();
  return 0;
}
