/*
 * Runs the plain client against a scripted upstream whose behaviour is chosen by the name asked,
 * such as a truncated answer, a wrong id or a late reply. The fixture starts that upstream for
 * each test and is skipped where its Python module is missing. The address and receive-size tests
 * at the end need no upstream and run regardless.
 */
#include "dns/client.h"

#include <gtest/gtest.h>

#include "dns/dns_testutil.h"
#include "dns/util.h"
#include "test/kit/ports.h"

namespace dns {
namespace {

namespace ld = lib::dns;
using namespace std::chrono_literals;
using testutil::Await;
using testutil::Query;
using testutil::ScriptedUpstream;

// Without a resolver, parameters or proxy, the tests that exchange messages use literal IP
// addresses.
std::shared_ptr<client> Plain(const std::string& addr, const std::string& net = "") {
  return newClient(addr, nullptr, net, {}, nullptr, "");
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ScriptedUpstream::Available()) GTEST_SKIP() << "python3-dnslib missing";
    ASSERT_TRUE(up.Started());
  }
  Result<Msg> Ask(const std::shared_ptr<client>& c, const std::string& name, uint16_t type = ld::TypeA,
                  common::Context ctx = common::Context::Background()) {
    return Await(c->ExchangeContext(ctx, Query(name, type)));
  }
  ScriptedUpstream up;
};

TEST_F(ClientTest, AnswersOverUdpAndTcp) {
  for (const char* net : {"", "udp", "tcp"}) {
    auto r = Ask(Plain(up.Addr(), net), "plain.test.");
    ASSERT_TRUE(r) << net << ": " << r.error().Text();
    EXPECT_EQ(msgToLogString(*r), "[192.0.2.99] A") << net;
    // The answer must carry the id of the query that Query built.
    EXPECT_EQ(r->id, 0x1234);
  }
}

TEST_F(ClientTest, TruncatedUdpAnswerIsAskedAgainOverTcp) {
  auto r = Ask(Plain(up.Addr()), "tc.test.");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(msgToLogString(*r), "[192.0.2.1] A");

  // A truncated answer over TCP is returned as it is, with no further try.
  auto tcp = Ask(Plain(up.Addr(), "tcp"), "tcboth.test.");
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(tcp->truncated);
  EXPECT_EQ(msgToLogString(*tcp), "[192.0.2.2] A");
}

TEST_F(ClientTest, TcpRetryThatCannotBeDialledKeepsTheTruncatedAnswer) {
  // With no TCP listener the retry can't connect, so the call fails and the short answer survives
  // only inside the error.
  ScriptedUpstream udp_only({"--udp-only"});
  ASSERT_TRUE(udp_only.Started());
  auto r = Ask(Plain(udp_only.Addr()), "tc.test.");
  ASSERT_FALSE(r);
  const TruncatedAnswer* kept = r.error().As<TruncatedAnswer>();
  ASSERT_NE(kept, nullptr) << r.error().Text();
  EXPECT_TRUE(kept->msg.truncated);
}

TEST_F(ClientTest, AnswerOfAnotherIdIsSkippedOverUdp) {
  auto r = Ask(Plain(up.Addr()), "wrongid.test.");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(msgToLogString(*r), "[192.0.2.3] A");
}

TEST_F(ClientTest, CallerContextEndsFirst) {
  // 200 ms is below both the upstream's 1 s delay and the exchange's own 5 s deadline, so only the
  // caller's context can end this call.
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), 200ms);
  auto r = Ask(Plain(up.Addr()), "slow.test.", ld::TypeA, ctx);  // answered after 1 s
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::errors::ErrDeadlineExceeded)) << r.error().Text();
  cancel();
}

TEST_F(ClientTest, StreamLengthLongerThanTheStreamFails) {
  auto r = Ask(Plain(up.Addr(), "tcp"), "badlen.test.");
  ASSERT_FALSE(r);
  // The length prefix promises more bytes than arrive before the stream ends.
  EXPECT_TRUE(r.error().Is(common::errors::ErrUnexpectedEOF)) << r.error().Text();
}

TEST_F(ClientTest, DialFailureIsReturned) {
  uint16_t closed = testkit::FreeLoopbackPort();
  auto r = Ask(Plain("127.0.0.1:" + std::to_string(closed), "tcp"), "plain.test.");
  EXPECT_FALSE(r);
}

TEST(ClientAddressTest, ShowsSchemaAndBracketsIPv6) {
  EXPECT_EQ(Plain("8.8.8.8:53")->Address(), "udp://8.8.8.8:53");
  // Splitting at the last colon leaves "2001:db8::1" and port 53 even without brackets; Address
  // puts the brackets back.
  EXPECT_EQ(Plain("2001:db8::1:53", "tcp")->Address(), "tcp://[2001:db8::1]:53");
  // "tcp-tls" begins with "tcp", so it is shown and dialled as plain TCP.
  EXPECT_EQ(Plain("[2001:db8::1]:853", "tcp-tls")->Address(), "tcp://[2001:db8::1]:853");
  EXPECT_EQ(Plain("dns.test:5353")->Address(), "udp://dns.test:5353");
}

TEST(ClientReceiveSizeTest, FollowsTheAdvertisedSize) {
  Msg q = Query("a.test.", ld::TypeA);
  EXPECT_EQ(DatagramReceiveSize(q), 4096u);
  // 511 is still too small to count, so the default stays; 8192 replaces it.
  q.extra.push_back(ld::NewOPT(511));
  EXPECT_EQ(DatagramReceiveSize(q), 4096u);
  q.extra.back() = ld::NewOPT(8192);
  EXPECT_EQ(DatagramReceiveSize(q), 8192u);
}

}  // namespace
}  // namespace dns
