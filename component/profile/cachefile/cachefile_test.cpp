#include "component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test/kit/log_capture.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"

namespace component::profile::cachefile {
namespace {

namespace asio = boost::asio;
using common::IP;
namespace fs = std::filesystem;

IP Ip(std::string_view s) { return *IP::Parse(s); }

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override { StoreSelected.store(true); }
  void TearDown() override { StoreSelected.store(true); }

  // Runs a write to its end on the task pool, as an engine task would.
  template <typename T>
  T Await(asio::awaitable<T> write) {
    return Pool().Run(std::move(write));
  }
  // Made on first use, so that the test that forks does so before any thread runs.
  testkit::TaskPool& Pool() {
    if (!pool_) pool_.emplace(2);
    return *pool_;
  }

  std::optional<testkit::TaskPool> pool_;
  testkit::TempDir dir_{"korvex_cachefile"};
  std::string path_ = dir_.File("cache.db");
};

TEST_F(CacheFileTest, StateSurvivesReopen) {
  EtagWithHash etag;
  for (int i = 0; i < 16; ++i) etag.Hash.md5[i] = static_cast<uint8_t>(i + 1);
  etag.ETag = "\"abc\"";
  etag.Time =
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  {
    auto f = CacheFile::Open(path_);
    ASSERT_TRUE(f->HasDB());
    Await(f->SetSelected("Proxy", "node-a"));
    Await(f->SetSelected("Auto", ""));
    Await(f->SetETagWithHash("https://example.com/rules.yaml", etag));
    Await(f->SetSubscriptionInfo("provider", "upload=1; download=2"));
    auto v4 = f->FakeIpStore();
    Await(v4.PutByHost("example.org", Ip("198.18.0.5")));
    Await(v4.PutByIP(Ip("198.18.0.5"), "example.org"));
    auto v6 = f->FakeIpStore6();
    Await(v6.PutByHost("example.net", Ip("fc00::5")));
  }
  auto f = CacheFile::Open(path_);
  ASSERT_TRUE(f->HasDB());
  auto selected = f->SelectedMap();
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(*selected, (std::map<std::string, std::string>{{"Auto", ""}, {"Proxy", "node-a"}}));
  EXPECT_EQ(f->GetETagWithHash("https://example.com/rules.yaml"), etag);
  EXPECT_EQ(f->GetSubscriptionInfo("provider"), "upload=1; download=2");
  EXPECT_EQ(f->FakeIpStore().GetByHost("example.org"), Ip("198.18.0.5"));
  EXPECT_EQ(f->FakeIpStore().GetByIP(Ip("198.18.0.5")), "example.org");
  EXPECT_EQ(f->FakeIpStore6().GetByHost("example.net"), Ip("fc00::5"));
  EXPECT_FALSE(f->FakeIpStore().GetByHost("example.net").has_value());  // buckets are separate
}

TEST_F(CacheFileTest, StoreSelectedGatesOnlySelections) {
  auto f = CacheFile::Open(path_);
  Await(f->SetSelected("before", "x"));
  StoreSelected.store(false);
  Await(f->SetSelected("Proxy", "node-a"));
  EXPECT_FALSE(f->SelectedMap().has_value());
  Await(f->SetSubscriptionInfo("p", "info"));
  EXPECT_EQ(f->GetSubscriptionInfo("p"), "info");
  StoreSelected.store(true);
  EXPECT_EQ(*f->SelectedMap(), (std::map<std::string, std::string>{{"before", "x"}}));
}

TEST_F(CacheFileTest, FakeIpStore) {
  auto f = CacheFile::Open(path_);
  auto s = f->FakeIpStore();
  Await(s.PutByHost("example.org", Ip("198.18.0.5")));
  Await(s.PutByIP(Ip("198.18.0.5"), "example.org"));
  Await(s.DelByIP(Ip("198.18.0.5")));
  EXPECT_FALSE(s.GetByHost("example.org").has_value());
  EXPECT_FALSE(s.GetByIP(Ip("198.18.0.5")).has_value());

  // A mapped IPv4 address takes 16 bytes and reads back as IPv6.
  Await(s.PutByHost("mapped.example", Ip("::ffff:198.18.0.9")));
  auto mapped = s.GetByHost("mapped.example");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->Is6());
  EXPECT_EQ(mapped->Unmap(), Ip("198.18.0.9"));

  ASSERT_TRUE(
      Await(f->Update([](CacheFile::Txn& t) { return t.Put(BucketFakeip, "five.example", "12345"); })));
  EXPECT_FALSE(s.GetByHost("five.example").has_value());
  // A bucket the store does not have reads as empty and refuses writes.
  EXPECT_FALSE(Await(f->Update([](CacheFile::Txn& t) { return t.Put("nosuch", "k", "v"); })).has_value());
  EXPECT_FALSE(f->Get("nosuch", "k").has_value());

  // The offset keys live beside the hosts.
  Await(s.PutByHost("key-offset-fake-ip", Ip("198.18.3.4")));
  EXPECT_EQ(s.GetByHost("key-offset-fake-ip"), Ip("198.18.3.4"));

  EXPECT_TRUE(Await(f->FakeIpStore6().FlushFakeIP()).has_value());  // empty bucket
  EXPECT_TRUE(Await(s.FlushFakeIP()).has_value());
  EXPECT_FALSE(s.GetByHost("mapped.example").has_value());
}

TEST_F(CacheFileTest, ConcurrentWritesAllLand) {
  auto f = CacheFile::Open(path_);
  std::vector<std::future<void>> writes;
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 25; ++i)
      writes.push_back(Pool().Spawn(f->SetSubscriptionInfo(fmt::format("p{}-{}", t, i), std::to_string(i))));
  for (auto& w : writes) w.get();
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 25; ++i)
      EXPECT_EQ(f->GetSubscriptionInfo(fmt::format("p{}-{}", t, i)), std::to_string(i));
}

// A write leaves the engine thread free: its transaction runs on the store's writer thread while the
// awaiting task is parked, and the task resumes on its own strand with the write visible. Here the
// transaction can only finish once another task has run on the pool's one thread.
TEST_F(CacheFileTest, WriteDoesNotHoldTheEngineThread) {
  auto f = CacheFile::Open(path_);
  testkit::TaskPool one(1);
  std::promise<void> in_work, other_ran;
  std::shared_future<void> other = other_ran.get_future().share();
  auto strand = asio::make_strand(one.Executor());
  bool saw_other = false, on_strand = false;
  std::optional<std::string> read_back;
  auto work = [&](CacheFile::Txn& t) {
    in_work.set_value();
    saw_other = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return t.Put(BucketSubscriptionInfo, "p", "v");
  };
  auto task = [&]() -> asio::awaitable<common::Result<void>> {
    auto r = co_await f->Update(work);
    on_strand = strand.running_in_this_thread();
    read_back = f->Get(BucketSubscriptionInfo, "p");
    co_return r;
  };
  auto write = asio::co_spawn(strand, task(), asio::use_future);
  in_work.get_future().wait();
  one.Run([&]() -> asio::awaitable<void> {
    other_ran.set_value();
    co_return;
  }());
  EXPECT_TRUE(write.get().has_value());
  EXPECT_TRUE(saw_other);
  EXPECT_TRUE(on_strand);
  EXPECT_EQ(read_back, "v");
}

// Writes queued while a transaction commits share the next one, in order; when one of them fails, the
// shared transaction is dropped and each runs again alone, so only the failing one reports it.
TEST_F(CacheFileTest, QueuedWritesShareATransaction) {
  auto f = CacheFile::Open(path_);
  std::promise<void> in_gate, open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  auto gate_work = [&](CacheFile::Txn& t) {
    in_gate.set_value();
    gate.wait();
    return t.Put(BucketSubscriptionInfo, "gate", "1");
  };
  asio::io_context io;
  std::vector<std::future<common::Result<void>>> results;
  results.push_back(asio::co_spawn(io, f->Update(gate_work), asio::use_future));
  io.poll();
  in_gate.get_future().wait();  // the writer is inside the gate's transaction

  constexpr int kWrites = 5;
  std::vector<int> runs(kWrites);
  std::vector<int> order;
  for (int i = 0; i < kWrites; ++i) {
    auto work = [&, i](CacheFile::Txn& t) -> common::Result<void> {
      ++runs[i];
      order.push_back(i);
      if (i == 2) return t.Put("nosuch", "k", "v");
      return t.Put(BucketSubscriptionInfo, fmt::format("w{}", i), std::to_string(i));
    };
    results.push_back(asio::co_spawn(io, f->Update(work), asio::use_future));
  }
  io.poll();  // all five are queued behind the gate
  open_gate.set_value();
  io.run();

  EXPECT_EQ(runs, (std::vector<int>{2, 2, 2, 1, 1}));  // the batch stopped at the failing work
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0, 1, 2, 3, 4}));
  for (int i = 0; i <= kWrites; ++i) {
    auto r = results[i].get();
    EXPECT_EQ(r.has_value(), i != 3) << i;  // results[3] is write 2
  }
  for (int i = 0; i < kWrites; ++i)
    EXPECT_EQ(f->GetSubscriptionInfo(fmt::format("w{}", i)), i == 2 ? "" : std::to_string(i));
}

std::string Hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(EtagWithHash, MessagePackBytes) {
  EtagWithHash e;
  for (int i = 0; i < 16; ++i) e.Hash.md5[i] = static_cast<uint8_t>(i);
  e.ETag = "abc";
  struct Case {
    std::chrono::system_clock::time_point t;
    const char* time_hex;
  } cases[] = {
      {std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), "d6ff6553f100"},
      {std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(1)),
       "d7ff000000046553f100"},
      {std::chrono::system_clock::time_point(std::chrono::seconds(-1)), "c70cff00000000ffffffffffffffff"},
      {std::chrono::system_clock::time_point(std::chrono::seconds(-2) + std::chrono::nanoseconds(500)),
       "c70cff000001f4fffffffffffffffe"},
  };
  for (const auto& c : cases) {
    e.Time = c.t;
    std::string wire = EncodeEtagWithHash(e);
    EXPECT_EQ(Hex(wire), std::string("83a448617368c410000102030405060708090a0b0c0d0e0fa4455461") +
                             "67a3616263a454696d65" + c.time_hex);
    EXPECT_EQ(DecodeEtagWithHash(wire), e);
  }
}

TEST(EtagWithHash, DecodingFaults) {
  EXPECT_EQ(DecodeEtagWithHash(""), EtagWithHash{});
  EXPECT_EQ(DecodeEtagWithHash("\xc1garbage"), EtagWithHash{});
  // "Hash" of 15 bytes: nothing is taken.
  std::string short_hash = "\x83\xa4Hash\xc4\x0f" + std::string(15, '\x01') +
                           "\xa4"
                           "ETag\xa1x\xa4Time\xd6\xff" +
                           std::string(4, '\0');
  EXPECT_EQ(DecodeEtagWithHash(short_hash), EtagWithHash{});
  // A "Time" of the wrong kind keeps the fields before it.
  EtagWithHash e;
  e.Hash.md5.fill(7);
  e.ETag = "kept";
  std::string wire = EncodeEtagWithHash(e);
  ASSERT_EQ(Hex(wire.substr(wire.size() - 6)), "d6ff00000000");
  std::string prefix = wire.substr(0, wire.size() - 6);
  EXPECT_EQ(DecodeEtagWithHash(prefix + "\xa1x"), e);
  // So does a record cut short inside "Time".
  e.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::string full = EncodeEtagWithHash(e);
  EtagWithHash kept = e;
  kept.Time = {};
  EXPECT_EQ(DecodeEtagWithHash(full.substr(0, full.size() - 2)), kept);
  EXPECT_EQ(DecodeEtagWithHash(full), e);
}

TEST_F(CacheFileTest, ETagKeys) {
  auto f = CacheFile::Open(path_);
  EXPECT_EQ(f->GetETagWithHash("https://never.example/"), EtagWithHash{});
  // URLs beyond the store's key size still keep their records apart.
  std::string long_url = "https://example.com/sub?token=" + std::string(2000, 'a');
  EtagWithHash a, b;
  a.ETag = "a";
  b.ETag = "b";
  Await(f->SetETagWithHash(long_url, a));
  Await(f->SetETagWithHash(long_url + "b", b));
  EXPECT_EQ(f->GetETagWithHash(long_url).ETag, "a");
  EXPECT_EQ(f->GetETagWithHash(long_url + "b").ETag, "b");
}

TEST_F(CacheFileTest, DamagedFileIsReplaced) {
  // Shorter than a page, and several pages of random bytes.
  for (int size : {100, 10000}) {
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      std::mt19937 gen(42);
      for (int i = 0; i < size; ++i) out.put(static_cast<char>(gen()));
    }
    std::unique_ptr<CacheFile> f;
    auto logs = testkit::LogCapture::During([&] { f = CacheFile::Open(path_); });
    ASSERT_TRUE(f->HasDB()) << size;
    EXPECT_NE(std::find(logs.begin(), logs.end(), "[CacheFile] remove invalid cache file and create new one"),
              logs.end())
        << size;
    Await(f->SetSubscriptionInfo("p", "fresh"));
    EXPECT_EQ(f->GetSubscriptionInfo("p"), "fresh");
  }
}

TEST_F(CacheFileTest, WithoutStoreEverythingIsEmpty) {
  fs::create_directory(path_);  // a directory where the file should be: not a store, cannot be removed
  fs::create_directory(path_ + "/keep");
  auto f = CacheFile::Open(path_);
  ASSERT_FALSE(f->HasDB());
  Await(f->SetSelected("g", "p"));
  EXPECT_FALSE(f->SelectedMap().has_value());
  EXPECT_EQ(f->GetSubscriptionInfo("g"), "");
  Await(f->FakeIpStore().PutByHost("h", Ip("198.18.0.1")));
  EXPECT_FALSE(f->FakeIpStore().GetByHost("h").has_value());
  EXPECT_TRUE(Await(f->FakeIpStore().FlushFakeIP()).has_value());
}

// Runs only inside the process started by SecondProcessWaitsForTheLockThenFails: opens the cache
// file named by the environment, reports on the "ready" descriptor whether it holds the database,
// and keeps it until the "done" descriptor is written.
TEST(CacheFileChild, HoldTheLock) {
  const char* path = std::getenv("KORVEX_CACHEFILE_CHILD");
  if (!path) GTEST_SKIP() << "runs only as a child process";
  const int ready = std::atoi(std::getenv("KORVEX_CACHEFILE_READY"));
  const int done = std::atoi(std::getenv("KORVEX_CACHEFILE_DONE"));
  auto f = CacheFile::Open(path);
  char c = f->HasDB() ? 'y' : 'n';
  (void)!write(ready, &c, 1);
  (void)!read(done, &c, 1);
  _exit(0);
}

TEST_F(CacheFileTest, SecondProcessWaitsForTheLockThenFails) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // The other process is this test binary started afresh: after a fork, a threaded process may only
  // exec, so its arguments and environment are made first.
  std::vector<std::string> env = {"KORVEX_CACHEFILE_CHILD=" + path_,
                                  "KORVEX_CACHEFILE_READY=" + std::to_string(ready[1]),
                                  "KORVEX_CACHEFILE_DONE=" + std::to_string(done[0])};
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  char arg0[] = "cachefile_child";
  char filter[] = "--gtest_filter=CacheFileChild.HoldTheLock";
  char* argv[] = {arg0, filter, nullptr};
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  std::unique_ptr<CacheFile> f;
  auto start = std::chrono::steady_clock::now();
  auto logs = testkit::LogCapture::During([&] { f = CacheFile::Open(path_); });
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(f->HasDB());
  EXPECT_GE(waited, FileLockTimeout - std::chrono::milliseconds(50));
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[CacheFile] can't open cache file: timeout"), logs.end());

  (void)!write(done[1], "x", 1);
  waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  // Released with the other process: the file opens again.
  EXPECT_TRUE(CacheFile::Open(path_)->HasDB());
}

}  // namespace
}  // namespace component::profile::cachefile
