/*
 * Checks the proxy wrapper's URL test and the state it leaves behind. The first tests use a
 * scripted outbound with a fixed HTTP status, and several inject a stepping clock to make delays
 * exact; the fixture at the end sends real requests to a local nginx through a direct outbound.
 * The tests run URLTest, then compare its result with the overall state and the per-URL state,
 * which may differ on purpose. The delay hook and UnifiedDelay are process-wide, so what a test
 * sets there outlasts it unless it is set back.
 */
#include "adapter/adapter.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/outbound_testutil.h"
#include "adapter/outbound/scripted_testutil.h"
#include "common/net/pipe.h"
#include "component/http/http_testutil.h"
#include "test/kit/clock.h"
#include "test/kit/ports.h"

namespace adapter {
namespace {

using adapter::testutil::Await;
namespace net = common::net;
namespace ob = adapter::outbound;
using Ranges = common::utils::IntRanges<uint16_t>;

using adapter::testutil::ScriptedOutbound;

// An outbound without UDP whose every dial reaches an HTTP server answering `status`.
std::shared_ptr<ScriptedOutbound> Scripted(int status) {
  return std::make_shared<ScriptedOutbound>("scripted", constant::AdapterType::Socks5, false, status);
}

// A clock that moves `step` forward at every reading.
common::SteadyClock SteppingClock(std::chrono::milliseconds step) {
  // Two neighbouring readings differ by exactly one step, so a test that reads the clock once
  // before the dial and once after the answer measures the step itself.
  const testkit::ManualClock<> clock(std::chrono::steady_clock::time_point{});
  return [clock, step] {
    clock.Advance(step);
    return clock.Now();
  };
}

// With no entry for the URL, the alive query falls back to the overall flag, initially true, while
// the delay query has no fallback and gives 65535.
TEST(ProxyTest, UntestedProxy) {
  auto p = NewProxy(Scripted(204));
  EXPECT_TRUE(p->AliveForTestUrl("http://any/"));
  EXPECT_EQ(p->LastDelayForTestUrl("http://any/"), 65535);
  EXPECT_TRUE(p->DelayHistory().empty());
  auto j = nlohmann::json::parse(*p->MarshalJSON());
  EXPECT_EQ(j["alive"], true);
  EXPECT_EQ(j["history"], nlohmann::json::array());
  EXPECT_EQ(j["extra"], nlohmann::json::object());
  EXPECT_EQ(j["type"], "Socks5");
  EXPECT_EQ(j["name"], "scripted");
  EXPECT_EQ(j["udp"], false);
  EXPECT_EQ(j["routing-mark"], 0);
}

TEST(ProxyTest, DelayIsMeasuredOnTheInjectedClock) {
  struct Case {
    std::chrono::milliseconds step;
    uint16_t delay;
  } cases[] = {{std::chrono::milliseconds(0), 1},  // success never reads as failure
               {std::chrono::milliseconds(250), 250},
               {std::chrono::milliseconds(70'000), 65535}};  // saturates instead of wrapping
  for (const auto& c : cases) {
    auto p = NewProxyWithClock(Scripted(204), SteppingClock(c.step));
    // The empty ranges accept whatever status comes, and the temporary lives until Await returns,
    // as URLTest's reference parameter needs.
    auto d = Await(p->URLTest(Context::Background(), "http://probe.test/gen", {}));
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(*d, c.delay);
    EXPECT_EQ(p->DelayHistory().back().Delay, c.delay);
    // 65535 is both the cap and the "no measurement" value, so this query cannot tell the 70 s
    // success from a failure.
    EXPECT_EQ(p->LastDelayForTestUrl("http://probe.test/gen"), c.delay == 65535 ? 65535 : c.delay);
  }
}

// A 503 is still an answer: the test succeeds with its delay and the proxy stays alive, while the
// tested URL is marked dead because 503 is not 204.
TEST(ProxyTest, StatusOutsideTheExpectedRangesKillsOnlyThatUrl) {
  auto out = Scripted(503);
  auto p = NewProxyWithClock(out, SteppingClock(std::chrono::milliseconds(5)));
  const std::string url = "https://probe.test:8443/x";
  auto d = Await(p->URLTest(Context::Background(), "http://probe.test:81/x",
                            *common::utils::NewUnsignedRanges<uint16_t>("204")));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 5);
  EXPECT_EQ(out->last_host, "probe.test");
  // The explicit port 81 must win over http's default of 80.
  EXPECT_EQ(out->last_port, 81);
  EXPECT_TRUE(p->AliveForTestUrl("http://other/"));  // overall: it answered
  EXPECT_FALSE(p->AliveForTestUrl("http://probe.test:81/x"));
  EXPECT_EQ(p->LastDelayForTestUrl("http://probe.test:81/x"), 65535);
  EXPECT_EQ(p->DelayHistory().back().Delay, 5);
  auto extra = p->ExtraDelayHistories();
  ASSERT_EQ(extra.size(), 1u);
  // The same test is stored as 0 here and as 5 in the overall history.
  EXPECT_EQ(extra.begin()->second.History.back().Delay, 0);
  (void)url;
}

TEST(ProxyTest, HistoryKeepsTheNewestTenAndHookSeesEveryTest) {
  std::vector<uint16_t> hooked;
  std::mutex mu;
  // The hook captures locals by reference, so it has to be cleared before this function returns.
  SetDelayHook([&](const std::string&, const std::string& name, uint16_t delay) {
    std::lock_guard l(mu);
    EXPECT_EQ(name, "scripted");
    hooked.push_back(delay);
  });
  auto p = NewProxyWithClock(Scripted(204), SteppingClock(std::chrono::milliseconds(3)));
  // Eleven runs are one more than the history holds, which forces the oldest entry out.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(Await(p->URLTest(Context::Background(), "http://a.test/", {})));
  // With neither a port nor a known scheme this fails before any dial, yet it is recorded and
  // reaches the hook as the twelfth call, with delay 0.
  auto failed = Await(p->URLTest(Context::Background(), "ftp://a.test/file", {}));
  // Cleared before the last URLTest below, which therefore adds nothing to `hooked`.
  SetDelayHook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "ftp://a.test/file scheme not Support");
  EXPECT_EQ(p->DelayHistory().size(), 10u);
  EXPECT_EQ(p->DelayHistory().back().Delay, 0);
  EXPECT_FALSE(p->AliveForTestUrl("http://never-tested/"));  // overall flag follows the last test
  // The failure went into the ftp URL's own entry, so this one keeps its last success.
  EXPECT_TRUE(p->AliveForTestUrl("http://a.test/"));
  EXPECT_EQ(p->LastDelayForTestUrl("http://a.test/"), 3);
  ASSERT_EQ(hooked.size(), 12u);
  EXPECT_EQ(hooked.back(), 0);

  // An explicit port gets past the destination step; the HTTP client refuses the scheme.
  auto ftp = Await(p->URLTest(Context::Background(), "ftp://a.test:21/file", {}));
  ASSERT_FALSE(ftp);
  // A different error text shows that the failure came from a later stage than the destination
  // parsing.
  EXPECT_NE(ftp.error().Text(), "ftp://a.test:21/file scheme not Support");
}

TEST(ProxyTest, ConcurrentTestsShareOneEntryPerUrl) {
  auto p = NewProxyWithClock(Scripted(204), [] { return std::chrono::steady_clock::now(); });
  const Ranges any;  // outlives the spawned tests, which hold it by reference
  std::vector<std::future<Result<uint16_t>>> runs;
  // Odd rounds test a.test and even ones b.test, eight each.
  for (int i = 0; i < 16; ++i) {
    runs.push_back(boost::asio::co_spawn(
        common::CurrentLoop().get_executor(),
        p->URLTest(Context::Background(), i % 2 ? "http://a.test/" : "http://b.test/", any),
        boost::asio::use_future));
  }
  // Waiting for all sixteen results first means that every Record has finished before the state is
  // read.
  for (auto& r : runs) EXPECT_TRUE(r.get());
  auto extra = p->ExtraDelayHistories();
  ASSERT_EQ(extra.size(), 2u);
  // Eight results fit under the limit of ten, so a lost or duplicate entry would show in this
  // count; the overall history received sixteen and was trimmed to ten.
  EXPECT_EQ(extra["http://a.test/"].History.size(), 8u);
  EXPECT_EQ(p->DelayHistory().size(), 10u);
}

// nginx answering 204, 302 and, through a silent upstream, never.
class NginxUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx missing";
    namespace asio = boost::asio;
    // Nothing ever accepts on this socket. The kernel completes the handshake from the listen
    // backlog, so nginx connects upstream and then waits for a reply that does not come.
    silent_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Doubled braces are fmt's escape for literal ones. The 60 s read timeout is far above the
    // test's own 300 ms, so nginx does not answer /slow with a gateway error first.
    const std::string servers = fmt::format(
        "server {{\n listen 127.0.0.1:PORT;\n location /gen {{ return 204; }}\n location /moved {{ return "
        "302 /gen; }}\n"
        " location /slow {{ proxy_pass http://127.0.0.1:{}; proxy_read_timeout 60s; }}\n}}",
        silent_->local_endpoint().port());
    ASSERT_TRUE(nginx_.Start(servers)) << nginx_.peer->Output();
  }
  std::string Url(std::string_view path) const { return nginx_.Url(std::string(path)); }

  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> silent_;
  component::http::testutil::Nginx nginx_;
  std::shared_ptr<Proxy> proxy_ = NewProxy(ob::NewDirectWithDetector("DIRECT", nullptr));
};

TEST_F(NginxUrlTest, StatusesRedirectsAndTimeOut) {
  // Both modes must give the same verdicts; only the way the delay is measured differs. The /slow
  // test after the loop runs with the switch on.
  for (bool unified : {false, true}) {
    UnifiedDelay = unified;
    auto ok = Await(proxy_->URLTest(Context::Background(), Url("/gen"),
                                    *common::utils::NewUnsignedRanges<uint16_t>("204")));
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_GE(*ok, 1);
    EXPECT_TRUE(proxy_->AliveForTestUrl(Url("/gen")));
    EXPECT_EQ(proxy_->LastDelayForTestUrl(Url("/gen")), *ok);

    // A redirect is the answer itself.
    auto moved = Await(proxy_->URLTest(Context::Background(), Url("/moved"), {}));
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_TRUE(proxy_->AliveForTestUrl(Url("/moved")));
    // Same URL and same 302, but now outside the wanted range: the call succeeds and the entry
    // made alive just above turns dead.
    auto wrong = Await(proxy_->URLTest(Context::Background(), Url("/moved"),
                                       *common::utils::NewUnsignedRanges<uint16_t>("200-299")));
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(proxy_->AliveForTestUrl(Url("/moved")));
    EXPECT_TRUE(proxy_->AliveForTestUrl(Url("/gen")));  // other URLs keep their state
  }

  // The caller's deadline has to cut the request short, well before URLTest's own limit of 30 s.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto slow = Await(proxy_->URLTest(ctx, Url("/slow"), {}));
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_FALSE(proxy_->AliveForTestUrl(Url("/slow")));
  EXPECT_EQ(proxy_->LastDelayForTestUrl(Url("/slow")), 65535);
  EXPECT_EQ(proxy_->DelayHistory().back().Delay, 0);
  auto j = nlohmann::json::parse(*proxy_->MarshalJSON());
  // The overall flag follows the last test, /slow, although /gen is still alive in its own entry.
  EXPECT_EQ(j["alive"], false);
  // One entry each for /gen, /moved and /slow, however often each was tested.
  EXPECT_EQ(j["extra"].size(), 3u);
  EXPECT_EQ(j["extra"][Url("/gen")]["alive"], true);
}

}  // namespace
}  // namespace adapter
