/*
 * Exercises the concurrent map from one thread with exact results and table sizes, from threads
 * held at chosen points of a resize, and from threads racing freely. The custom hashes put keys
 * into chosen chains, so a test can fill one chain or cross a growth threshold at a known entry
 * count. Stats makes resizes observable through bucket counts, seed and generation. A gated test
 * fills the map, installs the gate's hooks, starts each thread after the previous one reported its
 * event, and opens the gate before joining.
 */
#include "common/xsync/map.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace common::xsync {
namespace {

// Root index = key, tag 0: every key of a chain shares its tag, so lookups must compare keys.
struct IndexHash {
  // The map drops the low 7 tag bits and masks the rest, so key 160 falls in chain 160 & 31 = 0 of
  // 32 buckets and 160 & 63 = 32 of 64. The seed is ignored, so reseeding moves no key.
  uint64_t operator()(uint64_t, int64_t k) const { return static_cast<uint64_t>(k) << 7; }
};

// Squeezes all keys into a few chains with few distinct tags.
struct CollideHash {
  // Keys equal modulo 6 get the same hash: 4 and 10 both give chain 4 with tag 1. Growth cannot
  // separate them, so overflow chains stay long and only the key comparison tells them apart.
  uint64_t operator()(uint64_t, int64_t k) const { return (static_cast<uint64_t>(k % 6) << 7) | (k % 3); }
};

// Values long enough to live on the heap, so that a read of a freed record shows under ASan.
std::string Val(int64_t k, int64_t version = 0) {
  return "value-" + std::to_string(k) + "-" + std::to_string(version) + "-padding-padding-padding";
}

TEST(MapTest, EmptyMapAllocatesOnFirstUse) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Load("a"), std::make_pair(0, false));
  EXPECT_EQ(m.Size(), 0);
  int calls = 0;
  m.Range([&](const std::string&, int) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(m.Stats().RootBuckets, 32);
}

TEST(MapTest, BasicOperations) {
  Map<std::string, std::string> m;
  m.Store("k", "v1");
  EXPECT_EQ(m.Load("k"), std::make_pair(std::string("v1"), true));
  m.Store("k", "v2");
  EXPECT_EQ(m.Load("k").first, "v2");
  EXPECT_EQ(m.Size(), 1);

  EXPECT_EQ(m.LoadOrStore("k", "v3"), std::make_pair(std::string("v2"), true));
  EXPECT_EQ(m.Load("k").first, "v2");
  EXPECT_EQ(m.LoadOrStore("n", "v3"), std::make_pair(std::string("v3"), false));

  EXPECT_EQ(m.LoadAndDelete("absent"), std::make_pair(std::string(), false));
  EXPECT_EQ(m.Size(), 2);
  EXPECT_EQ(m.LoadAndDelete("k"), std::make_pair(std::string("v2"), true));
  EXPECT_EQ(m.Size(), 1);
  EXPECT_FALSE(m.Load("k").second);
}

TEST(MapTest, AddressKeysAndSmallIntegers) {
  Map<AddrPort, bool> addrs;
  AddrPort a(IP::V4(127, 0, 0, 1), 80), b(IP::V4(127, 0, 0, 1), 81);
  addrs.Store(a, true);
  EXPECT_TRUE(addrs.Load(a).second);
  EXPECT_FALSE(addrs.Load(b).second);
  Map<uint16_t, int> ports;
  for (int i = 0; i < 1000; ++i) ports.Store(static_cast<uint16_t>(i), i);
  EXPECT_EQ(ports.Size(), 1000);
  EXPECT_EQ(ports.Load(999).first, 999);
}

TEST(MapTest, ComputeResults) {
  Map<int64_t, int> m;
  m.Store(1, 10);
  struct Case {
    int64_t key;
    ComputeOp op;
    std::pair<int, bool> want;
    bool present_after;
  };
  // (compute-only results): present key cancel/update/delete; absent key cancel/delete/update.
  const Case cases[] = {
      {1, ComputeCancel, {10, true}, true},  {1, ComputeUpdate, {11, true}, true},
      {1, ComputeDelete, {11, false}, false}, {2, ComputeCancel, {0, false}, false},
      {2, ComputeDelete, {0, false}, false}, {2, ComputeUpdate, {1, true}, true},
  };
  // The cases share one map and run in order: cancel leaves 10, update stores 10 + 1, and delete
  // hands back that 11 with false, as the flag here means present afterwards. For the absent key 2
  // the callback sees 0, so its update stores 1.
  for (const Case& c : cases) {
    auto got = m.Compute(c.key, [&](const int& old, bool) { return std::pair<int, ComputeOp>(old + 1, c.op); });
    EXPECT_EQ(got, c.want) << c.key << " op " << c.op;
    EXPECT_EQ(m.Load(c.key).second, c.present_after);
  }
}

TEST(MapTest, OverflowBucketAndRefusedShrink) {
  Map<int64_t, int, IndexHash> m;
  for (int64_t i = 0; i < 6; ++i) m.Store(i * 32, static_cast<int>(i));  // all in root bucket 0
  MapStats st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 32);
  // Five entries fill the root, and with only 5 in the map, far under the growth threshold of 120,
  // the sixth gets an overflow bucket: 32 + 1.
  EXPECT_EQ(st.TotalBuckets, 33);
  EXPECT_EQ(st.Generation, 0u);
  for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(m.Load(i * 32).first, i);
  // Emptying the overflow bucket asks for a shrink, which a table of minimum length refuses.
  EXPECT_TRUE(m.LoadAndDelete(5 * 32).second);
  st = m.Stats();
  EXPECT_EQ(st.Generation, 0u);
  EXPECT_EQ(st.TotalShrinks, 0);
  // The freed slot is reused.
  m.Store(7 * 32, 7);
  // An emptied overflow bucket stays linked, so key 224 takes its slot and no bucket is allocated.
  EXPECT_EQ(m.Stats().TotalBuckets, 33);
}

TEST(MapTest, GrowsAtThresholdAndShrinksBack) {
  Map<int64_t, std::string, IndexHash> m;
  for (int64_t k = 0; k < 121; ++k) m.Store(k, Val(k));  // 3 or 4 per chain, none full
  m.Store(128, Val(128));                                  // fills chain 0 without a growth check
  MapStats st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 32);
  EXPECT_EQ(st.Size, 122);
  uint64_t seed = st.Seed;

  // The threshold is 32 * 5 * 0.75 = 120, checked only when the chain has no free slot; that is
  // why 128 could go in as entry 122. The store grows the table, then retries and puts 160 in
  // chain 32.
  m.Store(160, Val(160));  // full chain with 122 > 120 entries: grow first
  st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 64);
  EXPECT_EQ(st.TotalGrowths, 1);
  EXPECT_EQ(st.Size, 123);
  EXPECT_EQ(st.Seed, seed);
  // Starting and ending a resize each add 1.
  EXPECT_EQ(st.Generation, 2u);
  for (int64_t k = 0; k < 121; ++k) ASSERT_EQ(m.Load(k).first, Val(k));
  EXPECT_EQ(m.Load(160).first, Val(160));

  // Down to 3 entries: no bucket-emptying deletion may shrink while more than 2 remain.
  std::vector<int64_t> keys;
  m.Range([&](const int64_t& k, const std::string&) { return keys.push_back(k), true; });
  for (int64_t k : keys) {
    if (k != 1 && k != 2 && k != 3) m.LoadAndDelete(k);
  }
  st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 64);
  EXPECT_EQ(st.TotalShrinks, 0);
  m.LoadAndDelete(3);  // empties chain 3 with 2 entries left: 2 <= 64*5/128
  st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 32);
  EXPECT_EQ(st.TotalShrinks, 1);
  EXPECT_EQ(st.Size, 2);
  EXPECT_NE(st.Seed, seed);
  EXPECT_EQ(m.Load(1).first, Val(1));
  EXPECT_EQ(m.Load(2).first, Val(2));
}

TEST(MapTest, GrowOnlyAndMinTableLen) {
  Map<int64_t, int, IndexHash> m(MapOptions{.MinTableLen = 64, .GrowOnly = true});
  EXPECT_EQ(m.Stats().RootBuckets, 64);
  // 64 chains take 320 keys, five each; key 320 returns to chain 0 with 320 entries stored, above
  // 64 * 5 * 0.75 = 240, and doubles the table.
  for (int64_t k = 0; k <= 64 * 5; ++k) m.Store(k, 1);  // the last meets a full chain
  EXPECT_EQ(m.Stats().RootBuckets, 128);
  for (int64_t k = 0; k <= 64 * 5; ++k) m.LoadAndDelete(k);
  EXPECT_EQ(m.Stats().RootBuckets, 128);
  EXPECT_EQ(m.Stats().TotalShrinks, 0);

  Map<int64_t, int> odd(MapOptions{.MinTableLen = 100});
  EXPECT_EQ(odd.Stats().RootBuckets, 128);
}

TEST(MapTest, ClearDropsEverything) {
  Map<int64_t, std::string, IndexHash> m;
  for (int64_t k = 0; k < 500; ++k) m.Store(k, Val(k));
  MapStats before = m.Stats();
  ASSERT_GT(before.RootBuckets, 32);
  m.Clear();
  MapStats after = m.Stats();
  EXPECT_EQ(after.Size, 0);
  EXPECT_EQ(after.RootBuckets, 32);
  EXPECT_NE(after.Seed, before.Seed);
  // A clear swaps tables like a resize but counts as neither growth nor shrink.
  EXPECT_EQ(after.TotalGrowths, before.TotalGrowths);
  EXPECT_EQ(after.TotalShrinks, before.TotalShrinks);
  EXPECT_FALSE(m.Load(7).second);
  m.Store(7, Val(7));
  EXPECT_EQ(m.Load(7).first, Val(7));
}

// Holds tasks at the resize hooks: a test waits for a count of events of one kind, and the tasks that
// block wait until it opens the gate.
class ResizeGate {
 public:
  // The event is counted before the thread blocks, so WaitFor can return while that thread is
  // still held. Waiting releases mu_, which lets other threads report their events. The callback
  // captures this, so the gate must stay in place while the hooks are in use.
  explicit ResizeGate(std::set<ResizeEvent> blocking) : blocking_(std::move(blocking)) {
    hooks.OnEvent = [this](ResizeEvent ev) {
      std::unique_lock l(mu_);
      ++counts_[static_cast<int>(ev)];
      cv_.notify_all();
      if (blocking_.count(ev) != 0) cv_.wait(l, [this] { return open_; });
    };
  }
  // Counts are cumulative, so an event that came before this call is not missed; n is a total, not
  // a number of new events.
  void WaitFor(ResizeEvent ev, int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return counts_[static_cast<int>(ev)] >= n; });
  }
  int Count(ResizeEvent ev) {
    std::lock_guard l(mu_);
    return counts_[static_cast<int>(ev)];
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

  ResizeHooks hooks;

 private:
  std::set<ResizeEvent> blocking_;
  std::mutex mu_;
  std::condition_variable cv_;
  int counts_[3] = {};
  bool open_ = false;
};

// 32 buckets holding 122 entries, chain 0 full: storing 160 next starts a grow.
void FillToGrowEdge(Map<int64_t, std::string, IndexHash>& m) {
  // Keys 0, 32, 64 and 96 take four slots of chain 0, and 128 takes the fifth. A failed ASSERT_EQ
  // here returns only from this helper, not from the calling test.
  for (int64_t k = 0; k < 121; ++k) m.Store(k, Val(k));
  m.Store(128, Val(128));
  ASSERT_EQ(m.Stats().RootBuckets, 32);
}

TEST(MapTest, HelperLimitMakesLaterWriterWait) {
  Map<int64_t, std::string, IndexHash> m;
  FillToGrowEdge(m);
  ResizeGate gate({ResizeEvent::StarterTransfer, ResizeEvent::HelperTransfer});
  // One helper slot: the second writer takes it, and the third finds the limit reached and goes
  // straight to waiting.
  gate.hooks.MaxHelpers = 1;
  m.SetResizeHooks(&gate.hooks);

  // Held after publishing the new table and with no bucket locked, so the later writers can lock
  // their chains and notice the running resize.
  std::thread starter([&] { m.Store(160, Val(160)); });
  gate.WaitFor(ResizeEvent::StarterTransfer, 1);
  std::thread helper([&] { m.Store(1, Val(1, 1)); });
  gate.WaitFor(ResizeEvent::HelperTransfer, 1);
  std::atomic<bool> third_done{false};
  std::thread third([&] {
    m.Store(2, Val(2, 1));
    third_done = true;
  });
  gate.WaitFor(ResizeEvent::Wait, 1);  // only the third writer can wait while the others are held
  EXPECT_FALSE(third_done.load());
  EXPECT_EQ(m.Stats().Generation % 2, 1u);
  gate.Open();
  starter.join();
  helper.join();
  third.join();

  EXPECT_EQ(gate.Count(ResizeEvent::HelperTransfer), 1);  // the third writer never transferred
  EXPECT_EQ(gate.Count(ResizeEvent::StarterTransfer), 1);
  MapStats st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 64);
  EXPECT_EQ(st.Generation, 2u);
  EXPECT_EQ(st.Size, 123);
  EXPECT_EQ(m.Load(1).first, Val(1, 1));
  EXPECT_EQ(m.Load(2).first, Val(2, 1));
  EXPECT_EQ(m.Load(160).first, Val(160));
  // The gate is destroyed before the map, which keeps a raw pointer to its hooks.
  m.SetResizeHooks(nullptr);
}

TEST(MapTest, ClearDuringGrowClearsNothing) {
  Map<int64_t, std::string, IndexHash> m;
  FillToGrowEdge(m);
  ResizeGate gate({ResizeEvent::StarterTransfer});
  m.SetResizeHooks(&gate.hooks);

  std::thread starter([&] { m.Store(160, Val(160)); });
  gate.WaitFor(ResizeEvent::StarterTransfer, 1);
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    // Clear finds the resize running, so it helps and waits, then returns without clearing. One
    // claim covers at least 64 chains, so this thread moves all 32 while the starter is held.
    m.Clear();
    cleared = true;
  });
  gate.WaitFor(ResizeEvent::Wait, 1);
  EXPECT_FALSE(cleared.load());  // Clear returns only after the grow ended
  gate.Open();
  starter.join();
  clearer.join();

  MapStats st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 64);
  EXPECT_EQ(st.Generation, 2u);
  EXPECT_EQ(st.Size, 123);
  for (int64_t k = 0; k < 121; ++k) ASSERT_EQ(m.Load(k).first, Val(k));
  EXPECT_EQ(m.Load(160).first, Val(160));
  m.SetResizeHooks(nullptr);
}

TEST(MapTest, LoadOrStoreFnCreatesOnce) {
  for (int round = 0; round < 20; ++round) {
    Map<std::string, std::shared_ptr<int>> m;
    std::atomic<int> created{0};
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::pair<std::shared_ptr<int>, bool>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // The function runs under the chain's lock, so later threads find the finished entry. Each
        // thread writes only its own element of got, which is sized in advance.
        got[i] = m.LoadOrStoreFn("key", [&] {
          created.fetch_add(1);
          return std::make_shared<int>(i);
        });
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(created.load(), 1);
    int creators = 0;
    for (auto& [v, loaded] : got) {
      EXPECT_EQ(v, got[0].first);
      creators += loaded ? 0 : 1;
    }
    EXPECT_EQ(creators, 1);
  }
}

TEST(MapTest, RangeVisitorMayDeleteAndStop) {
  Map<int64_t, int> m;
  for (int64_t k = 0; k < 300; ++k) m.Store(k, 1);
  int calls = 0;
  m.Range([&](const int64_t&, int) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
  // The visitor runs after the chain's lock is released, so the nested delete can take it. Should
  // a delete shrink the table, Range goes on over the table it started with, which its guard keeps
  // alive.
  m.Range([&](const int64_t& k, int) { return m.LoadAndDelete(k), true; });
  EXPECT_EQ(m.Size(), 0);
  int left = 0;
  m.Range([&](const int64_t&, int) { return ++left, true; });
  EXPECT_EQ(left, 0);
}

TEST(MapTest, RangeUnderConcurrentInsertsReportsKeysOnce) {
  Map<int64_t, int64_t> m;
  for (int64_t k = 0; k < 2000; ++k) m.Store(k, k);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Each round adds a new key and removes the one 1500 below (2000 removes 500), so the size
    // stays near 2000. No key is inserted twice, so a repeat within one Range could only come from
    // the map.
    for (int64_t k = 2000; !stop.load(); ++k) {
      m.Store(k, k);
      m.LoadAndDelete(k - 1500);
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::set<int64_t> seen;
    m.Range([&](const int64_t& k, const int64_t& v) {
      EXPECT_EQ(k, v);
      EXPECT_TRUE(seen.insert(k).second) << "key reported twice: " << k;
      return true;
    });
  }
  stop = true;
  writer.join();
}

// Many threads run random operations on a shared map and on a reference guarded by per-key-group
// mutexes; each map operation runs under the mutex of its key, so the reference tells exactly what it
// must answer, while operations on other keys (sharing the same chains) run concurrently.
template <typename Hash>
void RunModel(int64_t key_space, int ops_per_thread, uint32_t seed) {
  Map<int64_t, std::string, Hash> m;
  constexpr int kStripes = 64;
  std::array<std::mutex, kStripes> locks;
  std::unordered_map<int64_t, std::string> model;
  std::mutex model_mu;  // guards the reference's structure; per-key stripes order operations
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  // Returns a copy and a presence flag, with an empty string when absent: the same shape as the
  // map's answers, so they compare directly.
  auto ref_get = [&](int64_t k) -> std::pair<std::string, bool> {
    std::lock_guard l(model_mu);
    auto it = model.find(k);
    return it == model.end() ? std::make_pair(std::string(), false) : std::make_pair(it->second, true);
  };
  auto ref_set = [&](int64_t k, std::string v) {
    std::lock_guard l(model_mu);
    model[k] = std::move(v);
  };
  auto ref_del = [&](int64_t k) {
    std::lock_guard l(model_mu);
    model.erase(k);
  };
  auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };

  const int threads = std::max(4u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(seed + t);
      for (int i = 0; i < ops_per_thread; ++i) {
        // Phases push the size up past the growth thresholds and back down below the shrink ones.
        bool filling = (i / 2000) % 2 == 0;
        int64_t k = static_cast<int64_t>(rng() % key_space);
        // Held for the whole iteration, so the map and the reference change together for this key.
        // Keys 64 apart share a mutex.
        std::lock_guard l(locks[k % kStripes]);
        auto want = ref_get(k);
        // While filling, 7 of the 10 values leave the key present and 1 removes it; otherwise 3
        // leave it and 5 remove it. Two only read.
        int op = static_cast<int>(rng() % 10);
        std::string v = Val(k, rng() % 1000);
        if (op < 3) {
          if (filling) {
            m.Store(k, v);
            ref_set(k, v);
          } else {
            check(m.LoadAndDelete(k) == want);
            ref_del(k);
          }
        } else if (op < 5) {
          check(m.Load(k) == want);
        } else if (op == 5) {
          auto got = m.LoadOrStore(k, v);
          check(got == (want.second ? want : std::make_pair(v, false)));
          if (!want.second) ref_set(k, v);
        } else if (op == 6) {
          auto got = m.LoadOrStoreFn(k, [&] { return v; });
          check(got == (want.second ? want : std::make_pair(v, false)));
          if (!want.second) ref_set(k, v);
        } else if (op == 7) {
          check(m.LoadAndDelete(k) == want);
          ref_del(k);
        } else if (op == 8) {
          auto got = m.Compute(k, [&](const std::string& old, bool loaded) {
            if (loaded != want.second || old != want.first) failures.fetch_add(1);
            return std::pair<std::string, ComputeOp>(v, filling ? ComputeUpdate : ComputeDelete);
          });
          if (filling) {
            check(got == std::make_pair(v, true));
            ref_set(k, v);
          } else {
            // After a delete the flag is false whether or not the key existed, and want.first is
            // empty for an absent key, so one check covers both.
            check(got == std::make_pair(want.first, false));
            ref_del(k);
          }
        } else {
          m.Store(k, v);
          ref_set(k, v);
        }
      }
    });
  }
  // This thread takes no stripe mutex, so it cannot check exact contents, only that a pass reports
  // a key once and that a value belongs to its key.
  std::thread ranger([&] {
    while (!done.load()) {
      std::set<int64_t> seen;
      m.Range([&](const int64_t& k, const std::string& v) {
        check(seen.insert(k).second);
        check(v.rfind("value-" + std::to_string(k) + "-", 0) == 0);
        return true;
      });
      (void)m.Size();
    }
  });
  for (auto& w : workers) w.join();
  // Set after the workers end, so Range runs alongside their writes, and before the join, since
  // the ranger loops until it sees it.
  done = true;
  ranger.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m.Size(), static_cast<int64_t>(model.size()));
  int64_t visited = 0;
  m.Range([&](const int64_t& k, const std::string& v) {
    ++visited;
    auto it = model.find(k);
    EXPECT_TRUE(it != model.end() && it->second == v) << k;
    return true;
  });
  EXPECT_EQ(visited, static_cast<int64_t>(model.size()));
  MapStats st = m.Stats();
  EXPECT_GT(st.TotalGrowths, 0);
  EXPECT_EQ(st.Generation % 2, 0u);
  EpochCollect();
}

// 300 keys share 6 hash values, 50 keys to a chain at most, whatever the table length.
TEST(MapModelTest, RandomOpsWithForcedCollisions) { RunModel<CollideHash>(300, 12000, 1); }
TEST(MapModelTest, RandomOpsSpreadKeys) { RunModel<ComparableHash>(4000, 12000, 7); }
TEST(MapModelTest, RandomOpsSmallTableChurn) { RunModel<IndexHash>(700, 12000, 3); }

TEST(MapModelTest, ConcurrentClearKeepsMapUsable) {
  Map<int64_t, std::string> m;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> ops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (; !stop.load(); ops.fetch_add(1)) {
        int64_t k = rng() % 2000;
        m.Store(k, Val(k));
        auto [v, ok] = m.Load(k);
        // Another thread may delete or clear k in between, so absence is allowed; a value found
        // must match, as every writer stores the same one for k.
        if (ok) {
          EXPECT_EQ(v, Val(k));
        }
        if (rng() % 4 == 0) m.LoadAndDelete(k);
      }
    });
  }
  // Each clear lands among writes in flight: the writers get some work done between two clears.
  for (int i = 0; i < 50; ++i) {
    for (int64_t until = ops.load() + 500; ops.load() < until;) std::this_thread::yield();
    m.Clear();
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Stats().Generation % 2, 0u);
  int64_t n = 0;
  m.Range([&](const int64_t& k, const std::string& v) {
    EXPECT_EQ(v, Val(k));
    return ++n, true;
  });
  // Size comes from counters and Range from the buckets, so they agree only if the resizes carried
  // the counts over.
  EXPECT_EQ(n, m.Size());
}

}  // namespace
}  // namespace common::xsync
