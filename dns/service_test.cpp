/*
 * Sends queries through the handler chain that NewService builds and checks which stage answers:
 * hosts, the fake-IP pool or the resolver. The resolver is scripted and logs its questions, so an
 * empty log proves that a query was answered before reaching it. Build must run before Ask, and
 * each Build starts with a new enhancer while the resolver and its log stay. The hosts table is
 * process-wide, so TearDown puts an empty one back.
 */
#include "dns/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "component/resolver/hosts.h"
#include "test/kit/run.h"

namespace dns {
namespace {

using common::IP;
using common::Prefix;
using common::Result;
using constant::DNSMode;
using lib::dns::Msg;

// Only for literals known to parse, as the result is dereferenced unchecked.
IP Ip(std::string_view s) { return *IP::Parse(s); }

// The upstream side of the chain, scripted: answers every question with the records it is given and
// keeps the questions it was asked.
class ScriptedResolver : public ChainResolver {
 public:
  // Read through IPv6() for each query, so a test can flip it after Build.
  bool ipv6 = true;
  // Templates for the answer; their names are replaced by the name asked for.
  std::vector<lib::dns::RR> records;
  // When set, the exchange fails with this error, but the question is still logged.
  std::optional<common::Error> fail;
  std::vector<lib::dns::Question> asked;

  bool IPv6() const override { return ipv6; }
  Task<Result<Msg>> ExchangeContext(common::Context, Msg m) override {
    // Safe to take the front: ServeMsg turns away a message without questions before the chain
    // runs.
    asked.push_back(m.question.front());
    if (fail) co_return common::Fail(*fail);
    Msg reply;
    reply.SetRcode(m, lib::dns::RcodeSuccess);
    reply.recursion_available = true;
    // Iterates by value, so renaming a record leaves the template unchanged for the next query.
    for (auto rr : records) {
      rr.name = m.question.front().name;
      reply.answer.push_back(rr);
    }
    co_return reply;
  }
};

// Takes IPv4 text only, since the bytes are copied into a four-byte array. The name stays empty
// for ScriptedResolver to fill in.
lib::dns::RR ARecord(std::string_view ip, uint32_t ttl = 60) {
  IP addr = Ip(ip);
  auto b = addr.Bytes();
  std::array<uint8_t, 4> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return lib::dns::NewRR("", ttl, lib::dns::A{a});
}

Msg Query(std::string name, uint16_t type, uint16_t id = 0x1234) {
  Msg m;
  m.SetQuestion(std::move(name), type);
  m.id = id;
  return m;
}

// Keeps the order of the answer section and skips records that hold no address, such as a CNAME.
std::vector<std::string> Addresses(const Msg& m) {
  std::vector<std::string> out;
  for (const auto& rr : m.answer) {
    if (auto* a = std::get_if<lib::dns::A>(&rr.data)) out.push_back(IP::V4(a->addr).String());
    if (auto* a = std::get_if<lib::dns::AAAA>(&rr.data)) out.push_back(IP::V6(a->addr).String());
  }
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    component::resolver::DefaultHosts.store(std::make_shared<component::resolver::Hosts>());
  }

  void SetHosts(std::vector<std::pair<std::string, std::vector<std::string>>> entries) {
    // The table is filled before it is published. A failed Insert returns from this helper at once
    // and leaves the previous table in place.
    auto h = std::make_shared<component::resolver::Hosts>();
    for (auto& [pattern, value] : entries)
      ASSERT_TRUE(h->Insert(pattern, *component::resolver::NewHostValue(value)));
    component::resolver::DefaultHosts.store(h);
  }
  // An empty range leaves that family without a pool. Calling it again drops all earlier
  // name-to-address mappings along with the old enhancer.
  void Build(DNSMode mode, bool use_hosts, std::string_view range4 = "198.18.0.1/16",
             std::string_view range6 = "", component::fakeip::SkipperPtr skipper = nullptr) {
    component::fakeip::PoolPtr p4, p6;
    if (!range4.empty()) p4 = *component::fakeip::Pool::New(*Prefix::Parse(range4), 1000, false);
    if (!range6.empty()) p6 = *component::fakeip::Pool::New(*Prefix::Parse(range6), 1000, false);
    // The 30 is the TTL of fake-IP answers, which the tests check.
    enhancer_ = NewEnhancer(true, mode, p4, p6, std::move(skipper), 30, use_hosts);
    service_ = NewService(resolver_, enhancer_);
  }
  // Runs the coroutine to its end, so the result is complete on return.
  Result<Msg> Ask(const Msg& q) {
    return testkit::RunTask(service_->ServeMsg(common::Context::Background(), q));
  }

  std::shared_ptr<ScriptedResolver> resolver_ = std::make_shared<ScriptedResolver>();
  ResolverEnhancerPtr enhancer_;
  std::shared_ptr<Service> service_;
};

TEST_F(ServiceTest, HostsAnswerAndAreRecorded) {
  SetHosts({{"example.lan", {"192.168.1.10"}}});
  // Hosts must win in both modes, even where a fake-IP pool could have answered.
  for (DNSMode mode : {DNSMode::FakeIP, DNSMode::RedirHost}) {
    Build(mode, true);
    auto a = Ask(Query("example.lan.", lib::dns::TypeA));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(Addresses(*a), std::vector<std::string>{"192.168.1.10"});
    EXPECT_EQ(a->answer.front().ttl, HostsTTL);
    EXPECT_EQ(a->answer.front().name, "example.lan.");
    EXPECT_TRUE(a->authoritative && a->recursion_available && a->response);
    EXPECT_EQ(a->id, 0x1234);
    // The host has only an IPv4 address, so AAAA gets an empty success instead of going upstream.
    auto aaaa = Ask(Query("example.lan.", lib::dns::TypeAAAA));
    ASSERT_TRUE(aaaa.has_value());
    EXPECT_EQ(aaaa->rcode, lib::dns::RcodeSuccess);
    EXPECT_TRUE(aaaa->answer.empty());
    // The reverse mapping holds the name without its final dot.
    EXPECT_EQ(enhancer_->FindHostByIP(Ip("192.168.1.10")).first, "example.lan");
  }
  // Covers both rounds, as the resolver is not replaced by Build.
  EXPECT_TRUE(resolver_->asked.empty());
}

TEST_F(ServiceTest, AHostsAliasIsAnsweredForItsTargetBehindACNAME) {
  SetHosts({{"a.lan", {"b.lan"}}});
  Build(DNSMode::RedirHost, true);
  resolver_->records = {ARecord("10.9.8.7")};
  auto r = Ask(Query("a.lan.", lib::dns::TypeA, 77));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(resolver_->asked.size(), 1u);
  // The resolver sees the alias target, while the checks below expect the client's own id and
  // question in the reply.
  EXPECT_EQ(resolver_->asked[0].name, "b.lan.");
  EXPECT_EQ(r->id, 77);
  ASSERT_EQ(r->question.size(), 1u);
  EXPECT_EQ(r->question[0].name, "a.lan.");
  // The CNAME from a.lan to b.lan comes first, then the address found for b.lan.
  ASSERT_EQ(r->answer.size(), 2u);
  EXPECT_EQ(r->answer[0].name, "a.lan.");
  EXPECT_EQ(r->answer[0].ttl, HostsTTL);
  EXPECT_EQ(std::get<lib::dns::CNAME>(r->answer[0].data).target, "b.lan.");
  EXPECT_EQ(Addresses(*r), std::vector<std::string>{"10.9.8.7"});
}

TEST_F(ServiceTest, FakeIPAnswersAddressQuestionsFromThePool) {
  Build(DNSMode::FakeIP, false);
  Msg q = Query("www.example.com.", lib::dns::TypeA);
  // The OPT record travels in the extra section; its DNSSEC OK flag is set so that its return can
  // be checked.
  q.extra.push_back(lib::dns::NewOPT(1232, true));
  auto a = Ask(q);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(Addresses(*a), std::vector<std::string>{"198.18.0.4"});
  EXPECT_EQ(a->answer.front().ttl, 30u);
  ASSERT_NE(a->IsEdns0(), nullptr);
  EXPECT_TRUE(a->IsEdns0()->Do());  // the OPT record keeps its flags
  // In an OPT record the TTL field carries the extended code and the flags, so equal values mean
  // that they came back unchanged.
  EXPECT_EQ(a->IsEdns0()->ttl, q.extra.front().ttl);
  // Case and a missing final dot make no difference: this is the same name and gets the same
  // address.
  EXPECT_EQ(Addresses(*Ask(Query("WWW.example.com", lib::dns::TypeA))),
            std::vector<std::string>{"198.18.0.4"});
  EXPECT_EQ(enhancer_->FindHostByIP(Ip("198.18.0.4")).first, "www.example.com");

  // HTTPS records can carry address hints, so in this mode the question gets an empty success and
  // is not passed on.
  auto https = Ask(Query("www.example.com.", lib::dns::TypeHTTPS));
  ASSERT_TRUE(https.has_value());
  EXPECT_EQ(https->rcode, lib::dns::RcodeSuccess);
  EXPECT_TRUE(https->answer.empty());
  EXPECT_TRUE(resolver_->asked.empty());

  // Other types, reverse look-ups included, go upstream.
  ASSERT_TRUE(Ask(Query("www.example.com.", lib::dns::TypeMX)).has_value());
  // Asks for the name of the pool address just given out; even that goes upstream.
  ASSERT_TRUE(Ask(Query("4.0.18.198.in-addr.arpa.", lib::dns::TypePTR)).has_value());
  ASSERT_EQ(resolver_->asked.size(), 2u);
  EXPECT_EQ(resolver_->asked[1].qtype, lib::dns::TypePTR);
}

TEST_F(ServiceTest, FakeIPFamiliesAndTheFilter) {
  auto skipper = std::make_shared<component::fakeip::Skipper>();
  struct Exact : constant::DomainMatcher {
    bool MatchDomain(std::string_view d) const override { return d == "real.test"; }
  };
  skipper->Host = {std::make_shared<Exact>()};
  // Only an IPv6 pool, with a skipper that exempts exactly real.test.
  Build(DNSMode::FakeIP, false, "", "fc00::/18", skipper);
  resolver_->records = {ARecord("10.1.1.1")};

  // With no pool for its family, an A question ends as an empty success and the resolver is not
  // asked.
  auto a = Ask(Query("only6.test.", lib::dns::TypeA));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->answer.empty());
  EXPECT_EQ(a->rcode, lib::dns::RcodeSuccess);
  EXPECT_EQ(Addresses(*Ask(Query("only6.test.", lib::dns::TypeAAAA))), std::vector<std::string>{"fc00::4"});
  EXPECT_TRUE(resolver_->asked.empty());

  // The skipped name gets the resolver's real address even though fake-IP mode is on.
  EXPECT_EQ(Addresses(*Ask(Query("real.test.", lib::dns::TypeA))), std::vector<std::string>{"10.1.1.1"});
  EXPECT_EQ(resolver_->asked.size(), 1u);
}

TEST_F(ServiceTest, ResolverAnswersAndIPv6Switch) {
  Build(DNSMode::Normal, false);
  lib::dns::RR six = lib::dns::NewRR("", 60, lib::dns::AAAA{Ip("2001:db8::1").Raw16()});
  resolver_->records = {six};
  // Set after Build on purpose: the chain has to look at the switch for each query, not once at
  // construction.
  resolver_->ipv6 = false;
  auto off = Ask(Query("v6.test.", lib::dns::TypeAAAA));
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->answer.empty());
  EXPECT_TRUE(resolver_->asked.empty());
  resolver_->ipv6 = true;
  auto on = Ask(Query("v6.test.", lib::dns::TypeAAAA, 9));
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(Addresses(*on), std::vector<std::string>{"2001:db8::1"});
  EXPECT_TRUE(on->authoritative);
  EXPECT_EQ(on->id, 9);

  resolver_->fail = common::Error("upstream down");
  auto failed = Ask(Query("x.test.", lib::dns::TypeA));
  // An upstream failure reaches the caller as an error, not as a reply with a failure code.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "upstream down");

  auto none = Ask(Msg{});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrServeWithoutQuestion));
  EXPECT_EQ(none.error().Text(), "at least one question is required");
}

TEST_F(ServiceTest, RedirHostRecordsOnlyGlobalUnicastAnswers) {
  Build(DNSMode::RedirHost, false);
  // Of these only the first is global unicast, which includes private ranges; the others are
  // loopback, broadcast and unspecified.
  resolver_->records = {ARecord("10.1.2.3"), ARecord("127.0.0.1"), ARecord("255.255.255.255"),
                        ARecord("0.0.0.0")};
  ASSERT_TRUE(Ask(Query("Mixed.test.", lib::dns::TypeA)).has_value());
  // The recorded name keeps its case and loses only the final dot.
  EXPECT_EQ(enhancer_->FindHostByIP(Ip("10.1.2.3")).first, "Mixed.test");
  for (auto ip : {"127.0.0.1", "255.255.255.255", "0.0.0.0"})
    EXPECT_FALSE(enhancer_->FindHostByIP(Ip(ip)).second) << ip;
  // Only address questions are recorded.
  ASSERT_TRUE(Ask(Query("mx.test.", lib::dns::TypeMX)).has_value());
  // The scripted MX reply carries the same A records, so recording it would have replaced the name
  // stored for the first address.
  EXPECT_FALSE(enhancer_->FindHostByIP(Ip("10.1.2.3")).first == "mx.test");
}

}  // namespace
}  // namespace dns
