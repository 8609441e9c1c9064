// Load and Store of the concurrent map against std::unordered_map under a std::shared_mutex, at 1, 4
// and all threads. At exit the throughput ratio (map / reference) is printed per operation and
// thread count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/xsync/map.h"

namespace {

constexpr uint64_t kKeys = 1 << 16;

std::vector<uint64_t> Sequence(int thread) {
  std::mt19937_64 rng(thread + 1);
  std::vector<uint64_t> seq(1 << 14);
  for (auto& k : seq) k = rng() % kKeys;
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

common::xsync::Map<uint64_t, uint64_t>& SharedMap() {
  static auto* m = [] {
    auto* m = new common::xsync::Map<uint64_t, uint64_t>;
    for (uint64_t k = 0; k < kKeys; ++k) m->Store(k, k);
    return m;
  }();
  return *m;
}

RefMap& SharedRef() {
  static auto* m = [] {
    auto* m = new RefMap;
    for (uint64_t k = 0; k < kKeys; ++k) m->Store(k, k);
    return m;
  }();
  return *m;
}

// Throughput per (operation, threads), kept to print the ratios at exit.
struct Ratios {
  std::mutex mu;
  std::map<std::pair<std::string, int>, double> map_ops, ref_ops;
  ~Ratios() {
    std::printf("\nthroughput ratio xsync::Map / unordered_map+shared_mutex\n");
    for (const auto& [key, ops] : map_ops) {
      auto it = ref_ops.find(key);
      if (it == ref_ops.end() || it->second == 0) continue;
      std::printf("  %-6s threads=%-3d ratio=%.2f\n", key.first.c_str(), key.second, ops / it->second);
    }
  }
} g_ratios;

void Record(benchmark::State& state, const std::string& op, bool is_map, double seconds) {
  std::lock_guard l(g_ratios.mu);
  auto& table = is_map ? g_ratios.map_ops : g_ratios.ref_ops;
  // Per-thread throughputs add up; the last repetition wins.
  auto key = std::make_pair(op, state.threads());
  if (state.thread_index() == 0) table[key] = 0;
  table[key] += static_cast<double>(state.iterations()) / seconds;
}

template <typename M, bool kIsMap>
void BM_Load(benchmark::State& state, M& (*get)()) {
  M& m = get();
  auto seq = Sequence(state.thread_index());
  size_t i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Load(seq[i++ & (seq.size() - 1)]));
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(state.iterations());
  Record(state, "Load", kIsMap, took.count());
}

template <typename M, bool kIsMap>
void BM_Store(benchmark::State& state, M& (*get)()) {
  M& m = get();
  auto seq = Sequence(state.thread_index());
  size_t i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint64_t k = seq[i++ & (seq.size() - 1)];
    m.Store(k, k + i);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(state.iterations());
  Record(state, "Store", kIsMap, took.count());
}

void Threads(benchmark::internal::Benchmark* b) {
  int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  b->Threads(1)->Threads(4);
  if (all != 1 && all != 4) b->Threads(all);
  b->UseRealTime();
}

using XMap = common::xsync::Map<uint64_t, uint64_t>;
void BM_MapLoad(benchmark::State& s) { BM_Load<XMap, true>(s, &SharedMap); }
void BM_RefLoad(benchmark::State& s) { BM_Load<RefMap, false>(s, &SharedRef); }
void BM_MapStore(benchmark::State& s) { BM_Store<XMap, true>(s, &SharedMap); }
void BM_RefStore(benchmark::State& s) { BM_Store<RefMap, false>(s, &SharedRef); }
BENCHMARK(BM_MapLoad)->Apply(Threads);
BENCHMARK(BM_RefLoad)->Apply(Threads);
BENCHMARK(BM_MapStore)->Apply(Threads);
BENCHMARK(BM_RefStore)->Apply(Threads);

}  // namespace

BENCHMARK_MAIN();
