// Logic rules, sub-rule lists, rule wrappers and rule sets deciding real connections in the dispatcher.
#include <gtest/gtest.h>

#include <mutex>

#include "rules/matcher/payload.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"
#include "rules/rules_testutil.h"
#include "rules/wrapper/wrapper.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace rules {
namespace {

using testutil::EchoServer;
using testutil::Line;
using testutil::RoundTrip;
using testutil::TrackerLog;

// The connection's own record fields that the rules read.
struct Inbound {
  std::string sniff_host;
  constant::Type type = constant::Type::HTTP;
  std::string in_name;
  uint16_t in_port = 0;
  std::string in_user;
  uint8_t dscp = 0;
};

// Each case changes the record fields of one real connection and checks both the outbound that
// carried it and the kind of the top-level rule that chose it.
TEST(RuleDispatchTest, LogicAndSubRulesDecideRealConnections) {
  EchoServer echo;
  auto* dispatcher = testutil::NewDispatcher({"DIRECT", "GLOBAL", "A", "B", "C", "U", "V"});

  // The sub-rule lists are read through the table the rules were parsed with, which the dispatcher
  // then holds.
  auto table = std::make_shared<constant::SubRuleTable>();
  const std::vector<std::string> top_lines = {
      "AND,((DOMAIN-SUFFIX,a.test),(IN-NAME,lan),(IP-CIDR,127.0.0.0/8)),A",
      "OR,((DOMAIN,b.test),(IN-PORT,7001)),B",
      "NOT,((DSCP,0)),C",
      "SUB-RULE,(IN-TYPE,socks),socks",
      "MATCH,DIRECT",
  };
  // The second line names the list users before that list is filled. This works because a sub-rule
  // looks its list up by name when it matches, not when it is parsed.
  for (const char* line : {"DOMAIN-KEYWORD,video,V", "SUB-RULE,(NETWORK,tcp),users"}) {
    (*table)["socks"].push_back(Line(line, table.get()));
  }
  (*table)["users"].push_back(Line("IN-USER,alice,U", table.get()));
  // The wrappers are kept beside the rule list so that the test can read their counters and switch
  // one off while the dispatcher is using them.
  std::vector<std::shared_ptr<wrapper::RuleWrapper>> wrappers;
  constant::RuleList top;
  for (const auto& line : top_lines) {
    wrappers.push_back(wrapper::NewRuleWrapper(Line(line, table.get())));
    top.push_back(wrappers.back());
  }
  tunnel::testutil::RunTask(dispatcher->UpdateRules(top, table, {}));

  // The listener's callback reads the fields that the test sets before each connection, so both
  // sides hold this lock.
  std::mutex mu;
  Inbound next;
  TrackerLog trackers;
  const common::AddrPort dst(common::IP::V4(127, 0, 0, 1), echo.Port());
  tunnel::testutil::TestListener listener(*dispatcher, [&](const common::net::Conn& c) {
    auto m = tunnel::testutil::FixedDestination(c, dst);
    std::lock_guard l(mu);
    m->SniffHost = next.sniff_host;
    m->Type = next.type;
    m->InName = next.in_name;
    m->InPort = next.in_port;
    m->InUser = next.in_user;
    m->DSCP = next.dscp;
    return m;
  });

  struct Case {
    const char* name;
    Inbound in;
    const char* outbound;
    const char* rule;  // kind of the top-level rule that decided
  };
  // The sub-rule cases walk the lists: c.test misses DOMAIN-KEYWORD,video, so the nested SUB-RULE
  // sends it on to users, where alice gives U. For bob no list entry matches, so the top-level
  // walk goes on to MATCH. The rule reported is the top-level SubRules, not the list entry that
  // named the outbound.
  const Case cases[] = {
      // sniffed host, inbound type, inbound name, inbound port, user, DSCP
      {"and", {"www.a.test", constant::Type::HTTP, "lan", 0, "", 0}, "A", "AND"},
      {"and-misses-or-port", {"www.a.test", constant::Type::HTTP, "wan", 7001, "", 0}, "B", "OR"},
      {"or-domain", {"b.test", constant::Type::HTTP, "", 0, "", 0}, "B", "OR"},
      {"not", {"c.test", constant::Type::HTTP, "", 0, "", 46}, "C", "NOT"},
      {"sub-rule", {"video.test", constant::Type::Socks5, "", 0, "", 0}, "V", "SubRules"},
      {"nested-sub-rule", {"c.test", constant::Type::Socks4, "", 0, "alice", 0}, "U", "SubRules"},
      {"sub-rule-misses", {"c.test", constant::Type::Socks5, "", 0, "bob", 0}, "DIRECT", "Match"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    {
      std::lock_guard l(mu);
      next = c.in;
    }
    EXPECT_EQ(RoundTrip(listener.Port(), "ping"), "ping") << c.name;
    // The index counts connections from zero, so case i is found at position i only while each
    // case opens exactly one connection.
    auto t = trackers.Wait(i);
    ASSERT_TRUE(t) << c.name;
    auto j = t->Info().ToJSON();
    EXPECT_EQ(j["chains"], nlohmann::ordered_json::array({c.outbound})) << c.name;
    EXPECT_EQ(j["rule"], c.rule) << c.name;
  }

  // Each wrapper counted the connections that reached it.
  const std::pair<uint64_t, uint64_t> counts[] = {{1, 6}, {2, 4}, {1, 3}, {2, 1}, {1, 0}};
  // Of seven connections AND takes one and passes six, OR takes two of those and passes four, NOT
  // takes one and passes three, SUB-RULE takes two and passes one, and MATCH takes that last one.
  for (size_t i = 0; i < wrappers.size(); ++i) {
    EXPECT_EQ(wrappers[i]->HitCount(), counts[i].first) << top_lines[i];
    EXPECT_EQ(wrappers[i]->MissCount(), counts[i].second) << top_lines[i];
  }
  // A rule switched off at run time passes the connection on to the next one.
  wrappers[0]->SetDisabled(true);
  {
    std::lock_guard l(mu);
    next = cases[0].in;
  }
  // With AND disabled, the first case falls through: its port is 0, its DSCP is 0 and its type is
  // HTTP, so OR, NOT and SUB-RULE all miss and MATCH sends it to DIRECT.
  EXPECT_EQ(RoundTrip(listener.Port(), "pong"), "pong");
  auto last = trackers.Wait(std::size(cases));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Info().ToJSON()["chains"], nlohmann::ordered_json::array({"DIRECT"}));
  // A disabled rule counts neither a hit nor a miss, so 1 and 6 stay as they were while MATCH goes
  // from one hit to two.
  EXPECT_EQ(wrappers[0]->HitCount(), 1u);
  EXPECT_EQ(wrappers[0]->MissCount(), 6u);
  EXPECT_EQ(wrappers[4]->HitCount(), 2u);
}

// RULE-SET rules find their providers in the process-wide dispatcher, which this test configures and
// puts back as it was.
TEST(RuleDispatchTest, RuleSetsDecideRealConnections) {
  EchoServer echo;
  tunnel::Tunnel& dispatcher = tunnel::Default();
  // These copies are taken before the first change, since the calls below replace the same state.
  const auto old_status = dispatcher.Status();
  const auto old_proxies = dispatcher.Proxies();
  const auto old_providers = dispatcher.RuleProviders();
  const auto old_proxy_providers = dispatcher.Providers();
  dispatcher.SetStatus(tunnel::TunnelStatus::Running);
  tunnel::testutil::RunTask(
      dispatcher.UpdateProxies(testutil::DirectProxies({"DIRECT", "GLOBAL", "A", "C", "S", "X"}), {}));

  using constant::RuleBehavior;
  const constant::ParseRuleFunc parse = &ParseRule;
  tunnel::RuleProviderTable providers = {
      {"Names", provider::NewInlineProvider("Names", RuleBehavior::Domain, {"+.a.test"}, parse)},
      {"nets", provider::NewInlineProvider("nets", RuleBehavior::IPCIDR, {"192.0.2.0/24"}, parse)},
      // A set whose rule reaches another set.
      {"both", provider::NewInlineProvider("both", RuleBehavior::Classical,
                                           {"AND,((RULE-SET,Names),(IN-NAME,lan))"}, parse)},
  };
  const std::vector<std::string> lines = {
      "RULE-SET,both,C", "RULE-SET,missing,X",  "RULE-SET,Names,A",
      "RULE-SET,nets,X", "RULE-SET,nets,S,src", "MATCH,DIRECT",
  };
  constant::RuleList top;
  for (const auto& line : lines) top.push_back(Line(line, nullptr));
  tunnel::testutil::RunTask(dispatcher.UpdateRules(top, nullptr, providers));

  struct In {
    std::string sniff_host;
    std::string in_name;
    std::string src_ip;  // empty: the real one
  };
  std::mutex mu;
  In next;
  TrackerLog trackers;
  const common::AddrPort dst(common::IP::V4(127, 0, 0, 1), echo.Port());
  tunnel::testutil::TestListener listener(dispatcher, [&](const common::net::Conn& c) {
    auto m = tunnel::testutil::FixedDestination(c, dst);
    std::lock_guard l(mu);
    m->SniffHost = next.sniff_host;
    m->InName = next.in_name;
    if (!next.src_ip.empty()) m->SrcIP = *common::IP::Parse(next.src_ip);
    return m;
  });

  struct Case {
    const char* name;
    In in;
    const char* outbound;
    const char* rule;
    const char* payload;
  } cases[] = {
      {"nested set", {"www.a.test", "lan", ""}, "C", "RuleSet", "both"},
      {"domain set", {"www.a.test", "wan", ""}, "A", "RuleSet", "Names"},
      {"source address", {"b.test", "", "192.0.2.7"}, "S", "RuleSet", "nets"},
      {"no set matches", {"b.test", "", ""}, "DIRECT", "Match", ""},
  };
  // The domain set case fails the inbound name test inside both, passes the missing set and is
  // taken by Names, giving A.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    {
      std::lock_guard l(mu);
      next = c.in;
    }
    EXPECT_EQ(RoundTrip(listener.Port(), "ping"), "ping") << c.name;
    auto t = trackers.Wait(i);
    ASSERT_TRUE(t) << c.name;
    auto j = t->Info().ToJSON();
    EXPECT_EQ(j["chains"], nlohmann::ordered_json::array({c.outbound})) << c.name;
    EXPECT_EQ(j["rule"], c.rule) << c.name;
    // For a rule set the reported payload is the name of the set in the top-level rule, so the
    // nested case shows both and not Names.
    EXPECT_EQ(j["rulePayload"], c.payload) << c.name;
  }
  // The empty list drops the rules that name A, C and S before those proxies are replaced.
  tunnel::testutil::RunTask(dispatcher.UpdateRules({}, nullptr, old_providers));
  tunnel::testutil::RunTask(dispatcher.UpdateProxies(*old_proxies, old_proxy_providers));
  dispatcher.SetStatus(old_status);
}

}  // namespace
}  // namespace rules
