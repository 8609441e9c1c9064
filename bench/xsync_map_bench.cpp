// Load and Store of the concurrent map against std::unordered_map under a std::shared_mutex, over
// 4,096 keys (the tables stay in the core's caches) and 65,536 keys (they do not), at 1, 4 and all
// threads. Every key is present, so Store replaces values. The reference runs twice: updating values
// in place, and publishing a fresh record per update as the map must. After the runs a table prints,
// per operation, key count and thread count, the wall-clock nanoseconds per operation of each (over
// all threads, so the inverse of the throughput), the processor time per operation, and the
// throughput ratios map / reference, for every repetition (--benchmark_repetitions=N) and their
// medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/xsync/map.h"

namespace {

std::vector<uint64_t> Sequence(int thread, uint64_t keys) {
  std::mt19937_64 rng(thread + 1);
  std::vector<uint64_t> seq(1 << 14);
  for (auto& k : seq) k = rng() % keys;
  return seq;
}

struct RefMap {
  std::unordered_map<uint64_t, uint64_t> m;
  mutable std::shared_mutex mu;
  std::pair<uint64_t, bool> Load(uint64_t k) const {
    std::shared_lock l(mu);
    auto it = m.find(k);
    return it == m.end() ? std::make_pair(uint64_t{0}, false) : std::make_pair(it->second, true);
  }
  void Store(uint64_t k, uint64_t v) {
    std::unique_lock l(mu);
    m[k] = v;
  }
};

// The reference with the map's update discipline: a Store publishes a fresh record built before the
// lock, as the map's does (the old record is freed at once, which readers under the shared lock
// allow). Against it the map's figure shows what lock-free reading costs a writer, apart from the cost
// of never changing a published record.
struct RecordRefMap {
  struct Record {
    uint64_t key, value;
  };
  std::unordered_map<uint64_t, std::unique_ptr<Record>> m;
  mutable std::shared_mutex mu;
  std::pair<uint64_t, bool> Load(uint64_t k) const {
    std::shared_lock l(mu);
    auto it = m.find(k);
    return it == m.end() ? std::make_pair(uint64_t{0}, false) : std::make_pair(it->second->value, true);
  }
  void Store(uint64_t k, uint64_t v) {
    auto record = std::make_unique<Record>(Record{k, v});
    {
      std::unique_lock l(mu);
      m[k].swap(record);
    }
  }
};

using XMap = common::xsync::Map<uint64_t, uint64_t>;

// One filled table per type and key count, shared by every run and thread.
template <typename M>
M& Shared(uint64_t keys) {
  static std::mutex mu;
  static std::map<uint64_t, std::unique_ptr<M>> tables;
  std::lock_guard l(mu);
  auto& t = tables[keys];
  if (!t) {
    t = std::make_unique<M>();
    for (uint64_t k = 0; k < keys; ++k) t->Store(k, k);
  }
  return *t;
}

template <typename M>
void BM_Load(benchmark::State& state) {
  auto keys = static_cast<uint64_t>(state.range(0));
  M& m = Shared<M>(keys);
  auto seq = Sequence(state.thread_index(), keys);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Load(seq[i++ & (seq.size() - 1)]));
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename M>
void BM_Store(benchmark::State& state) {
  auto keys = static_cast<uint64_t>(state.range(0));
  M& m = Shared<M>(keys);
  auto seq = Sequence(state.thread_index(), keys);
  size_t i = 0;
  for (auto _ : state) {
    uint64_t k = seq[i++ & (seq.size() - 1)];
    m.Store(k, k + i);
  }
  state.SetItemsProcessed(state.iterations());
}

void Args(benchmark::internal::Benchmark* b) {
  int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  b->Arg(4096)->Arg(65536)->Threads(1)->Threads(4);
  if (all != 1 && all != 4) b->Threads(all);
  b->UseRealTime();
}

BENCHMARK_TEMPLATE(BM_Load, XMap)->Name("MapLoad")->Apply(Args);
BENCHMARK_TEMPLATE(BM_Load, RefMap)->Name("RefLoad")->Apply(Args);
BENCHMARK_TEMPLATE(BM_Store, XMap)->Name("MapStore")->Apply(Args);
BENCHMARK_TEMPLATE(BM_Store, RefMap)->Name("RefStore")->Apply(Args);
BENCHMARK_TEMPLATE(BM_Load, RecordRefMap)->Name("RecLoad")->Apply(Args);
BENCHMARK_TEMPLATE(BM_Store, RecordRefMap)->Name("RecStore")->Apply(Args);

// Collects the library's own per-run results (its item counts are summed over threads once all have
// stopped) and prints the comparison at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;  // MapLoad, RefStore, ...
      std::string kind = name.substr(0, 3);  // Map, Ref or Rec
      std::string op = name.substr(3);
      auto keys = std::stoll(r.run_name.args);
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      Sample& s = samples_[{op, keys, static_cast<int>(r.threads)}];
      auto& series = kind == "Map" ? s.map : kind == "Rec" ? s.rec : s.ref;
      series.push_back({r.GetAdjustedRealTime(), r.GetAdjustedCPUTime(), it->second.value});
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nxsync::Map against unordered_map + shared_mutex, updated in place (ref) and with a fresh record "
        "per update (rec); wall ns per operation over all threads, cpu ns per operation; throughput "
        "ratios map/ref and map/rec, above 1 is faster\n");
    for (const auto& [key, s] : samples_) {
      const auto& [op, keys, threads] = key;
      size_t rounds = std::min({s.map.size(), s.ref.size(), s.rec.size()});
      if (rounds == 0) continue;
      std::vector<double> ratios, rec_ratios;
      std::printf("  %-5s keys=%-6lld threads=%-3d", op.c_str(), keys, threads);
      for (size_t i = 0; i < rounds; ++i) {
        ratios.push_back(s.map[i].ops / s.ref[i].ops);
        rec_ratios.push_back(s.map[i].ops / s.rec[i].ops);
        std::printf("  map %.1f ns (cpu %.1f) ref %.1f ns (cpu %.1f) rec %.1f ns (cpu %.1f) ratios %.2f %.2f",
                    s.map[i].ns, s.map[i].cpu, s.ref[i].ns, s.ref[i].cpu, s.rec[i].ns, s.rec[i].cpu, ratios.back(),
                    rec_ratios.back());
      }
      std::sort(ratios.begin(), ratios.end());
      std::sort(rec_ratios.begin(), rec_ratios.end());
      if (rounds > 1) {
        std::printf("  median ratio map/ref %.2f, map/rec %.2f", ratios[rounds / 2], rec_ratios[rounds / 2]);
      }
      std::printf("\n");
    }
  }

 private:
  struct Point {
    double ns;   // wall time per operation, all threads together
    double cpu;  // processor time per operation
    double ops;  // operations per second over all threads
  };
  struct Sample {
    std::vector<Point> map, ref, rec;
  };
  std::map<std::tuple<std::string, long long, int>, Sample> samples_;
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
