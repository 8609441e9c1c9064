// File and HTTP rule sets loaded through the resource fetcher, against nginx on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "component/http/http_testutil.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/path.h"
#include "inner/resource/clock_testutil.h"
#include "inner/resource/vehicle.h"
#include "rules/provider/fetcher_source.h"
#include "rules/provider/parse_rule_provider.h"
#include "rules/provider/provider.h"
#include "rules/provider/provider_testutil.h"
#include "test/kit/run.h"
#include "tunnel/tunnel_testutil.h"

namespace rules::provider {
namespace {

using namespace std::chrono_literals;
using ::common::structure::Map;
using ::common::structure::Value;
using constant::RuleBehavior;
using constant::RuleFormat;
using inner::resource::testutil::StepClock;
using testutil::FakeView;
using tunnel::testutil::RunTask;

// Builds a config map with its keys in the order given, as the provider parser takes it.
Value Entry(std::initializer_list<std::pair<const char*, Value>> kv) {
  Map m;
  for (const auto& [k, v] : kv) m.push_back({Value(k), v});
  return Value(std::move(m));
}

// An empty ip leaves DstIP as it is by default; any other value must parse, since the result is
// dereferenced unchecked. The helper is empty, so no resolving takes place and address rules see
// just this DstIP.
bool Matches(constant::RuleProvider& p, const std::string& host, const std::string& ip = "") {
  constant::Metadata m;
  m.Host = host;
  if (!ip.empty()) m.DstIP = *common::IP::Parse(ip);
  return p.Match(m, {});
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Counts the provider updates announced through the view (each announcement runs on a task of its own).
struct Announced {
  // Declared before the closer, whose initializer registers on it; members are destroyed in
  // reverse, so the registration goes first.
  FakeView view;
  std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
  // The callback holds its own reference to the counter, so an announcement still running on its
  // task can count after this struct is gone.
  common::utils::callbackCloser<constant::RuleProviderPtr> closer =
      view.updates.Register([n = n](constant::RuleProviderPtr) { ++*n; });
  int Count() const { return n->load(); }
  // True once exactly `want` have been announced and no more follow for a moment.
  bool Settle(int want) const {
    // Waiting for the count alone would miss extra announcements. With want = 1, a second one
    // arriving within the 300 ms makes the result false.
    if (!testkit::Eventually([&] { return Count() >= want; })) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Count() == want;
  }
};

// The home directory (and with it the process-wide cache file) in a folder of this test process.
struct HomeInTemp : ::testing::Test {
  static component::tls::testutil::TempDir& Home() {
    // The static folder outlives the single test, so what one test writes there is still present
    // for the next in the same process.
    static component::tls::testutil::TempDir home;
    return home;
  }
  // Read when the fixture is constructed, before SetUp changes the directory, so TearDown can put
  // the old one back.
  std::string old_home = constant::Path().HomeDir();
  void SetUp() override { constant::Path().SetHomeDir(Home().Path().string()); }
  void TearDown() override { constant::Path().SetHomeDir(old_home); }
};

// Serves the same kind of content in each format, two entries per file. /flaky answers with
// flaky.txt while that file exists and with status 500 once it is gone, so a test can switch the
// failure on and off by removing and rewriting the file.
struct HttpRuleSets : HomeInTemp {
  component::http::testutil::Nginx nginx;
  void SetUp() override {
    // The override hides the base version, and without this call the downloads would be cached
    // under the real home directory.
    HomeInTemp::SetUp();
    nginx.Write("www/domain.txt", "# names\n+.alpha.test\nbeta.test\n");
    nginx.Write("www/ip.yaml", "payload:\n  - 10.1.0.0/16\n  - '192.0.2.1'\n");
    nginx.Write("www/classical.yaml",
                "payload:\n  - DOMAIN,gamma.test\n  - IP-CIDR,10.9.0.0/16,no-resolve\n");
    std::vector<uint8_t> mrs =
        testutil::MrsWriter().Header(0, 2).DomainBody({"+.delta.test", "echo.test"}).Compressed();
    nginx.Write("www/domain.mrs", std::string(mrs.begin(), mrs.end()));
    ASSERT_TRUE(nginx.Start(R"(
server {
  listen 127.0.0.1:PORT;
  root DIR/www;
  location = /flaky { try_files /flaky.txt =500; }
})")) << nginx.peer->Output();
  }
};

TEST_F(HttpRuleSets, ThreeFormatsLoadAndAreCached) {
  FakeView view;
  struct Case {
    const char* path;
    const char* behavior;
    const char* format;  // empty: YAML
    int count;
    std::pair<std::string, std::string> hit, miss;  // host, address
  } cases[] = {
      {"/domain.txt", "domain", "text", 2, {"www.alpha.test", ""}, {"www.beta.test", ""}},
      {"/ip.yaml", "ipcidr", "", 2, {"", "10.1.200.3"}, {"", "192.0.2.2"}},
      {"/classical.yaml", "classical", "yaml", 2, {"", "10.9.1.1"}, {"other.test", "10.8.1.1"}},
      {"/domain.mrs", "domain", "mrs", 2, {"a.delta.test", ""}, {"a.echo.test", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = nginx.Url(c.path);
    auto p = ParseRuleProvider(
        "p", Entry({{"type", "http"}, {"behavior", c.behavior}, {"format", c.format}, {"url", url.c_str()}}),
        testutil::TestParse(&view), &view);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ((*p)->VehicleType(), constant::VehicleType::HTTP);
    // Creating the provider downloads nothing; the entries appear with Initial.
    EXPECT_EQ((*p)->Count(), 0);
    auto r = RunTask((*p)->Initial());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*p)->Count(), c.count);
    EXPECT_TRUE(Matches(**p, c.hit.first, c.hit.second));
    EXPECT_FALSE(Matches(**p, c.miss.first, c.miss.second));
    // Cached under the URL's digest in the rules folder, byte for byte.
    EXPECT_EQ(ReadAll(constant::Path().GetPathByHash("rules", url)), ReadAll(nginx.dir.File("www") + c.path));
  }
  // A download that does not parse fails the load and leaves nothing behind.
  nginx.Write("www/broken.mrs", "MRS\x01garbage");
  const std::string url = nginx.Url("/broken.mrs");
  auto p = ParseRuleProvider(
      "p", Entry({{"type", "http"}, {"behavior", "domain"}, {"format", "mrs"}, {"url", url.c_str()}}),
      testutil::TestParse(&view), &view);
  ASSERT_TRUE(p);
  // The file holds plain bytes, not a Zstandard stream, so decompression fails before the magic is
  // compared.
  EXPECT_FALSE(RunTask((*p)->Initial()));
  EXPECT_FALSE(std::filesystem::exists(constant::Path().GetPathByHash("rules", url)));
}

// A provider over its own vehicle, cache and clock, recording the statuses it sees.
struct Direct {
  // Comes first because the cache opens its database inside this folder; destruction in reverse
  // order lets the cache go before the folder.
  component::tls::testutil::TempDir dir;
  std::unique_ptr<component::profile::cachefile::CacheFile> cache =
      component::profile::cachefile::CacheFile::Open(dir.File("cache.db"));
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  Announced announced;
  std::mutex mu;
  std::vector<int> statuses;

  std::shared_ptr<RuleSetProvider> Make(const std::string& url, std::chrono::nanoseconds interval) {
    auto v = inner::resource::NewHTTPVehicle(url, dir.File("rules/set"), "", {}, 20s, 0, cache.get());
    // The callback captures this, so a Direct must outlive the providers it makes. The tests get
    // that by declaring it before the provider.
    v->SetInRead([this](const component::http::Response& r) {
      std::lock_guard lock(mu);
      statuses.push_back(r.status);
    });
    return RuleSetProvider::New("p", RuleBehavior::Domain, RuleFormat::TextRule, {}, nullptr,
                                FetcherSourceFactory(v, interval, clock), &announced.view);
  }
  // Returns a copy made under the lock, since a refresh may record a status while the test is
  // comparing.
  std::vector<int> Statuses() {
    std::lock_guard lock(mu);
    return statuses;
  }
};

TEST_F(HttpRuleSets, EntityTagGivesTheUnchangedPath) {
  // Switched on before the first download so that its tag gets stored; with no stored tag the
  // second request would carry no condition and the answer would be 200 again.
  inner::resource::SetETag(true);
  Direct d;
  auto p = d.Make(nginx.Url("/domain.txt"), 0s);
  ASSERT_TRUE(RunTask(p->Initial()));
  EXPECT_FALSE(d.cache->GetETagWithHash(nginx.Url("/domain.txt")).ETag.empty());
  // Moves the clock off the time of the first load. Otherwise the UpdatedAt check below would pass
  // even if the 304 had left the time alone.
  d.clock->Advance(1h);
  auto r = RunTask(p->Update());
  ASSERT_TRUE(r) << r.error().Text();
  // The server answered 304 to If-None-Match: nothing parsed or announced, the time moved.
  EXPECT_EQ(d.Statuses(), (std::vector<int>{200, 304}));
  // The one announcement belongs to Initial.
  EXPECT_TRUE(d.announced.Settle(1));
  EXPECT_EQ(p->UpdatedAt(), d.clock->Now());
  EXPECT_TRUE(Matches(*p, "alpha.test"));
  // No timed refresh without an interval.
  EXPECT_TRUE(d.clock->WaitFor(0).empty());
}

TEST_F(HttpRuleSets, RefreshesOnItsIntervalAndBacksOffWhileTheServerFails) {
  nginx.Write("www/flaky.txt", "one.test\n");
  Direct d;
  auto p = d.Make(nginx.Url("/flaky"), 3600s);
  ASSERT_TRUE(RunTask(p->Initial()));
  EXPECT_TRUE(Matches(*p, "one.test"));
  // Waits until the refresh loop is sleeping on its first interval, so that the release below has
  // a wait to end.
  d.clock->WaitFor(1);
  std::filesystem::remove(nginx.dir.File("www/flaky.txt"));
  // Each round ends one wait and then blocks until the next is requested, which shows that the
  // refresh in between has finished. After i = 3, four waits have been requested.
  for (size_t i = 1; i <= 3; ++i) {
    d.clock->ReleaseOne();
    d.clock->WaitFor(i + 1);
  }
  // Three 500s: the old content stays in force.
  EXPECT_TRUE(Matches(*p, "one.test"));
  EXPECT_EQ(d.Statuses(), (std::vector<int>{200, 500, 500, 500}));
  nginx.Write("www/flaky.txt", "second.test\n");
  d.clock->ReleaseOne();
  // The first 3600s follows the initial load, the three failures give 20s, 40s and 80s, doubling
  // each time, and the success brings the full interval back.
  EXPECT_EQ(d.clock->WaitFor(5), (std::vector<std::chrono::nanoseconds>{3600s, 20s, 40s, 80s, 3600s}));
  EXPECT_TRUE(Matches(*p, "second.test"));
  EXPECT_FALSE(Matches(*p, "one.test"));
  // The initial load and the recovery are announced; the three failures are not.
  EXPECT_TRUE(d.announced.Settle(2));
  p->Close();
}

using FileRuleSets = HomeInTemp;

TEST_F(FileRuleSets, RewrittenTwiceQuicklyUpdatesOnce) {
  // The test writes through the full path while the config names the file relative to the home
  // directory, so this also covers how a relative path is resolved.
  const std::string path = Home().File("sets/names.txt");
  ASSERT_TRUE(inner::resource::SafeWrite(path, testkit::Bytes("first.test\n")));
  Announced announced;
  auto p = ParseRuleProvider("names",
                             Entry({{"type", "file"},
                                    {"behavior", "domain"},
                                    {"format", "text"},
                                    {"path", "sets/names.txt"},
                                    {"payload", common::structure::List{"payload.test"}}}),
                             nullptr, &announced.view);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->VehicleType(), constant::VehicleType::File);
  // The payload answers until the file has loaded, then only the file.
  EXPECT_TRUE(Matches(**p, "payload.test"));
  ASSERT_TRUE(RunTask((*p)->Initial()));
  EXPECT_FALSE(Matches(**p, "payload.test"));
  EXPECT_TRUE(Matches(**p, "first.test"));

  // Each stream is a temporary that closes at the end of its statement, so the first text is on
  // disk before the second write truncates it.
  std::ofstream(path, std::ios::trunc) << "second.test\n";
  std::ofstream(path, std::ios::trunc) << "third.test\n";
  // One announcement is for the initial load and one for both writes together. A reload per write
  // would make three, and Settle would return false.
  ASSERT_TRUE(announced.Settle(2));
  EXPECT_TRUE(Matches(**p, "third.test"));
  EXPECT_FALSE(Matches(**p, "second.test"));
}

}  // namespace
}  // namespace rules::provider
