/*
 * Tests the DNS over HTTPS client against real servers, unbound alone or behind nginx, and against
 * a scripted plain HTTP server that can stall, delay or spoil its answers. Ask runs one query and
 * folds the reply or error into a string to compare. The scripted tests then read the server's
 * counters through Stats and Field, where the number of connections shows whether the client was
 * kept or replaced. The last tests need no server: they check a version list that cannot be served
 * and the client factory.
 */
#include "dns/doh.h"

#include <gtest/gtest.h>

#include <thread>

#include "component/ca/config.h"
#include "component/http/client.h"
#include "component/http/http_testutil.h"
#include "dns/client_factory.h"
#include "dns/dhcp.h"
#include "dns/unbound_testutil.h"
#include "dns/util.h"

namespace dns {
namespace {

using namespace std::chrono_literals;
using testutil::Await;
using testutil::Query;
using testutil::Unbound;

// Sends the ID 0x4242 and marks a reply that carries another, so each comparison also checks that
// the ID zeroed for the wire was put back.
std::string Ask(const std::shared_ptr<dnsOverHTTPS>& c, const std::string& name = "dot.test.",
                common::Context ctx = common::Context::Background()) {
  auto r = Await(c->ExchangeContext(ctx, Query(name, lib::dns::TypeA, 0x4242)));
  if (!r) return "error: " + r.error().Text();
  return (r->id == 0x4242 ? "" : "wrong id ") + msgToLogString(*r);
}

// Passes neither a resolver nor a proxy adapter.
std::shared_ptr<dnsOverHTTPS> Client(const std::string& url, Params params = {}, bool prefer_h3 = false) {
  return newDoHClient(url, nullptr, prefer_h3, params, nullptr, "");
}

// Each test gets its own unbound. The added certificates outlive a test, so SetUp starts from a
// reset store and TearDown resets it again, to keep this CA out of later tests.
class DoHPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Unbound::Available()) GTEST_SKIP() << "unbound missing";
    ASSERT_TRUE(unbound.Ready()) << "unbound did not start";
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(unbound.CA().cert_pem));
  }
  void TearDown() override { component::ca::ResetCertificate(); }
  Unbound unbound;
};

// With prefer_h3 the list grows to three versions but the answers must stay the same. The second
// query runs on the client kept from the first.
TEST_F(DoHPeerTest, GetOverHttp2) {
  for (bool prefer_h3 : {false, true}) {
    auto c = Client(unbound.HttpsUrl(), {}, prefer_h3);
    EXPECT_EQ(c->Address(), unbound.HttpsUrl());
    EXPECT_EQ(c->HttpVersions().size(), prefer_h3 ? 3u : 2u);
    EXPECT_EQ(Ask(c), "[192.0.2.7] A") << prefer_h3;
    EXPECT_EQ(Ask(c, "other.test."), "[192.0.2.8] A") << prefer_h3;
  }
}

TEST_F(DoHPeerTest, GetOverHttp11) {
  // nginx in front offers HTTP/1.1 only and passes the queries on to unbound over HTTP/2.
  component::http::testutil::Nginx nginx;
  const std::string dir = unbound.Dir();
  // Uses unbound's own certificate and key, so the CA added in SetUp covers nginx as well.
  ASSERT_TRUE(nginx.Start(
      "server { listen 127.0.0.1:PORT ssl; ssl_certificate " + dir + "/cert.pem; ssl_certificate_key " + dir +
      "/key.pem; location /dns-query { grpc_pass grpcs://127.0.0.1:" + std::to_string(unbound.HttpsPort()) +
      "; } }"));
  auto c = Client("https://127.0.0.1:" + std::to_string(nginx.port) + "/dns-query");
  EXPECT_EQ(Ask(c), "[192.0.2.7] A");
  EXPECT_EQ(Ask(c, "other.test."), "[192.0.2.8] A");
}

TEST_F(DoHPeerTest, ClientIsMadeAgainAfterTheServerWentAway) {
  auto c = Client(unbound.HttpsUrl());
  ASSERT_EQ(Ask(c), "[192.0.2.7] A");
  ASSERT_TRUE(unbound.Restart());
  // The kept connection is dead: that query may fail, and the client is replaced for the next one.
  (void)Ask(c);
  // Passes whether the query before it failed, and so replaced the client, or had already
  // recovered by itself.
  EXPECT_EQ(Ask(c), "[192.0.2.7] A");
}

// Without the CA the request must fail. Only the exact value "true" turns verification off; "True"
// leaves it on.
TEST_F(DoHPeerTest, UntrustedCertificateFailsUnlessVerificationIsSkipped) {
  component::ca::ResetCertificate();
  EXPECT_TRUE(Ask(Client(unbound.HttpsUrl())).starts_with("error: requesting "));
  EXPECT_EQ(Ask(Client(unbound.HttpsUrl(), {{"skip-cert-verify", "True"}})).substr(0, 7), "error: ");
  EXPECT_EQ(Ask(Client(unbound.HttpsUrl(), {{"skip-cert-verify", "true"}})), "[192.0.2.7] A");
}

// The scripted server over plain HTTP/1.1 (dns/testdata/doh_server.py).
class DoHScriptedTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> options = {}) {
    if (::access("/usr/bin/python3", X_OK) != 0 || !testutil::ScriptedUpstream::Available())
      GTEST_SKIP() << "python3-dnslib missing";
    std::vector<std::string> args = {"/usr/bin/python3",
                                     testutil::SourceDir() + "/dns/testdata/doh_server.py"};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_TRUE(child_.Start(std::move(args)));
    std::string line = child_.ReadLine();
    ASSERT_TRUE(line.starts_with("PORT ")) << line;
    base_ = "http://127.0.0.1:" + line.substr(5);
  }
  std::string Url(const std::string& path = "/dns-query") const { return base_ + path; }
  // Uses an HTTP client of its own, so that reading the counters doesn't disturb the connection
  // under test. The exact counts in the tests rely on the server leaving these requests out.
  std::string Stats() const {
    component::http::Client http;
    component::http::Request req;
    req.url = Url("/stats");
    auto res = Await(http.Do(common::Context::Background(), req));
    return res ? res->body : "error: " + res.error().Text();
  }
  // Reads one value from space-separated key=value pairs: "connections" in "requests=3
  // connections=2" gives "2". For the last pair find returns npos, and substr stops at the end of
  // the text. A missing key gives an empty string. The key is matched as plain text, so it must
  // not be the ending of an earlier key.
  static std::string Field(const std::string& stats, const std::string& key) {
    auto p = stats.find(key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 1;
    return stats.substr(p, stats.find(' ', p) - p);
  }

  testutil::Child child_;
  std::string base_;
};

TEST_F(DoHScriptedTest, RequestCarriesTheMessageWithIdZeroAndNoUserAgent) {
  Start();
  auto c = Client(Url());
  // The packed queries are 24, 25 and 26 bytes long, which encode to 32, 34 and 35 characters.
  for (std::string name : {"a.test.", "ab.test.", "abc.test."}) {  // every base64 tail length
    EXPECT_EQ(Ask(c, name), "[192.0.2.10] A") << name;
    auto stats = Stats();
    EXPECT_EQ(Field(stats, "id"), "0");
    EXPECT_EQ(Field(stats, "agent"), "none");
    std::string query = Field(stats, "query");
    EXPECT_TRUE(query.starts_with("dns=")) << query;
    // The search starts after "dns=", whose own '=' would match. None of padding, the standard
    // alphabet's '+' and '/', or a second parameter may appear.
    EXPECT_EQ(query.find_first_of("=+/&", 4), std::string::npos) << query;
  }
  // One client: its connection is kept.
  EXPECT_EQ(Field(Stats(), "connections"), "1");
}

// Both errors arrive over a working connection, yet each replaces the client. The "(resErr:<nil>)"
// ending says that the replacement itself succeeded.
TEST_F(DoHScriptedTest, BadStatusAndBadBodyFailAndReplaceTheClient) {
  Start();
  auto missing = Client(Url("/missing"));
  EXPECT_EQ(Ask(missing), "error: expected status 200, got 404 from " + Url("/missing") + " (resErr:<nil>)");
  auto garbage = Client(Url("/garbage"));
  std::string err = Ask(garbage);
  EXPECT_TRUE(err.starts_with("error: unpacking response from " + Url("/garbage") +
                              ": body is \"\\x1b[31mnot dns\": "))
      << err;
  // Each failure replaced the client: the next query opens a new connection.
  const std::string before = Field(Stats(), "connections");
  (void)Ask(missing);
  // The first failure already left `missing` with an unused new client, so its second query has to
  // open exactly one more connection.
  EXPECT_EQ(std::stoi(Field(Stats(), "connections")), std::stoi(before) + 1);
}

TEST_F(DoHScriptedTest, TimeoutOnAnExistingClientIsRetriedOnAFreshOne) {
  Start({"--stall", "2"});
  auto c = Client(Url());
  // Shortens the 5 s limit so that the stalled request fails quickly.
  c->SetRequestTimeout(500ms);
  ASSERT_EQ(Ask(c), "[192.0.2.10] A");
  // Request 2 stalls on the kept connection; the retry goes out on a new client and connection.
  EXPECT_EQ(Ask(c), "[192.0.2.10] A");
  auto stats = Stats();
  // The first query, the stalled one and its retry; only the retry needed a second connection.
  EXPECT_EQ(Field(stats, "requests"), "3");
  EXPECT_EQ(Field(stats, "connections"), "2");
}

// The first query makes the client itself, so getClient reports it as new and the retry loop is
// not entered: the server sees a single request.
TEST_F(DoHScriptedTest, TimeoutOnANewClientIsNotRetried) {
  Start({"--stall", "1"});
  auto c = Client(Url());
  c->SetRequestTimeout(500ms);
  std::string err = Ask(c);
  EXPECT_TRUE(err.starts_with("error: requesting " + Url() + ": ")) << err;
  EXPECT_EQ(Field(Stats(), "requests"), "1");
}

// The context is cancelled before the call, so the query fails with ErrCanceled. ExchangeContext
// then skips resetClient, and the last query still uses the first connection.
TEST_F(DoHScriptedTest, CancelledQueryLeavesTheClientInPlace) {
  Start();
  auto c = Client(Url());
  ASSERT_EQ(Ask(c), "[192.0.2.10] A");
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  cancel();
  auto r = Await(c->ExchangeContext(ctx, Query("dot.test.", lib::dns::TypeA)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::errors::ErrCanceled)) << r.error().Text();
  EXPECT_EQ(Ask(c), "[192.0.2.10] A");
  EXPECT_EQ(Field(Stats(), "connections"), "1");
}

TEST_F(DoHScriptedTest, AnswerWithAnotherIdIsAnErrorAndReplacesTheClient) {
  Start();
  auto c = Client(Url("/wrongid"));
  // The 7 is not what travels: the client sends ID 0 and compares the answer with that.
  auto r = Await(c->ExchangeContext(common::Context::Background(), Query("dot.test.", lib::dns::TypeA, 7)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIdMismatch));
  EXPECT_EQ(r.error().Text(), "dns: id mismatch (resErr:<nil>)");
  (void)Ask(c);
  // Each of the two queries fails and drops its client, so each has opened a connection of its
  // own.
  EXPECT_EQ(Field(Stats(), "connections"), "2");
}

TEST_F(DoHScriptedTest, ConcurrentQueriesShareAtMostTwoConnections) {
  Start({"--delay", "0.2"});
  auto c = Client(Url());
  ASSERT_EQ(Ask(c), "[192.0.2.10] A");  // the client exists: the queries below all use it
  // Sized before the threads start, as each one writes through a reference to its own element and
  // the vector must not move them.
  std::vector<std::string> got(12);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&c, &g] { g = Ask(c); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "[192.0.2.10] A");
  auto stats = Stats();
  // The first query plus the twelve concurrent ones: none was retried or lost.
  EXPECT_EQ(Field(stats, "requests"), "13");
  // Equals kMaxConnsPerHost: the remaining queries wait for one of the two connections instead of
  // opening more.
  EXPECT_EQ(Field(stats, "maxopen"), "2") << stats;
}

// The version check fails while the client is being created, before any dial, so nothing needs to
// listen on port 1. h3=true also wins over the prefer_h3 argument, leaving "h3" alone in the list.
TEST(DoH, OnlyHttp3) {
  // Plain http is always HTTP/1.1; https limited to h3 cannot be served yet.
  auto c = Client("https://127.0.0.1:1/dns-query", {{"h3", "true"}}, true);
  EXPECT_EQ(c->HttpVersions(), std::vector<std::string>{"h3"});
  EXPECT_EQ(Ask(c),
            "error: failed to init http client: [https://127.0.0.1:1/dns-query] initializing http "
            "transport: HTTP1/1 and HTTP2 are not supported by this upstream");
}

}  // namespace
}  // namespace dns

namespace dns {
namespace {

// Only builds the clients and sends no query. The results are expected in the order of the
// entries, and the last field of the "https" entry is what adds "h3" to its versions.
TEST(ClientFactory, MakesTheEncryptedAndSystemKinds) {
  auto clients = transform({{"tls", "[2001:db8::1]:853", nullptr, "", {}, false},
                            {"https", "https://dns.test:443/dns-query", nullptr, "", {}, true},
                            {"system", "", nullptr, "", {}, false},
                            {"dhcp", "eth0", nullptr, "", {}, false}},
                           nullptr);
  ASSERT_EQ(clients.size(), 4u);
  EXPECT_EQ(clients[0]->Address(), "tls://[2001:db8::1]:853");
  auto* doh = dynamic_cast<dnsOverHTTPS*>(clients[1].get());
  ASSERT_NE(doh, nullptr);
  EXPECT_EQ(doh->HttpVersions(), (std::vector<std::string>{"http/1.1", "h2", "h3"}));
  EXPECT_TRUE(clients[2]->Address().starts_with("system")) << clients[2]->Address();
  EXPECT_NE(dynamic_cast<dhcpClient*>(clients[3].get()), nullptr);
}

}  // namespace
}  // namespace dns
