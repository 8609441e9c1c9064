/*
 * Tests the health check at three levels: fake members that count their dials, a provider driven
 * by a hand-moved clock and ticker, and real requests to a local nginx. Dial counts show how many
 * runs took place. Await drives a coroutine to its end, while Eventually is used for what the
 * background loop does. The ticker tests follow a fixed order: move the clock, release a tick,
 * wait for the loop to come back to its next Wait, and only then read the dials.
 */
#include "adapter/provider/healthcheck.h"

#include <gtest/gtest.h>

#include "adapter/outbound/direct.h"
#include "adapter/outboundgroup/group_testutil.h"
#include "adapter/provider/compatible.h"
#include "common/sync/semaphore.h"
#include "component/http/http_testutil.h"
#include "test/kit/ports.h"

namespace adapter::provider {
namespace {

using adapter::testutil::Await;
using namespace adapter::grouptest;
using constant::AdapterType;

// Ticks only when the test says so; counts the waits so a test knows a tick has been handled.
struct ManualTicks {
  common::sync::Semaphore sem{1 << 20};
  std::atomic<int> waits{0};
  // Takes all 1048576 permits up front, so the first Wait blocks until Tick() gives one back. A
  // tick released while nobody waits is kept for the next Wait, unlike with the real ticker.
  ManualTicks() { sem.TryAcquire(1 << 20); }
  void Tick() { sem.Release(); }
};

class ManualTicker final : public Ticker {
 public:
  explicit ManualTicker(std::shared_ptr<ManualTicks> t) : t_(std::move(t)) {}
  Task<Result<void>> Wait(Context ctx) override {
    // Counted before blocking, so a count of n + 1 means that process() has dealt with tick n and
    // is waiting again.
    t_->waits.fetch_add(1);
    co_return co_await t_->sem.Acquire(ctx);
  }

 private:
  std::shared_ptr<ManualTicks> t_;
};

// The factory shares ticks with the test, and through period it reports the duration the loop
// asked for.
HealthCheckClock Manual(const ManualClock& clock, std::shared_ptr<ManualTicks> ticks,
                        std::shared_ptr<Clock::duration> period = nullptr) {
  return {clock.Fn(), [ticks, period](Clock::duration p) {
            if (period) *period = p;
            return std::make_unique<ManualTicker>(ticks);
          }};
}

std::vector<Member> Members(int n, const std::string& prefix = "m") {
  std::vector<Member> out;
  for (int i = 0; i < n; ++i) out.push_back(NewMember(fmt::format("{}{}", prefix, i)));
  return out;
}

std::vector<constant::ProxyPtr> Proxies(const std::vector<Member>& ms) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& m : ms) out.push_back(m.proxy);
  return out;
}

int Dials(const std::vector<Member>& ms) {
  int n = 0;
  for (const auto& m : ms) n += m.out->dials.load();
  return n;
}

// Two URLs for 25 members make 50 dials in a single run.
TEST(HealthCheckTest, RunsEveryUrlWithAtMostTenTestsAtOnce) {
  auto ms = Members(25);
  std::atomic<int> active{0}, max{0};
  for (auto& m : ms) {
    // The delay makes tests overlap; without it the peak count would say little about the limit.
    m.out->delay = std::chrono::milliseconds(20);
    m.out->shared_active = &active;
    m.out->shared_max = &max;
  }
  auto hc = NewHealthCheck(Proxies(ms), "http://own.test/", 0, 0, false, {});
  // The period of 60 has no effect here, because process() is never started and check() is called
  // directly.
  hc->registerHealthCheckTask("http://group.test/", {}, "", 60);
  Await(hc->check());
  EXPECT_EQ(Dials(ms), 50);
  EXPECT_LE(max.load(), kMaxConcurrentTests);
  // Guards against a purely sequential run, which would also satisfy the upper bound.
  EXPECT_GE(max.load(), 2);
  for (auto& m : ms) EXPECT_TRUE(m.proxy->ExtraDelayHistories().contains("http://group.test/"));
}

// Probes both sides of the one-second limit: the call at 999 ms reuses the first run and the one
// at 1000 ms starts another. It also shows that a reused answer does not extend the window.
TEST(HealthCheckTest, RunsWithinOneSecondAreMerged) {
  ManualClock clock;
  auto ms = Members(2);
  auto hc = NewHealthCheck(Proxies(ms), "http://own.test/", 0, 0, false, {}, {clock.Fn(), {}});
  Await(hc->check());
  EXPECT_EQ(Dials(ms), 2);
  clock.Advance(std::chrono::milliseconds(999));
  Await(hc->check());
  EXPECT_EQ(Dials(ms), 2);
  clock.Advance(std::chrono::milliseconds(1));
  Await(hc->check());
  EXPECT_EQ(Dials(ms), 4);
}

TEST(HealthCheckTest, Registrations) {
  auto ms = Members(3);  // m0 m1 m2
  auto hc = NewHealthCheck(Proxies(ms), "", 0, 30, false, {});
  EXPECT_FALSE(hc->Auto());  // no own URL: no period of its own
  hc->registerHealthCheckTask("  ", {}, "", 10);
  EXPECT_FALSE(hc->Auto());
  // The URL is trimmed before it is stored, and of the filter only "m0" survives.
  hc->registerHealthCheckTask(" http://g.test/ ", {}, " m0 ` `", 10);
  EXPECT_EQ(hc->interval(), std::chrono::seconds(10));
  hc->registerHealthCheckTask("http://g.test/", {}, "m2", 20);  // adds a pattern, keeps the period
  EXPECT_EQ(hc->interval(), std::chrono::seconds(10));
  Await(hc->check());
  // Only the registered URL, and only for names matching m0 or m2.
  EXPECT_EQ(ms[0].out->dials.load(), 1);
  // The filter in force is "m0|m2", which m1 does not match.
  EXPECT_EQ(ms[1].out->dials.load(), 0);
  EXPECT_EQ(ms[2].out->dials.load(), 1);
  // The history is kept under the trimmed URL.
  EXPECT_EQ(ms[0].proxy->ExtraDelayHistories().count("http://g.test/"), 1u);

  auto own = NewHealthCheck(Proxies(ms), "http://own.test/", 0, 0, false, {});
  own->registerHealthCheckTask("http://own.test/", {}, "", 10);  // the own URL is not registered
  EXPECT_FALSE(own->Auto());
}

TEST(HealthCheckTest, LazyCheckRunsOnlyAfterATouch) {
  ManualClock clock;
  auto ticks = std::make_shared<ManualTicks>();
  auto ms = Members(1);
  auto hc = NewHealthCheck(Proxies(ms), "http://own.test/", 0, 60, true, {}, Manual(clock, ticks));
  auto r = NewCompatibleProvider("p", Proxies(ms), hc);
  ASSERT_TRUE(r);
  auto provider = *r;
  ASSERT_TRUE(Await(provider->Initial()));
  // The first run happens whether lazy or not.
  ASSERT_TRUE(Eventually([&] { return ms[0].out->dials.load() == 1 && ticks->waits.load() == 1; }));
  Await(hc->check());  // joins the first run if it is still under way

  // Moving 61 seconds also leaves the one-second merge window, so an unchanged dial count can only
  // come from laziness.
  clock.Advance(std::chrono::seconds(61));
  ticks->Tick();  // never touched: skipped
  ASSERT_TRUE(Eventually([&] { return ticks->waits.load() == 2; }));
  EXPECT_EQ(ms[0].out->dials.load(), 1);

  provider->Touch();
  // The touch is 59 seconds old at this tick, just under the period of 60.
  clock.Advance(std::chrono::seconds(59));
  ticks->Tick();  // within one interval of the touch: runs
  ASSERT_TRUE(Eventually([&] { return ticks->waits.load() == 3; }));
  EXPECT_EQ(ms[0].out->dials.load(), 2);

  // Now the touch is exactly 60 seconds old, and the comparison is >=. The last run is a full
  // second old as well, so merging could not hide an unwanted run.
  clock.Advance(std::chrono::seconds(1));
  ticks->Tick();  // a full interval since the touch: skipped again
  ASSERT_TRUE(Eventually([&] { return ticks->waits.load() == 4; }));
  EXPECT_EQ(ms[0].out->dials.load(), 2);
  ASSERT_TRUE(provider->Close());
}

TEST(HealthCheckTest, PeriodComesFromARegistrationBeforeInitial) {
  ManualClock clock;
  auto ticks = std::make_shared<ManualTicks>();
  auto period = std::make_shared<Clock::duration>();
  auto ms = Members(1);
  // The 300 seconds are dropped because there is no own URL, which leaves the period open for the
  // registration.
  auto hc = NewHealthCheck(Proxies(ms), "", 0, 300, false, {}, Manual(clock, ticks, period));
  auto provider = *NewCompatibleProvider("p", Proxies(ms), hc);
  // Has to precede Initial(), as the loop reads its period only once at the start.
  provider->RegisterHealthCheckTask("http://g.test/", {}, "", 15);
  ASSERT_TRUE(Await(provider->Initial()));
  ASSERT_TRUE(Eventually([&] { return ticks->waits.load() == 1 && ms[0].out->dials.load() == 1; }));
  // Makes sure the first run is over; otherwise the tick below could join it and add no dial.
  Await(hc->check());
  EXPECT_EQ(*period, std::chrono::seconds(15));
  // Two seconds are enough to get past the merge window. The ticker is manual, so the 15-second
  // period does not have to elapse.
  clock.Advance(std::chrono::seconds(2));
  ticks->Tick();
  ASSERT_TRUE(Eventually([&] { return ms[0].out->dials.load() == 2; }));
  ASSERT_TRUE(provider->Close());
}

// NewHealthCheck accepts an empty list; it is the provider that refuses it.
TEST(CompatibleProviderTest, NeedsOneProxy) {
  auto hc = NewHealthCheck({}, "", 0, 0, false, {});
  auto r = NewCompatibleProvider("p", {}, hc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "provider need one proxy at least");
}

// Real URL tests through DIRECT against nginx: /fast answers 204, /slow never, plus a closed port.
class NginxHealthCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx missing";
    namespace asio = boost::asio;
    // Nothing ever accepts on this listener: the system completes the connection but no reply
    // comes, so /slow hangs. Port 0 lets the system pick a free one, and the nginx configuration
    // below needs that number, so the listener comes first.
    silent_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_ = testkit::FreeLoopbackPort();
    const std::string servers = fmt::format(
        "server {{\n listen 127.0.0.1:PORT;\n location /fast {{ return 204; }}\n"
        " location /slow {{ proxy_pass http://127.0.0.1:{}; proxy_read_timeout 60s; }}\n}}",
        silent_->local_endpoint().port());
    ASSERT_TRUE(nginx_.Start(servers)) << nginx_.peer->Output();
  }
  std::string Url(std::string_view path) const { return nginx_.Url(std::string(path)); }

  boost::asio::io_context io_;
  // Optional because it is opened in SetUp, after the skip test. Declared after io_, so it is
  // destroyed while its io_context still exists.
  std::optional<boost::asio::ip::tcp::acceptor> silent_;
  component::http::testutil::Nginx nginx_;
  uint16_t closed_ = 0;
};

TEST_F(NginxHealthCheck, RecordsAliveAndDelayPerUrl) {
  auto direct = NewProxy(adapter::outbound::NewDirectWithDetector("DIRECT", nullptr));
  // The 2000 ms limit is far below nginx's 60-second read timeout, so /slow fails by the test's
  // own timeout.
  auto hc = NewHealthCheck({direct}, Url("/fast"), 2000, 0, false,
                           *common::utils::NewUnsignedRanges<uint16_t>("204"));
  hc->registerHealthCheckTask(Url("/slow"), {}, "", 60);
  const std::string closed = fmt::format("http://127.0.0.1:{}/", closed_);
  hc->registerHealthCheckTask(closed, {}, "", 60);
  // A second registration with other statuses does not replace the first one's.
  const std::string fast2 = Url("/fast?2");
  hc->registerHealthCheckTask(fast2, *common::utils::NewUnsignedRanges<uint16_t>("204"), "", 60);
  hc->registerHealthCheckTask(fast2, *common::utils::NewUnsignedRanges<uint16_t>("200"), "", 60);
  Await(hc->check());
  EXPECT_TRUE(direct->AliveForTestUrl(Url("/fast")));
  // 65535, the largest uint16_t, is the delay expected for a failed test, as the closed port shows
  // below.
  EXPECT_LT(direct->LastDelayForTestUrl(Url("/fast")), 65535);
  // The server answers 204, so this would be false if the later registration with 200 had replaced
  // the first.
  EXPECT_TRUE(direct->AliveForTestUrl(fast2));
  EXPECT_FALSE(direct->AliveForTestUrl(Url("/slow")));
  EXPECT_FALSE(direct->AliveForTestUrl(closed));
  EXPECT_EQ(direct->LastDelayForTestUrl(closed), 65535);
}

}  // namespace
}  // namespace adapter::provider
