// Logic rules, sub-rule lists, rule wrappers and rule sets deciding real connections in the dispatcher.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "rules/common/payload.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"
#include "rules/wrapper/wrapper.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace rules {
namespace {

using namespace std::chrono_literals;
using constant::Metadata;

// Echoes every connection back until the client closes it, on a blocking thread.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[256];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
          if (::write(c, buf, static_cast<size_t>(n)) != n) break;
        }
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

// Connects, sends one line and reads it back: the connection went through the chosen outbound.
std::string RoundTrip(uint16_t port, std::string_view text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    char buf[256];
    while (got.size() < text.size()) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// The connection's own record fields that the rules read.
struct Inbound {
  std::string sniff_host;
  constant::Type type = constant::Type::HTTP;
  std::string in_name;
  uint16_t in_port = 0;
  std::string in_user;
  uint8_t dscp = 0;
};

constant::RulePtr Line(std::string_view line, const constant::SubRuleTable* sub) {
  auto p = common::ParseRulePayload(line, true);
  auto r = ParseRule(p.keyword, p.payload, p.target, p.params, sub);
  if (!r) {
    ADD_FAILURE() << line << ": " << r.error().Text();
    return nullptr;
  }
  return *r;
}

TEST(RuleDispatchTest, LogicAndSubRulesDecideRealConnections) {
  EchoServer echo;
  // Dispatcher, manager and table outlive the test body: relays may still be winding down.
  auto* manager = new tunnel::statistic::Manager();
  tunnel::Options options;
  options.manager = manager;
  auto* dispatcher = new tunnel::Tunnel(options);
  dispatcher->SetStatus(tunnel::TunnelStatus::Running);
  tunnel::ProxyTable proxies;
  for (const char* name : {"DIRECT", "GLOBAL", "A", "B", "C", "U", "V"}) {
    proxies[name] = tunnel::testutil::NewDirect(name);
  }
  tunnel::testutil::RunTask(dispatcher->UpdateProxies(proxies, {}));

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
  for (const char* line : {"DOMAIN-KEYWORD,video,V", "SUB-RULE,(NETWORK,tcp),users"}) {
    (*table)["socks"].push_back(Line(line, table.get()));
  }
  (*table)["users"].push_back(Line("IN-USER,alice,U", table.get()));
  std::vector<std::shared_ptr<wrapper::RuleWrapper>> wrappers;
  constant::RuleList top;
  for (const auto& line : top_lines) {
    wrappers.push_back(wrapper::NewRuleWrapper(Line(line, table.get())));
    top.push_back(wrappers.back());
  }
  tunnel::testutil::RunTask(dispatcher->UpdateRules(top, table, {}));

  std::mutex mu;
  Inbound next;
  std::vector<tunnel::statistic::TrackerPtr> trackers;
  tunnel::statistic::SetRequestHook([&](const tunnel::statistic::TrackerPtr& t) {
    std::lock_guard l(mu);
    trackers.push_back(t);
  });
  const ::common::AddrPort dst(::common::IP::V4(127, 0, 0, 1), echo.Port());
  tunnel::testutil::TestListener listener(*dispatcher, [&](const ::common::net::Conn& c) {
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
    tunnel::statistic::TrackerPtr t;
    for (int k = 0; k < 500 && !t; ++k) {
      {
        std::lock_guard l(mu);
        if (trackers.size() > i) t = trackers[i];
      }
      if (!t) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(t) << c.name;
    auto j = t->Info().ToJSON();
    EXPECT_EQ(j["chains"], nlohmann::ordered_json::array({c.outbound})) << c.name;
    EXPECT_EQ(j["rule"], c.rule) << c.name;
  }

  // Each wrapper counted the connections that reached it.
  const std::pair<uint64_t, uint64_t> counts[] = {{1, 6}, {2, 4}, {1, 3}, {2, 1}, {1, 0}};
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
  EXPECT_EQ(RoundTrip(listener.Port(), "pong"), "pong");
  tunnel::statistic::TrackerPtr last;
  for (int k = 0; k < 500 && !last; ++k) {
    {
      std::lock_guard l(mu);
      if (trackers.size() > std::size(cases)) last = trackers.back();
    }
    if (!last) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Info().ToJSON()["chains"], nlohmann::ordered_json::array({"DIRECT"}));
  EXPECT_EQ(wrappers[0]->HitCount(), 1u);
  EXPECT_EQ(wrappers[0]->MissCount(), 6u);
  EXPECT_EQ(wrappers[4]->HitCount(), 2u);
  tunnel::statistic::SetRequestHook(nullptr);
}

// RULE-SET rules find their providers in the process-wide dispatcher, which this test configures and
// puts back as it was.
TEST(RuleDispatchTest, RuleSetsDecideRealConnections) {
  EchoServer echo;
  tunnel::Tunnel& dispatcher = tunnel::Default();
  const auto old_status = dispatcher.Status();
  const auto old_proxies = dispatcher.Proxies();
  const auto old_providers = dispatcher.RuleProviders();
  const auto old_proxy_providers = dispatcher.Providers();
  dispatcher.SetStatus(tunnel::TunnelStatus::Running);
  tunnel::ProxyTable proxies;
  for (const char* name : {"DIRECT", "GLOBAL", "A", "C", "S", "X"})
    proxies[name] = tunnel::testutil::NewDirect(name);
  tunnel::testutil::RunTask(dispatcher.UpdateProxies(proxies, {}));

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
  std::vector<tunnel::statistic::TrackerPtr> trackers;
  tunnel::statistic::SetRequestHook([&](const tunnel::statistic::TrackerPtr& t) {
    std::lock_guard l(mu);
    trackers.push_back(t);
  });
  const ::common::AddrPort dst(::common::IP::V4(127, 0, 0, 1), echo.Port());
  tunnel::testutil::TestListener listener(dispatcher, [&](const ::common::net::Conn& c) {
    auto m = tunnel::testutil::FixedDestination(c, dst);
    std::lock_guard l(mu);
    m->SniffHost = next.sniff_host;
    m->InName = next.in_name;
    if (!next.src_ip.empty()) m->SrcIP = *::common::IP::Parse(next.src_ip);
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
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    {
      std::lock_guard l(mu);
      next = c.in;
    }
    EXPECT_EQ(RoundTrip(listener.Port(), "ping"), "ping") << c.name;
    tunnel::statistic::TrackerPtr t;
    for (int k = 0; k < 500 && !t; ++k) {
      {
        std::lock_guard l(mu);
        if (trackers.size() > i) t = trackers[i];
      }
      if (!t) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(t) << c.name;
    auto j = t->Info().ToJSON();
    EXPECT_EQ(j["chains"], nlohmann::ordered_json::array({c.outbound})) << c.name;
    EXPECT_EQ(j["rule"], c.rule) << c.name;
    EXPECT_EQ(j["rulePayload"], c.payload) << c.name;
  }
  tunnel::statistic::SetRequestHook(nullptr);
  tunnel::testutil::RunTask(dispatcher.UpdateRules({}, nullptr, old_providers));
  tunnel::testutil::RunTask(dispatcher.UpdateProxies(*old_proxies, old_proxy_providers));
  dispatcher.SetStatus(old_status);
}

}  // namespace
}  // namespace rules
