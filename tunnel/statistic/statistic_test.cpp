/*
 * Checks the byte accounting, rates, JSON and request hook of the traffic manager, with in-memory
 * pipes in place of sockets. Tracked puts a TCP tracker on one pipe end and joins it to a manager
 * local to the test; Exchange moves known byte counts through it both ways, so the counters can be
 * compared exactly. No ticker runs on these managers: the tests call Tick by hand, and the rates
 * do not depend on time.
 */
#include <gtest/gtest.h>

#include "common/net/pipe.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel_testutil.h"

namespace tunnel::statistic {
namespace {

using common::Result;
using testutil::ChainConn;
using testutil::RunTask;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Pair {
  std::shared_ptr<tcpTracker> tracker;
  common::net::ConnPtr peer;
};

// A chain of "DIRECT" gives an unproxied tracker, another name a proxied one. upload is the count
// the tracker starts with.
Pair Tracked(Manager& m, const std::string& chain, int64_t upload, bool push) {
  auto [a, b] = common::net::Pipe();
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "example.com";
  md->DstPort = 443;
  return {NewTCPTracker(std::make_shared<ChainConn>(a, chain), &m, md, nullptr, upload, 0, push), b};
}

// Writes `up` through the tracker and reads `down` bytes back from the peer side.
void Exchange(Pair& p, std::string_view up, std::string_view down) {
  RunTask([&]() -> common::net::Task<void> {
    // Peer and size are parameters, not captures, so they live in the coroutine's own frame once
    // it is spawned.
    auto reader = [](common::net::ConnPtr peer, size_t n) -> common::net::Task<void> {
      std::vector<uint8_t> buf(n);
      size_t got = 0;
      while (got < n) {
        auto r = co_await peer->Read(std::span(buf).subspan(got));
        if (!r) break;
        got += *r;
      }
    };
    auto writer = [](common::net::ConnPtr peer, std::string s) -> common::net::Task<void> {
      (void)co_await peer->Write(Bytes(s));
    };
    auto rd = reader(p.peer, up.size());
    // The reader starts before the write, so a write that waits for its peer to take the bytes can
    // finish.
    common::Spawn(std::move(rd));
    (void)co_await p.tracker->Write(Bytes(up));
    common::Spawn(writer(p.peer, std::string(down)));
    std::vector<uint8_t> buf(down.size());
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until all have arrived or an
    // error ends it.
    while (got < down.size()) {
      auto r = co_await p.tracker->Read(std::span(buf).subspan(got));
      if (!r) break;
      got += *r;
    }
  }());
}

TEST(Statistic, CountsTotalsProxiedAndRates) {
  Manager m;
  auto proxied = Tracked(m, "proxy-a", 0, true);
  auto direct = Tracked(m, "DIRECT", 0, true);
  Exchange(proxied, "hello", "world!");
  Exchange(direct, "abc", "de");
  // Upload is 5 + 3 and download 6 + 2; only the 5 and 6 of proxy-a are proxied.
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{8, 8}));
  EXPECT_EQ(m.ProxyTotal(), (std::pair<int64_t, int64_t>{5, 6}));
  EXPECT_EQ(proxied.tracker->Info().UploadTotal.load(), 5);
  EXPECT_EQ(proxied.tracker->Info().DownloadTotal.load(), 6);
  // The rates are the bytes of the last full ticker second.
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{8, 8}));
  EXPECT_EQ(m.ProxyNow(), (std::pair<int64_t, int64_t>{5, 6}));
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
  m.ResetStatistic();
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{0, 0}));
  // A reset clears the manager's counters but not those of the trackers.
  EXPECT_EQ(proxied.tracker->Info().UploadTotal.load(), 5);
}

TEST(Statistic, InitialUploadAndUnpushedTrackers) {
  Manager m;
  auto handed = Tracked(m, "p", 7, true);
  EXPECT_EQ(m.Total().first, 7);
  EXPECT_EQ(handed.tracker->Info().UploadTotal.load(), 7);
  auto quiet = Tracked(m, "p", 3, false);
  Exchange(quiet, "xyz", "q");
  // The second tracker's 3 initial and 3 written bytes reach only its own counter, which ends at
  // 6, while the manager stays at the 7 of the first.
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{7, 0}));
  EXPECT_EQ(quiet.tracker->Info().UploadTotal.load(), 6);
  EXPECT_EQ(m.Snapshot().Connections.size(), 2u);  // listed although it counts nothing
}

TEST(Statistic, SnapshotJSONAndCloseById) {
  Manager m;
  auto empty = m.Snapshot().ToJSON();
  EXPECT_TRUE(empty["connections"].is_null());
  EXPECT_EQ(empty["memory"], 0);
  // Besides returning the figure, this call stores it for the snapshot checked below.
  EXPECT_GT(m.Memory(), 0u);

  auto p = Tracked(m, "proxy-a", 0, true);
  Exchange(p, "hi", "");
  auto j = m.Snapshot().ToJSON();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // ordered_json keeps insertion order, so this also fixes the order of the keys in the output.
  EXPECT_EQ(keys, (std::vector<std::string>{"downloadTotal", "uploadTotal", "connections", "memory"}));
  ASSERT_EQ(j["connections"].size(), 1u);
  auto c = j["connections"][0];
  keys.clear();
  for (auto& [k, v] : c.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains",
                                            "providerChains", "rule", "rulePayload"}));
  EXPECT_EQ(c["upload"], 2);
  EXPECT_EQ(c["chains"], nlohmann::ordered_json::array({"proxy-a"}));
  EXPECT_EQ(c["metadata"]["host"], "example.com");
  EXPECT_EQ(c["metadata"]["remoteDestination"], "127.0.0.1");
  EXPECT_GT(j["memory"].get<uint64_t>(), 0u);

  auto found = m.Get(p.tracker->ID());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Close());
  EXPECT_EQ(m.Get(p.tracker->ID()), nullptr);
  // The peer sees the end of the stream.
  auto r = RunTask([&]() -> common::net::Task<Result<size_t>> {
    std::array<uint8_t, 4> b;
    co_return co_await p.peer->Read(b);
  }());
  EXPECT_FALSE(r);
}

TEST(Statistic, RequestHookSeesEveryNewTracker) {
  Manager m;
  std::vector<std::string> seen;
  SetRequestHook([&](const TrackerPtr& t) { seen.push_back(t->ID()); });
  auto p = Tracked(m, "x", 0, true);
  // The hook is process-wide and refers to the local seen, so it has to be removed before the test
  // ends.
  SetRequestHook(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], p.tracker->ID());
}

}  // namespace
}  // namespace tunnel::statistic
