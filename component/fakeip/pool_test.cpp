#include "component/fakeip/pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "component/fakeip/cachefile_store.h"
#include "component/profile/cachefile/cachefile.h"
#include "test/kit/log_capture.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"

namespace component::fakeip {
namespace {

using common::IP;
using common::Prefix;
using profile::cachefile::CacheFile;
using testkit::TempDir;
namespace fs = std::filesystem;

IP Ip(std::string_view s) { return *IP::Parse(s); }
Prefix Net(std::string_view s) { return *Prefix::Parse(s); }

bool AnyContains(const std::vector<std::string>& lines, std::string_view part) {
  for (auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// A full disk: files of this process cannot grow past their present size while it lives.
class DiskFull {
 public:
  explicit DiskFull(const std::string& file) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = fs::file_size(file);
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~DiskFull() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

size_t CountContaining(const std::vector<std::string>& lines, std::string_view part) {
  size_t n = 0;
  for (auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

TEST(FakeIPPool, RangeBounds) {
  auto p = Pool::New(Net("198.18.0.1/16"), 1000, false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->Gateway(), Ip("198.18.0.1"));
  EXPECT_EQ((*p)->First(), Ip("198.18.0.4"));
  EXPECT_EQ((*p)->Broadcast(), Ip("198.18.255.255"));
  EXPECT_EQ((*p)->Lookup("a.com"), Ip("198.18.0.4"));

  auto v6 = Pool::New(Net("fdfe:dcba:9876::1/125"), 1000, false);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ((*v6)->First(), Ip("fdfe:dcba:9876::4"));
  EXPECT_EQ((*v6)->Broadcast(), Ip("fdfe:dcba:9876::7"));

  for (auto bad : {Prefix(Ip("198.18.0.0"), 30), Prefix(Ip("198.18.0.0"), 32), Prefix(Ip("fd00::"), 126),
                   Prefix(Ip("10.0.0.0"), 33), Prefix()}) {
    auto r = Pool::New(bad, 1000, false);
    ASSERT_FALSE(r.has_value()) << bad.String();
    EXPECT_EQ(r.error().Text(), "ipnet don't have valid ip");
    EXPECT_TRUE(r.error().Is(ErrInvalidRange));
  }
}

// The same hand-out rules hold for both stores.
class PoolStores : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) file_ = CacheFile::Open(dir_.File("cache.db"));
  }
  PoolPtr Make(std::string_view range, int size = 1000) {
    auto p = GetParam() ? Pool::NewOnCacheFile(Net(range), size, *file_) : Pool::New(Net(range), size, false);
    EXPECT_TRUE(p.has_value());
    EXPECT_EQ((*p)->Persistent(), GetParam());
    return *p;
  }
  TempDir dir_;
  std::unique_ptr<CacheFile> file_;
};

TEST_P(PoolStores, HandsOutInOrderAndWrapsTakingOverTheOldest) {
  auto p = Make("198.18.0.0/29");
  EXPECT_EQ(p->Lookup("a"), Ip("198.18.0.4"));
  EXPECT_EQ(p->Lookup("b"), Ip("198.18.0.5"));
  EXPECT_EQ(p->Lookup("c"), Ip("198.18.0.6"));
  EXPECT_EQ(p->Lookup("d"), Ip("198.18.0.4"));  // .7 is the last address, never handed out
  EXPECT_EQ(p->LookBack(Ip("198.18.0.4")), "d");
  EXPECT_EQ(p->Lookup("a"), Ip("198.18.0.5"));  // a was forgotten with .4; it takes .5 from b
  EXPECT_EQ(p->LookBack(Ip("198.18.0.5")), "a");
  EXPECT_EQ(p->Lookup("c"), Ip("198.18.0.6"));  // still known
  EXPECT_EQ(p->Lookup("b"), Ip("198.18.0.6"));  // after the wrap every hand-out takes over
  EXPECT_EQ(p->LookBack(Ip("198.18.0.6")), "b");
  EXPECT_FALSE(p->Exist(Ip("198.18.0.7")));
  EXPECT_FALSE(p->LookBack(Ip("198.18.0.7")).has_value());
}

TEST_P(PoolStores, NamesAreCaseFoldedAndLookBackFindsThem) {
  auto p = Make("198.18.0.1/16");
  IP a = p->Lookup("Example.COM");
  EXPECT_EQ(p->Lookup("example.com"), a);
  EXPECT_EQ(p->Lookup("ÉCOLE.fr"), p->Lookup("école.fr"));
  EXPECT_EQ(p->LookBack(a), "example.com");
  EXPECT_TRUE(p->Exist(a));
  EXPECT_NE(p->Lookup("other.com"), a);
}

TEST_P(PoolStores, FlushStartsOverAtFirst) {
  auto p = Make("198.18.0.1/16");
  IP a = p->Lookup("a.com");
  p->Lookup("b.com");
  ASSERT_TRUE(p->FlushFakeIP().has_value());
  EXPECT_FALSE(p->LookBack(a).has_value());
  EXPECT_EQ(p->Lookup("c.com"), Ip("198.18.0.4"));
  EXPECT_EQ(p->LookBack(Ip("198.18.0.4")), "c.com");
}

TEST_P(PoolStores, ManyTasksGetOneAddressPerName) {
  auto p = Make("198.18.0.0/16", 10000);
  constexpr int kThreads = 8, kNames = 300;
  std::vector<std::vector<IP>> got(kThreads, std::vector<IP>(kNames));
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        // Each thread walks the names from a different start so that they race for new ones.
        int n = (i + t * 37) % kNames;
        got[t][n] = p->Lookup("host" + std::to_string(n) + ".test");
        EXPECT_TRUE(p->LookBack(got[t][n]).has_value());
      }
    });
  }
  // Saving the state meanwhile must not disturb the hand-out.
  ts.emplace_back([&] {
    for (int i = 0; i < 20; ++i) p->StoreState();
  });
  for (auto& t : ts) t.join();
  std::set<IP> distinct;
  for (int n = 0; n < kNames; ++n) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][n], got[0][n]) << n;
    EXPECT_EQ(p->LookBack(got[0][n]), "host" + std::to_string(n) + ".test");
    distinct.insert(got[0][n]);
  }
  EXPECT_EQ(distinct.size(), size_t{kNames});
}

INSTANTIATE_TEST_SUITE_P(Store, PoolStores, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CacheFile" : "Memory"; });

TEST(FakeIPPool, MemoryStoreRemembersAtMostSizeNames) {
  auto p = *Pool::New(Net("198.18.0.0/24"), 2, false);
  IP a = p->Lookup("a");
  p->Lookup("b");
  p->Lookup("c");  // evicts a from both maps
  EXPECT_FALSE(p->LookBack(a).has_value());
  EXPECT_EQ(p->Lookup("a"), Ip("198.18.0.7"));  // the position kept advancing
  // A look-back keeps a pair recent: c outlives a when d arrives because c was just asked for.
  EXPECT_EQ(p->LookBack(Ip("198.18.0.6")), "c");
  p->Lookup("d");
  EXPECT_EQ(p->LookBack(Ip("198.18.0.6")), "c");
  EXPECT_EQ(p->Lookup("c"), Ip("198.18.0.6"));
  EXPECT_FALSE(p->LookBack(Ip("198.18.0.7")).has_value());
}

// A pool of the next configuration takes the pairs and, over the same range, the position: a new name
// never gets an address that an earlier name held.
TEST(FakeIPPool, CloneCarriesPairsAndThePositionOverTheSameRange) {
  auto old_pool = *Pool::New(Net("198.18.0.0/24"), 100, false);
  IP a = old_pool->Lookup("a");
  IP b = old_pool->Lookup("b");
  auto fresh = *Pool::New(Net("198.18.0.0/24"), 100, false);
  old_pool->CloneTo(*fresh);
  EXPECT_EQ(fresh->LookBack(a), "a");
  EXPECT_EQ(fresh->Lookup("b"), b);
  EXPECT_EQ(fresh->Lookup("c"), b.Next());
  EXPECT_EQ(fresh->LookBack(a), "a");

  // Another range starts at its first address.
  auto wider = *Pool::New(Net("198.18.0.0/16"), 100, false);
  fresh->CloneTo(*wider);
  EXPECT_EQ(wider->Lookup("d"), wider->First());
}

// A persistent pool of the next configuration goes on from the position of the one it replaces.
TEST(FakeIPPool, PersistentCloneCarriesThePosition) {
  TempDir dir;
  auto file = CacheFile::Open(dir.File("cache.db"));
  ASSERT_TRUE(file->HasDB());
  auto old_pool = *Pool::NewOnCacheFile(Net("198.18.0.0/24"), 1000, *file);
  IP a = old_pool->Lookup("a");
  IP b = old_pool->Lookup("b");
  auto fresh = *Pool::NewOnCacheFile(Net("198.18.0.0/24"), 1000, *file);
  old_pool->CloneTo(*fresh);
  EXPECT_EQ(fresh->Lookup("a"), a);
  EXPECT_EQ(fresh->Lookup("c"), b.Next());
}

class PersistentPool : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    file_.reset();
    file_ = CacheFile::Open(dir_.File("cache.db"));
    ASSERT_TRUE(file_->HasDB());
  }
  PoolPtr Make(std::string_view range) { return *Pool::NewOnCacheFile(Net(range), 1000, *file_); }
  // Makes the pool's writes durable and restarts as after a shutdown.
  PoolPtr Restart(PoolPtr& p, std::string_view range) {
    p->StoreState();
    p.reset();
    Reopen();
    return Make(range);
  }
  TempDir dir_;
  std::unique_ptr<CacheFile> file_;
};

TEST_F(PersistentPool, StateSurvivesARestart) {
  auto p = Make("198.18.0.0/29");
  p->Lookup("a");
  p->Lookup("b");
  p = Restart(p, "198.18.0.0/29");
  EXPECT_EQ(p->LookBack(Ip("198.18.0.4")), "a");
  EXPECT_EQ(p->Lookup("b"), Ip("198.18.0.5"));
  EXPECT_EQ(p->Lookup("c"), Ip("198.18.0.6"));  // continues after the saved position
  EXPECT_EQ(p->Lookup("d"), Ip("198.18.0.4"));  // wraps
  p = Restart(p, "198.18.0.0/29");
  // The wrap flag came back: the next hand-out takes .5 over from b without asking.
  EXPECT_EQ(p->Lookup("e"), Ip("198.18.0.5"));
  EXPECT_FALSE(p->LookBack(Ip("198.18.0.4")) == "a");
  EXPECT_EQ(p->LookBack(Ip("198.18.0.4")), "d");
  EXPECT_EQ(p->LookBack(Ip("198.18.0.5")), "e");
}

TEST_F(PersistentPool, AChangedRangeWithoutTheSavedPositionStartsOver) {
  auto p = Make("198.18.0.0/16");
  for (int i = 0; i < 5; ++i) p->Lookup("n" + std::to_string(i));
  p = Restart(p, "10.0.0.0/16");
  EXPECT_EQ(p->Lookup("n0"), Ip("10.0.0.4"));
  // The old range's pairs went with the flush.
  EXPECT_FALSE(p->LookBack(Ip("198.18.0.4")).has_value());
  EXPECT_FALSE(file_->Get(profile::cachefile::BucketFakeip, "n1").has_value());
}

TEST_F(PersistentPool, PairsWithoutASavedPositionAreDropped) {
  {
    // Pairs written as an old engine would have left them, without StoreState.
    auto store = file_->FakeIpStore();
    testkit::RunTask(store.PutByHost("a", Ip("198.18.0.4")));
    testkit::RunTask(store.PutByIP(Ip("198.18.0.4"), "a"));
    testkit::RunTask(store.PutByHost("b", Ip("198.18.0.9")));
  }
  auto p = Make("198.18.0.0/16");
  EXPECT_FALSE(p->LookBack(Ip("198.18.0.4")).has_value());
  EXPECT_EQ(p->Lookup("b"), Ip("198.18.0.4"));
}

TEST_F(PersistentPool, HostileNamesCannotTouchTheSavedState) {
  auto p = Make("198.18.0.0/24");
  p->Lookup("a");
  p = Restart(p, "198.18.0.0/24");  // saves the position .4
  IP x = p->Lookup(OffsetKey);
  IP y = p->Lookup("KEY-OFFSET-FAKE-IP");
  EXPECT_NE(x, y);
  EXPECT_EQ(p->LookBack(x), OffsetKey);
  EXPECT_NE(p->Lookup(""), p->Lookup(""));
  p = Restart(p, "198.18.0.0/24");
  EXPECT_EQ(p->Lookup("next"), Ip("198.18.0.9"));
}

TEST_F(PersistentPool, FlushEmptiesTheBucket) {
  auto p = Make("198.18.0.0/24");
  p->Lookup("a");
  p->StoreState();
  ASSERT_TRUE(p->FlushFakeIP().has_value());
  EXPECT_FALSE(file_->Get(profile::cachefile::BucketFakeip, "a").has_value());
  EXPECT_FALSE(file_->Get(profile::cachefile::BucketFakeip, OffsetKey).has_value());
  p = Restart(p, "198.18.0.0/24");
  EXPECT_FALSE(p->LookBack(Ip("198.18.0.4")).has_value());
}

TEST(FakeIPPool, UnavailableCacheFileFallsBackToMemory) {
  auto file = CacheFile::Open("/nonexistent-korvex-dir/cache.db");
  ASSERT_FALSE(file->HasDB());
  PoolPtr p;
  auto lines =
      testkit::LogCapture::During([&] { p = *Pool::NewOnCacheFile(Net("198.18.0.0/24"), 1000, *file); });
  EXPECT_TRUE(AnyContains(lines, "unavailable, fake-ip pairs of 198.18.0.0/24 are kept in memory"));
  EXPECT_FALSE(p->Persistent());
  IP a = p->Lookup("a.com");
  EXPECT_EQ(p->Lookup("a.com"), a);
  EXPECT_EQ(p->LookBack(a), "a.com");
}

TEST_F(PersistentPool, AFullDiskKeepsEveryPairInMemoryAndSavesThemOnceItHasRoom) {
  auto p = Make("198.18.0.0/16");
  std::vector<std::pair<std::string, IP>> given;
  std::vector<std::string> lines;
  {
    DiskFull full(dir_.File("cache.db"));
    lines = testkit::LogCapture::During([&] {
      for (int i = 0; i < 3000; ++i) {
        std::string name = "n" + std::to_string(i) + ".example.com";
        given.emplace_back(name, p->Lookup(name));
      }
      p->StoreState();  // tries the unsaved pairs again while the disk is still full
    });
    for (auto& [name, ip] : given) {
      ASSERT_EQ(p->Lookup(name), ip) << name;
      ASSERT_EQ(p->LookBack(ip), name) << name;
    }
  }
  EXPECT_EQ(CountContaining(lines, "[CacheFile] write cache to"), 1u);
  EXPECT_EQ(CountContaining(lines, "dropping the oldest"), 0u);
  p = Restart(p, "198.18.0.0/16");  // the disk has room again: every pair reaches the file
  for (auto& [name, ip] : given) {
    ASSERT_EQ(p->LookBack(ip), name) << name;
    ASSERT_EQ(p->Lookup(name), ip) << name;
  }
  EXPECT_EQ(p->Lookup("next.example.com"), Ip("198.18.11.188"));  // 198.18.0.4 + 3000
}

TEST(FakeIPStore, RefusedWritesAreWrittenAgainWithoutASync) {
  TempDir dir;
  auto file = CacheFile::Open(dir.File("cache.db"));
  CachefileStore store(*file, profile::cachefile::BucketFakeip, 300, std::chrono::milliseconds(1));
  {
    DiskFull full(dir.File("cache.db"));
    for (int i = 0; i < 500; ++i) store.PutByHost("h" + std::to_string(i), Ip("198.18.0.4"));
    store.Sync();
    // Past the bound the oldest unsaved entries go; the newest stay readable.
    for (int i = 200; i < 500; ++i) ASSERT_TRUE(store.GetByHost("h" + std::to_string(i))) << i;
    EXPECT_FALSE(file->Get(profile::cachefile::BucketFakeip, "h499").has_value());
  }
  // The back-off retries on its own once the file has room again.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!file->Get(profile::cachefile::BucketFakeip, "h499") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 200; i < 500; ++i)
    ASSERT_TRUE(file->Get(profile::cachefile::BucketFakeip, "h" + std::to_string(i)).has_value()) << i;
}

TEST(FakeIPStore, AnEmptyNameLivesInMemoryOnly) {
  TempDir dir;
  auto file = CacheFile::Open(dir.File("cache.db"));
  CachefileStore store(*file, profile::cachefile::BucketFakeip, 10);
  auto lines = testkit::LogCapture::During([&] {
    store.PutByHost("", Ip("198.18.0.4"));  // the file takes no empty key
    store.PutByHost("a", Ip("198.18.0.5"));
    store.Sync();
  });
  EXPECT_EQ(CountContaining(lines, "[CacheFile]"), 0u);
  EXPECT_EQ(store.GetByHost(""), Ip("198.18.0.4"));
  EXPECT_TRUE(file->Get(profile::cachefile::BucketFakeip, "a").has_value());
}

}  // namespace
}  // namespace component::fakeip
