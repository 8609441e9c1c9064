/*
 * Checks the DNS over TLS client against an unbound server that the fixture starts for each test
 * and whose CA it installs. Ask turns an answer or an error into one string to compare, and
 * PoolSize then shows what became of the connection. The size can be read right after an answer
 * because the exchange task returns its connection to the pool before it delivers the result.
 */
#include "dns/dot.h"

#include <gtest/gtest.h>

#include "component/ca/config.h"
#include "dns/unbound_testutil.h"
#include "dns/util.h"
#include "test/kit/ports.h"

namespace dns {
namespace {

namespace asio = boost::asio;
using testutil::Await;
using testutil::Query;
using testutil::Unbound;

class DoTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Unbound::Available()) GTEST_SKIP() << "unbound missing";
    ASSERT_TRUE(unbound.Ready()) << "unbound did not start";
    // The added certificates are shared by the whole process, so each test starts from a clean set
    // and TearDown clears it again.
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(unbound.CA().cert_pem));
  }
  void TearDown() override { component::ca::ResetCertificate(); }

  std::shared_ptr<dnsOverTLS> Client(Params params = {}) {
    return newDoTClient(unbound.TlsAddr(), nullptr, params, nullptr, "");
  }
  // A reply with another id gets a "wrong id" prefix, so every comparison with an expected answer
  // also checks the id.
  static std::string Ask(const std::shared_ptr<dnsOverTLS>& c, const std::string& name = "dot.test.") {
    auto r = Await(c->ExchangeContext(common::Context::Background(), Query(name, lib::dns::TypeA, 0x4242)));
    if (!r) return "error: " + r.error().Text();
    return (r->id == 0x4242 ? "" : "wrong id ") + msgToLogString(*r);
  }

  // Room for every connection of the concurrent tests: unbound serves 10 at once by default.
  Unbound unbound{{"incoming-num-tcp: 32"}};
};

TEST_F(DoTTest, AnswersAndReusesItsConnection) {
  auto c = Client();
  EXPECT_EQ(c->Address(), "tls://" + unbound.TlsAddr());
  EXPECT_EQ(Ask(c), "[192.0.2.7] A");
  EXPECT_EQ(c->PoolSize(), 1u);
  EXPECT_EQ(Ask(c, "other.test."), "[192.0.2.8] A");
  EXPECT_EQ(c->PoolSize(), 1u) << "the second query dialled instead of reusing";

  c->ResetConnection();
  EXPECT_EQ(c->PoolSize(), 0u);
  EXPECT_EQ(Ask(c), "[192.0.2.7] A");
  EXPECT_EQ(c->PoolSize(), 1u);
}

// The restart leaves a dead connection in the pool. The query fails on it, dials anew and
// succeeds, and the pool holds one connection, not two.
TEST_F(DoTTest, PooledConnectionTheServerClosedIsDroppedSilently) {
  auto c = Client();
  ASSERT_EQ(Ask(c), "[192.0.2.7] A");
  ASSERT_TRUE(unbound.Restart());
  EXPECT_EQ(Ask(c), "[192.0.2.7] A");
  EXPECT_EQ(c->PoolSize(), 1u);
}

TEST_F(DoTTest, PoolKeepsAtMostEight) {
  auto c = Client();
  std::vector<std::future<Result<Msg>>> all;
  // Twelve queries started together can open more connections than the pool's 8. How many are open
  // at once depends on timing, hence only a lower bound of 1.
  for (int i = 0; i < 12; ++i)
    all.push_back(asio::co_spawn(common::CurrentLoop().get_executor(),
                                 c->ExchangeContext(common::Context::Background(), Query("dot.test.", 1)),
                                 asio::use_future));
  for (auto& f : all) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().Text();
  }
  EXPECT_GE(c->PoolSize(), 1u);
  EXPECT_LE(c->PoolSize(), dnsOverTLS::kMaxIdle);
}

TEST_F(DoTTest, Parameters) {
  // disable-reuse: every query closes its own connection.
  auto no_reuse = Client({{"disable-reuse", "true"}});
  EXPECT_EQ(Ask(no_reuse), "[192.0.2.7] A");
  EXPECT_EQ(no_reuse->PoolSize(), 0u);

  // Without the test CA the certificate does not verify, unless skip-cert-verify is exactly "true".
  component::ca::ResetCertificate();
  struct Case {
    Params params;
    bool ok;
  };
  for (const auto& [params, ok] : std::vector<Case>{{{}, false},
                                                    {{{"skip-cert-verify", "True"}}, false},
                                                    {{{"skip-cert-verify", "1"}}, false},
                                                    {{{"skip-cert-verify", "true"}}, true}}) {
    // A new client for each case, so no connection verified under other settings can be reused.
    std::string got = Ask(Client(params));
    EXPECT_EQ(got == "[192.0.2.7] A", ok) << got;
  }
}

// The dial itself fails, which ends the exchange at once with an error and nothing to pool.
TEST_F(DoTTest, ServerThatIsNotListeningFails) {
  auto c = newDoTClient("127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()), nullptr, {}, nullptr, "");
  EXPECT_TRUE(Ask(c).starts_with("error: ")) << Ask(c);
  EXPECT_EQ(c->PoolSize(), 0u);
}

}  // namespace
}  // namespace dns
