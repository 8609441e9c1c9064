// The resolver against real upstreams on loopback: dnsmasq, and the scripted upstream for the answers
// dnsmasq does not give.
#include <gtest/gtest.h>

#include "dns/dns_testutil.h"
#include "dns/resolver.h"
#include "dns/util.h"
#include "test/kit/clock.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/fake_matchers.h"

namespace dns {
namespace {

namespace ld = lib::dns;
using namespace std::chrono_literals;
using common::Context;
using testkit::Dnsmasq;
using testkit::PrefixMatcher;
using testkit::SuffixMatcher;
using testutil::Await;
using testutil::Query;
using testutil::ScriptedUpstream;

NameServer Udp(const std::string& addr) { return NameServer{"", addr, nullptr, "", {}, false}; }

Result<Msg> Ask(const std::shared_ptr<Resolvers>& r, const std::string& name, uint16_t type = ld::TypeA) {
  return Await(r->ExchangeContext(Context::Background(), Query(name, type)));
}

std::string Answer(const Result<Msg>& m) { return m ? msgToLogString(*m) : "error: " + m.error().Text(); }

// The times come in the order of the answer section, so comparing with a one-element list also
// proves that just one record was returned.
std::vector<uint32_t> TTLs(const Msg& m) {
  std::vector<uint32_t> out;
  for (const auto& rr : m.answer) out.push_back(rr.ttl);
  return out;
}

class DnsmasqTest : public ::testing::Test {
 protected:
  // A started process may not answer yet, so each server is polled first. The probe is a throwaway
  // resolver: its cache is never the one a test looks at.
  void SetUp() override {
    if (!Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
    ASSERT_TRUE(main.Started() && other.Started());
    for (auto* d : {&main, &other}) {
      Config c;
      c.Main = {Udp(d->Addr())};
      auto probe = NewResolver(c);
      ASSERT_TRUE(testkit::Eventually([&] { return Ask(probe, "same.test.").has_value(); }))
          << "dnsmasq did not answer";
    }
  }
  Dnsmasq main{"192.0.2.1 same.test\n192.0.2.1 x.policy.test\n10.0.0.1 filtered.test\n", {"--local-ttl=60"}};
  Dnsmasq other{"192.0.2.2 same.test\n192.0.2.2 x.policy.test\n192.0.2.2 filtered.test\n",
                {"--local-ttl=60"}};
  testkit::ManualSystemClock clock;
};

TEST_F(DnsmasqTest, CacheCountsDownServesStaleAndRefreshes) {
  Config c;
  c.Main = {Udp(main.Addr())};
  c.Now = clock.Fn();
  auto r = NewResolver(c);
  auto first = Ask(r, "same.test.");
  // This also guards the dereference below: an error gives a text starting with "error: " and ends
  // the test here.
  ASSERT_EQ(Answer(first), "[192.0.2.1] A");
  EXPECT_EQ(TTLs(*first), std::vector<uint32_t>{60});
  // 60 - 10 = 50 seconds are left in the cached record.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(TTLs(*Ask(r, "same.test.")), std::vector<uint32_t>{50});

  // The wait asks dnsmasq through a bare client, past the resolver's cache. Without it the
  // background refresh could fetch the old address and store it for another 60 s, which on a
  // hand-moved clock would not run out.
  main.Reload("192.0.2.11 same.test\n");
  auto direct = newClient(main.Addr(), nullptr, "", {}, nullptr, "");
  ASSERT_TRUE(testkit::Eventually([&] {
    return Answer(Await(direct->ExchangeContext(Context::Background(), Query("same.test.", ld::TypeA)))) ==
           "[192.0.2.11] A";
  })) << "dnsmasq did not reload";
  // 10 + 51 = 61 s since the fill, one past the lifetime. The old address still comes back at
  // once, its TTL set to 1.
  clock.Advance(std::chrono::seconds(51));
  auto stale = Ask(r, "same.test.");
  EXPECT_EQ(Answer(stale), "[192.0.2.1] A");
  EXPECT_EQ(TTLs(*stale), std::vector<uint32_t>{1});
  // The background refresh stores the new answer with its full lifetime.
  ASSERT_TRUE(testkit::Eventually([&] {
    // Polls made before the refresh lands still get the stale record. The text is compared first,
    // so an error is never dereferenced.
    auto fresh = Ask(r, "same.test.");
    return Answer(fresh) == "[192.0.2.11] A" && TTLs(*fresh) == std::vector<uint32_t>{60};
  }));
}

TEST_F(DnsmasqTest, PolicySendsNamesToTheirServers) {
  Config c;
  c.Main = {Udp(main.Addr())};
  c.Policy = {Policy{"+.policy.test", nullptr, {Udp(other.Addr())}}};
  auto r = NewResolver(c);
  EXPECT_EQ(Answer(Ask(r, "x.policy.test.")), "[192.0.2.2] A");
  EXPECT_EQ(Answer(Ask(r, "same.test.")), "[192.0.2.1] A");
  // The lookup takes a host without the final dot and has to follow the same policy as the raw
  // question.
  auto ips = Await(r->LookupIPv4(Context::Background(), "x.policy.test"));
  ASSERT_TRUE(ips);
  EXPECT_EQ(ips->at(0).String(), "192.0.2.2");
}

TEST_F(DnsmasqTest, FallbackFilter) {
  Config c;
  c.Main = {Udp(main.Addr())};
  c.Fallback = {Udp(other.Addr())};
  c.FallbackIPFilter = {std::make_shared<PrefixMatcher>("10.0.0.0/8")};
  c.FallbackDomainFilter = {std::make_shared<SuffixMatcher>("policy.test")};
  auto r = NewResolver(c);
  EXPECT_EQ(Answer(Ask(r, "filtered.test.")), "[192.0.2.2] A");  // the main answer is flagged
  EXPECT_EQ(Answer(Ask(r, "same.test.")), "[192.0.2.1] A");      // the main answer stands
  EXPECT_EQ(Answer(Ask(r, "x.policy.test.")), "[192.0.2.2] A");  // only the fallback is asked
}

class ScriptedUpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ScriptedUpstream::Available()) GTEST_SKIP() << "python3-dnslib missing";
    ASSERT_TRUE(up.Started());
  }
  // How many queries for `name` the upstream has seen.
  int Count(const std::string& name) {
    // The upstream reports its own tally as the text of a TXT record. A new client asks for it, so
    // no resolver cache stands between, and -1 marks a failed probe, which no real count equals.
    auto probe = newClient(up.Addr(), nullptr, "", {}, nullptr, "");
    auto r = Await(probe->ExchangeContext(Context::Background(), Query("count." + name, ld::TypeTXT)));
    if (!r || r->answer.empty()) return -1;
    return std::stoi(std::get<ld::TXT>(r->answer[0].data).txt.at(0));
  }
  std::shared_ptr<Resolvers> Resolver(std::vector<NameServer> main, uint32_t ipv6_timeout = 0) {
    Config c;
    c.Main = std::move(main);
    c.IPv6Timeout = ipv6_timeout;
    return NewResolver(c);
  }
  ScriptedUpstream up;
};

TEST_F(ScriptedUpstreamTest, FailingServersLoseTheRace) {
  // Rcode 2 is SERVFAIL and 5 is REFUSED. Both come back ahead of the good answer, which takes 0.2
  // s, so a race won by the first reply of whatever kind would fail here.
  ScriptedUpstream servfail({"--rcode", "2"}), refused({"--rcode", "5"}), late({"--delay", "0.2"});
  ASSERT_TRUE(servfail.Started() && refused.Started() && late.Started());
  auto r = Resolver({Udp(servfail.Addr()), Udp(refused.Addr()), Udp(late.Addr())});
  EXPECT_EQ(Answer(Ask(r, "race.test.")), "[192.0.2.99] A");
  auto bad = Resolver({Udp(servfail.Addr()), Udp(refused.Addr())});
  auto failed = Ask(bad, "race.test.");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrAllDNSRequestsFailed));
  // The text is matched only up to "server failure: ", so the test does not depend on which rcode
  // is named after it.
  EXPECT_NE(failed.error().Text().find(", first error: server failure: "), std::string::npos)
      << failed.error().Text();
}

TEST_F(ScriptedUpstreamTest, ZeroTTLIsNotStoredAndOPTIsDropped) {
  auto r = Resolver({Udp(up.Addr())});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Answer(Ask(r, "ttl0.test.")), "[192.0.2.4] A");
    auto opt = Ask(r, "opt.test.");
    ASSERT_TRUE(opt);
    // Only the second answer is checked, as that one comes out of the cache.
    if (i == 1) {
      for (const auto& rr : opt->extra) EXPECT_NE(rr.rrtype, ld::TypeOPT);
    }
  }
  EXPECT_EQ(Count("ttl0.test."), 2);
  EXPECT_EQ(Count("opt.test."), 1);  // stored for 60 s though the OPT record's TTL field is 0
}

TEST_F(ScriptedUpstreamTest, TruncatedAnswerIsResolvedOverTcp) {
  auto r = Resolver({Udp(up.Addr())});
  EXPECT_EQ(Answer(Ask(r, "tc.test.")), "[192.0.2.1] A");
  EXPECT_EQ(Answer(Ask(r, "wrongid.test.")), "[192.0.2.3] A");
}

TEST_F(ScriptedUpstreamTest, SlowAAAAIsNotWaitedFor) {
  auto r = Resolver({Udp(up.Addr())}, 200);
  // Both families are asked. The A record is there at once, and the lookup returns it alone when
  // the IPv6 wait runs out.
  auto ips = Await(r->LookupIP(Context::Background(), "slowaaaa.test"));
  ASSERT_TRUE(ips) << ips.error().Text();
  ASSERT_EQ(ips->size(), 1u);  // the AAAA answer comes 2 s later
  EXPECT_EQ(ips->at(0).String(), "192.0.2.7");
  // Here the A question fails and the AAAA answer is again too late, so the failure of the A
  // question is what the caller gets.
  auto failed = Await(r->LookupIP(Context::Background(), "failaslowaaaa.test"));
  ASSERT_FALSE(failed);  // an empty list always comes with an error
  EXPECT_TRUE(failed.error().Is(ErrAllDNSRequestsFailed)) << failed.error().Text();
}

}  // namespace
}  // namespace dns
