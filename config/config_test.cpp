/*
 * Exercises the configuration parse from YAML text to finished Config, mostly through Parse, and
 * calls single section parsers where a whole document would hide the detail. Tests built on the
 * fixture run against a faked interface list, so results that depend on the machine's addresses
 * are the same everywhere. Error cases compare the exact text, which makes the wording and the
 * order of checks part of the contract. Several tests touch process-wide state such as the tunnel
 * mode, the geodata loader and the environment, so they must not run concurrently in one process.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/json_dump.h"
#include "component/iface/iface.h"
#include "component/keepalive/keepalive.h"
#include "config/raw_config.h"
#include "config/sections.h"
#include "inner/geodata/geodata.h"
#include "tunnel/tunnel.h"

namespace config {
namespace {

// The machine's interfaces as the tests need them.
void FakeInterfaces(std::vector<std::string> ips) {
  // The list is captured by value because the lister runs later, during a parse, when the caller's
  // argument is gone.
  component::iface::SetListerForTest([ips] {
    component::iface::RawInterface i;
    i.name = "test0";
    for (const auto& text : ips) {
      // The result is used without a check, so callers must pass well-formed address literals.
      auto ip = common::IP::Parse(text);
      i.addrs.push_back({std::string(ip->Bytes()), "", ""});
    }
    return common::Result<std::vector<component::iface::RawInterface>>(std::vector{i});
  });
}

// Each test starts with a loopback, a private IPv4 and a global unicast IPv6 address, so verifyIP6
// answers true unless the test swaps the list. TearDown removes both the fake lister and the
// environment variable, which would otherwise leak into later tests.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeInterfaces({"127.0.0.1", "192.168.1.2", "2001:db8::5"}); }
  void TearDown() override {
    component::iface::SetListerForTest(nullptr);
    unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  }
};

// Pins the defaults that a document with no keys yields. Changing a default in the raw
// configuration shows up here first.
TEST_F(ConfigTest, EmptyDocument) {
  auto cfg = Parse("");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "GLOBAL"}) {
    EXPECT_TRUE((*cfg)->Proxies.contains(name)) << name;
  }
  // The exact count catches a built-in that is added without being listed above.
  EXPECT_EQ((*cfg)->Proxies.size(), 6u);
  ASSERT_TRUE((*cfg)->Providers.contains("default"));
  // The default provider offers just DIRECT and REJECT here, although six proxies exist; the other
  // built-ins can be named in rules but are not members.
  EXPECT_EQ((*cfg)->Providers.at("default")->Proxies().size(), 2u);
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_TRUE((*cfg)->Rules.empty());
  EXPECT_FALSE((*cfg)->DNS.Enable);
  ASSERT_EQ((*cfg)->DNS.NameServer.size(), 2u);
  EXPECT_EQ((*cfg)->DNS.NameServer[1].Net, "tls");
  // The port comes from the tls scheme, whose default is 853, while the plain server below gets
  // 53.
  EXPECT_EQ((*cfg)->DNS.NameServer[1].Addr, "223.5.5.5:853");
  ASSERT_EQ((*cfg)->DNS.DefaultNameserver.size(), 4u);
  EXPECT_EQ((*cfg)->DNS.DefaultNameserver[0].Addr, "114.114.114.114:53");
  // No pool is made because the default mode is not fake-ip; the TUN address below still comes out
  // set.
  EXPECT_EQ((*cfg)->DNS.FakeIPPool, nullptr);
  const auto& tun = (*cfg)->General.Tun;
  ASSERT_EQ(tun.Inet4Address.size(), 1u);
  EXPECT_EQ(tun.Inet4Address[0].String(), "198.18.0.1/30");
  EXPECT_EQ(tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_TRUE(tun.AutoRoute);
  ASSERT_EQ(tun.Inet6Address.size(), 1u);  // the fake interface has a global IPv6 address
  EXPECT_EQ((*cfg)->General.TuicServer.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ((*cfg)->General.TuicServer.MaxIdleTime, 15000);
  EXPECT_EQ((*cfg)->General.Mode, tunnel::TunnelMode::Rule);
  // localhost resolves through the hosts table even when the document has no hosts section.
  ASSERT_NE((*cfg)->Hosts->Search("localhost"), nullptr);
}

// Each document is broken in one place and must fail with exactly this text. A new check placed
// earlier in the parse can change which error a document reports.
TEST_F(ConfigTest, ErrorTexts) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // Some texts carry more than the wording. The group loop report names [a b] and leaves out c,
  // which points at the loop but is not on it. The policy key 'a.com, b.com' is split at the comma
  // without trimming, so the error shows b.com with its leading space. The fake-ip action DIRECT
  // is reported in lower case because it is folded before the comparison. Listener and proxy
  // errors count from 0.
  const Case cases[] = {
      // proxies and groups
      {"proxies: [{name: DIRECT, type: direct}]", "proxy DIRECT is the duplicate name"},
      {"proxies: [{name: PASS, type: direct}]", "proxy PASS is the duplicate name"},
      {"proxies: [{name: a, type: nope}]", "proxy 0: unsupport proxy type: nope"},
      {"proxy-groups: [{name: 5, type: select}]", "proxy group 0: missing name"},
      {"proxy-groups: [{name: g}]", "ProxyGroup g: '' has unset fields: type"},
      {"proxy-groups: [{name: g, type: select}, {name: g, type: select}]",
       "ProxyGroup g: duplicate group name"},
      {"proxy-groups: [{name: a, type: select, proxies: [b]}, {name: b, type: select, proxies: [a]},"
       " {name: c, type: select, proxies: [a]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [a b]"},
      {"proxy-groups: [{name: s, type: select, proxies: [s]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [s]"},
      {"proxy-providers: {default: {type: file}}", "can not defined a provider called `default`"},
      {"proxies: [{name: p, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: q},"
       " {name: q, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: p}]",
       "proxy [p] has circular dialer-proxy dependency"},
      {"proxies: [{name: p, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: p}]",
       "proxy [p] has circular dialer-proxy dependency"},
      {"proxies: [{name: p, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: z}]",
       "proxy [p] dialer-proxy [z] not found"},
      // rules and sub-rules
      {"rules: [MATCH]", "rules[0] [MATCH] error: format invalid"},
      {"rules: ['DOMAIN,a.com,nowhere']", "rules[0] [DOMAIN,a.com,nowhere] error: proxy [nowhere] not found"},
      {"rules: ['SUB-RULE,(NETWORK,tcp),x']",
       "rules[0] [SUB-RULE,(NETWORK,tcp),x] error: sub-rule [x] not found"},
      {"rules: ['RULE-SET,nope,DIRECT']", "rules[0] [RULE-SET,nope,DIRECT] error: rule set [nope] not found"},
      {"sub-rules: {x: ['SUB-RULE,(NETWORK,tcp),x']}", "sub-rule error: circular references [x->x]"},
      {"sub-rules: {x: ['SUB-RULE,(NETWORK,tcp),DIRECT']}", "sub-rule[0:x] error: [DIRECT] not found"},
      {"sub-rules: {'': ['MATCH,DIRECT']}", "sub-rule name is empty"},
      {"sub-rules: {x: ['DOMAIN,a.com,none']}",
       "sub-rules[x][0] [DOMAIN,a.com,none] error: proxy [none] not found"},
      // hosts
      {"hosts: {a.com: b.com, b.com: a.com}", "b.com, there is a cycle in domain name mapping"},
      {"hosts: {a.com: 5}", "value format error, must be string or array"},
      {"hosts: {a.com: [1.1.1.1, nope]}", "[1.1.1.1 nope] is not a valid value"},
      // DNS
      {"dns: {enable: true, nameserver: ~}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {respect-rules: true}",
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"},
      {"dns: {nameserver: ['ftp://1.1.1.1']}", "DNS NameServer[0] unsupport scheme: ftp"},
      {"dns: {nameserver: ['1.1.1.1', 'rcode://teapot']}",
       "DNS NameServer[1] format error: unsupported RCode type: teapot"},
      {"dns: {default-nameserver: ~}", "default nameserver should have at least one nameserver"},
      {"dns: {default-nameserver: ['dns.example.com']}", "default nameserver should be pure IP"},
      {"dns: {nameserver-policy: {'a.com, b.com': 1.1.1.1}}", "DNS ResoverRule invalid domain:  b.com"},
      {"dns: {nameserver-policy: {'a b.com': 1.1.1.1}}", "DNS ResoverRule invalid domain: a b.com"},
      {"dns: {proxy-server-nameserver-policy: {a.com: 1.1.1.1}}",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"dns: {fake-ip-range: 'fd00::/64'}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"dns: {fake-ip-range6: '10.0.0.0/8'}", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: 10.0.0.0/30}", "ipnet don't have valid ip"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: ''}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: "
       "['IP-CIDR,1.0.0.0/8,real-ip']}",
       "dns.fake-ip-filter[0] [IP-CIDR,1.0.0.0/8,real-ip] error: rule type 'IP-CIDR' not supported, only "
       "domain-based rules allowed"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN,a.com,DIRECT']}",
       "dns.fake-ip-filter[0] [DOMAIN,a.com,DIRECT] error: invalid action 'direct', must be 'fake-ip' or "
       "'real-ip'"},
      // port forwards, listeners, sniffer, controller
      {"tunnels: ['tcp,127.0.0.1:1,127.0.0.1:2,ghost']", "tunnel proxy ghost not found"},
      {"listeners: [{name: a, type: HTTP}]", "proxy 0: unsupport proxy type: HTTP"},
      {"listeners: [{name: a, type: 5}]", "proxy 0: missing type"},
      {"sniffer: {sniff: {SSH: {ports: ['22']}}}", "not find the sniffer[SSH]"},
      {"sniffer: {skip-src-address: [nope]}",
       "error in skip-src-address, error:ParseAddr(\"nope\"): unable to parse IP"},
      {"external-ui-name: ../up", "external UI name is not local: ../up"},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.doc);
    // This must stop the test, since reading the error of a successful result has no meaning. A
    // wrong text below only records a failure and lets the remaining cases run.
    ASSERT_FALSE(cfg) << c.doc;
    EXPECT_EQ(cfg.error().Text(), c.error) << c.doc;
  }
}

// yaml-cpp turns the escapes \\N and \\_ into the lone bytes 0x85 and 0xA0, so text that is not UTF-8
// reaches keys, names and error messages; the parse and every JSON text made of its result neither
// throw nor write invalid JSON.
TEST_F(ConfigTest, EscapesThatYieldBytesOutsideUTF8NeverThrow) {
  // The documents place the odd bytes in different spots: a list used as a key, a list key next to
  // a merge key, a setting's value, and the names of a proxy and a listener. In the C++ literal
  // the doubled backslash leaves a single one for YAML to interpret.
  const std::string docs[] = {
      "? [\"a\\N\"]\n: 1\n",  // a list key, named in the error
      "x: &m {a: 1}\ny:\n  <<: *m\n  ? [\"\\_\"]\n  : 2\n",
      "mode: \"\\N\"\n",
      "proxies:\n- {name: \"p\\N\", type: socks5, server: 127.0.0.1, port: 1080}\n"
      "listeners:\n- {name: \"l\\_\", type: http, port: 0, listen: 127.0.0.1}\n",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    // Catching here ties an exception to its document and lets the loop go on to the next one.
    try {
      auto cfg = Parse(doc);
      if (!cfg) {
        // Refusing the document is as good as accepting it; what counts is that an error has text
        // and nothing is thrown.
        EXPECT_FALSE(cfg.error().Text().empty());
        continue;
      }
      for (const auto& [name, proxy] : (*cfg)->Proxies) {
        auto text = proxy->MarshalJSON();
        ASSERT_TRUE(text);
        // With exceptions turned off the JSON parser returns a discarded value for bad input, so
        // invalid text fails the check and not the surrounding try.
        EXPECT_FALSE(nlohmann::json::parse(*text, nullptr, false).is_discarded()) << name;
      }
      // A listener's configuration must equal itself even with a name that is not UTF-8, so the
      // comparison has to cope with such bytes as well.
      for (const auto& [name, inbound] : (*cfg)->Listeners)
        EXPECT_TRUE(inbound->Config()->Equal(*inbound->Config()));
      // Parse does not hand out its raw form, so the document is unmarshalled again to test the
      // JSON text of the raw settings.
      auto raw = UnmarshalRawConfig(doc);
      ASSERT_TRUE(raw);
      EXPECT_FALSE(nlohmann::json::parse(common::DumpJSON(ToJson(*raw)), nullptr, false).is_discarded());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Neither name is in the document. The tunnel check must therefore look in the finished proxy map,
// with the built-ins included, and not in the document's own list.
TEST_F(ConfigTest, TunnelsToBuiltInProxiesPass) {
  auto cfg = Parse("tunnels: ['tcp,127.0.0.1:1,127.0.0.1:2,DIRECT', 'udp,127.0.0.1:3,127.0.0.1:4,GLOBAL']");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->Tunnels.size(), 2u);
}

// Covers both path checks of the controller section and the values that pass through it.
TEST_F(ConfigTest, ControllerPaths) {
  auto unsafe = Parse("external-ui: /definitely/not/safe");
  ASSERT_FALSE(unsafe);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message lists allowed directories, which differ from machine to machine.
  EXPECT_EQ(
      unsafe.error().Text().rfind(
          "path is not subpath of home directory or SAFE_PATHS: /definitely/not/safe \n allowed paths: ", 0),
      0u)
      << unsafe.error().Text();
  // A separator inside the name is allowed as long as the path stays below its base.
  auto named = Parse("external-ui-name: ui/sub\nexternal-controller: 127.0.0.1:9090\nsecret: s");
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ((*named)->Controller.ExternalUIName, "ui/sub");
  // The document says nothing about CORS, so this is the default that the raw configuration
  // supplies.
  EXPECT_EQ((*named)->Controller.Cors.AllowOrigins, std::vector<std::string>{"*"});
}

TEST_F(ConfigTest, ProxiesKeepDocumentOrder) {
  auto cfg = Parse(R"(
proxies:
  - {name: zeta, type: socks5, server: 127.0.0.1, port: 1}
  - {name: GLOBAL, type: socks5, server: 127.0.0.1, port: 2, dialer-proxy: zeta}
  - {name: alpha, type: http, server: 127.0.0.1, port: 3}
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // zeta stands before alpha, which a walk over the sorted proxy map would reverse. The order
  // therefore has to be recorded separately while the document is read.
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "zeta", "GLOBAL", "alpha"}));
  std::vector<std::string> members;
  for (const auto& p : (*cfg)->Providers.at("default")->Proxies()) members.push_back(p->Name());
  EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT", "zeta", "GLOBAL", "alpha"}));
  // Without a group of that name the built-in select group takes the name over.
  EXPECT_EQ((*cfg)->Proxies.at("GLOBAL")->Type(), constant::AdapterType::Selector);
}

// Groups are built after the groups they list, whatever the document order; providers are parsed.
TEST_F(ConfigTest, GroupsAndProvidersAreBuilt) {
  // The group auto lists pick, which comes later in the document, so building in document order
  // would fail with a missing member. The provider is inline and needs no file or network.
  auto cfg = Parse(R"(
proxies:
  - {name: p1, type: socks5, server: 127.0.0.1, port: 1}
proxy-providers:
  inline-set: {type: inline, payload: [{name: q1, type: http, server: 127.0.0.1, port: 2}]}
proxy-groups:
  - {name: auto, type: url-test, proxies: [pick, p1], url: 'http://127.0.0.1:9/'}
  - {name: pick, type: select, proxies: [p1, DIRECT], use: [inline-set]}
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Names stay in document order, auto before pick, even though pick has to be built first.
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "p1", "auto", "pick"}));
  EXPECT_EQ((*cfg)->Proxies.at("pick")->Type(), constant::AdapterType::Selector);
  EXPECT_EQ((*cfg)->Proxies.at("auto")->Type(), constant::AdapterType::URLTest);
  EXPECT_TRUE((*cfg)->Providers.contains("inline-set"));
  // A member that exists nowhere is reported with the group's index and name. A provider error is
  // wrapped with the provider's name.
  const std::pair<const char*, const char*> errors[] = {
      {"proxy-groups: [{name: g, type: select, proxies: [nope]}]", "proxy group[0]: g: 'nope' not found"},
      {"proxy-providers: {p: {type: nope}}", "parse proxy provider p error: unsupport vehicle type: nope"},
  };
  for (const auto& [doc, error] : errors) {
    auto bad = Parse(doc);
    ASSERT_FALSE(bad) << doc;
    EXPECT_EQ(bad.error().Text(), error) << doc;
  }
}

TEST_F(ConfigTest, RulesSubRulesAndHosts) {
  // The first rule sends SUB-RULE to DIRECT, a proxy and not a list, and the main list accepts
  // that. Inside a sub-rule list the same target is refused, as a case in ErrorTexts shows. List s
  // refers to t, which comes later, so references may point forward.
  auto cfg = Parse(R"(
rules: ['SUB-RULE,(NETWORK,tcp),DIRECT', 'SUB-RULE,(NETWORK,udp),s', 'MATCH,DIRECT']
sub-rules:
  s: ['SUB-RULE,(NETWORK,udp),t', 'MATCH,REJECT']
  t: ['MATCH,DIRECT']
hosts:
  a.test: [1.1.1.1, 2.2.2.2]
  b.test: a.test
  me.test: lan
authentication: ['u:p:q', 'nocolon', ':']
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ((*cfg)->Rules.size(), 3u);
  // Rules of the main list are wrapped in a RuleWrapper, while those in sub-rule lists are stored
  // bare. Code that casts to the wrapper must expect null for sub-rules.
  EXPECT_NE(std::dynamic_pointer_cast<constant::RuleWrapper>((*cfg)->Rules[0]), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>((*cfg)->SubRules->at("s")[0]), nullptr);
  const auto& hosts = *(*cfg)->Hosts;
  EXPECT_EQ(hosts.Search("a.test")->Data().IPs.size(), 2u);
  // An alias keeps its target name and is not replaced by the target's addresses at parse time.
  EXPECT_EQ(hosts.Search("b.test")->Data().Domain, "a.test");
  // The value lan stands for the machine's own addresses. The fake list has three and the loopback
  // one is left out, so two remain in interface order.
  const auto& lan = hosts.Search("me.test")->Data().IPs;
  ASSERT_EQ(lan.size(), 2u);
  EXPECT_EQ(lan[0].String(), "192.168.1.2");
  EXPECT_EQ(lan[1].String(), "2001:db8::5");
  // Three entries give two users. 'u:p:q' splits at the first colon into u and p:q, 'nocolon' is
  // dropped without an error, and ':' counts as a user with an empty name.
  ASSERT_EQ((*cfg)->Users.size(), 2u);
  EXPECT_EQ((*cfg)->Users[0].user, "u");
  EXPECT_EQ((*cfg)->Users[0].password, "p:q");
  EXPECT_EQ((*cfg)->Users[1].user, "");

  // Loopback and link-local addresses are both skipped, so lan has nothing to stand for and the
  // parse fails instead of storing an empty entry.
  FakeInterfaces({"127.0.0.1", "fe80::1"});
  auto only_loopback = Parse("hosts: {me.test: lan}");
  ASSERT_FALSE(only_loopback);
  EXPECT_EQ(only_loopback.error().Text(), "lan is not a valid value");
}

// The report follows the references from list to list and repeats the first name at the end to
// show where the loop closes.
TEST_F(ConfigTest, SubRuleLoopThroughThreeLists) {
  auto cfg = Parse(R"(
sub-rules:
  a: ['SUB-RULE,(NETWORK,tcp),b']
  b: ['SUB-RULE,(NETWORK,tcp),c']
  c: ['SUB-RULE,(NETWORK,tcp),a']
)");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "sub-rule error: circular references [a->b->c->a]");
}

TEST_F(ConfigTest, LongAndBranchingSubRuleGraphs) {
  // A long chain must not exhaust the stack, and lists reached along many paths are walked once.
  std::string doc = "sub-rules:\n";
  // Each list refers to the next two, so the number of distinct paths grows like the Fibonacci
  // numbers. A walk that forgets which lists it has finished would not end in practice, and a
  // recursive one would go thousands of calls deep.
  constexpr int kLists = 3000;
  // The targets are capped at the final list. For i = 0 they are l1 and l2, for i = 2998 they are
  // l2999 and l3000, and for i = 2999 both are l3000, so no list refers to itself or to a missing
  // one.
  for (int i = 0; i < kLists; ++i) {
    doc +=
        fmt::format("  l{}: ['SUB-RULE,(NETWORK,tcp),l{}', 'SUB-RULE,(NETWORK,udp),l{}', 'MATCH,DIRECT']\n",
                    i, std::min(i + 1, kLists - 1) == i ? kLists : i + 1, std::min(i + 2, kLists));
  }
  // The last list has no SUB-RULE, which ends the chain and keeps the graph free of loops.
  doc += fmt::format("  l{}: ['MATCH,DIRECT']\n", kLists);
  auto cfg = Parse(doc);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // One more than kLists, because the closing list is added after the loop.
  EXPECT_EQ((*cfg)->SubRules->size(), static_cast<std::size_t>(kLists + 1));
}

TEST_F(ConfigTest, IPv6Gate) {
  const char* doc = "ipv6: false\ndns: {fake-ip-range6: 'fd00::/64', enhanced-mode: fake-ip}\n";
  // The raw form is kept and passed to ParseRawConfig so that the fields it clears can be
  // inspected afterwards.
  auto raw = UnmarshalRawConfig(doc);
  ASSERT_TRUE(raw);
  auto cfg = ParseRawConfig(*raw);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // The document asks for an IPv6 pool, but ipv6: false removes the range before the DNS section
  // is parsed. The IPv4 pool comes from the default range and is not affected.
  EXPECT_EQ((*cfg)->DNS.FakeIPPool6, nullptr);
  EXPECT_NE((*cfg)->DNS.FakeIPPool, nullptr);
  EXPECT_TRUE((*cfg)->General.Tun.Inet6Address.empty());
  EXPECT_EQ(raw->DNS.FakeIPRange6, "");
  EXPECT_FALSE(raw->Tun.Inet6Address.has_value());

  // IPv6 on, but no global IPv6 address on the machine.
  FakeInterfaces({"127.0.0.1", "10.0.0.2", "fe80::1"});
  // Two of the addresses are IPv4 and fe80::1 is link-local, so none counts as global IPv6.
  EXPECT_FALSE(verifyIP6());
  // The IPv4 range is blanked on purpose. The only range left is the IPv6 one, so the error proves
  // that it was cleared before parseDNS checked for an empty pair.
  auto gated = Parse("dns: {fake-ip-range6: 'fd00::/64', enhanced-mode: fake-ip, fake-ip-range: ''}");
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().Text(),
            "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
  // The interfaces are still without global IPv6, so the variable alone changes the answer. The
  // fixture's TearDown unsets it again.
  setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  EXPECT_TRUE(verifyIP6());
  auto skipped = Parse("dns: {fake-ip-range6: 'fd00::/64', enhanced-mode: fake-ip, fake-ip-range: ''}");
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_NE((*skipped)->DNS.FakeIPPool6, nullptr);
  // With no fake-ip-range to follow, the TUN address falls back to its default.
  EXPECT_EQ((*skipped)->General.Tun.Inet4Address[0].String(), "198.18.0.1/30");
}

TEST_F(ConfigTest, TunAddressFollowsFakeIPRange) {
  auto cfg = Parse("dns: {fake-ip-range: 10.10.0.5/16}");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->General.Tun.Inet4Address[0].String(), "10.10.0.5/30");
  EXPECT_EQ((*cfg)->DNS.FakeIPPool, nullptr);  // not fake-ip mode
}

// A REALITY block with only its four required keys parses; the rest of the document stands.
TEST_F(ConfigTest, RealityConfigNeedsOnlyItsRequiredKeys) {
  // The closing brace is left off so that a document below can append another key to the block.
  // Whoever uses the string has to close the block and then the listener.
  const std::string reality =
      "{dest: 'example.com:443', private-key: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA, short-id: [''], "
      "server-names: [example.com]";
  auto cfg = Parse("mixed-port: 7890\nlisteners:\n  - {name: r, type: mixed, port: 7891, reality-config: " +
                   reality + "}}\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->General.MixedPort, 7890);
  EXPECT_TRUE((*cfg)->Listeners.contains("r"));
  // Adds an upload limit with one of its keys set; the remaining ones have to be optional as well.
  // The three braces close the limit, the block and the listener.
  auto limited = Parse("listeners:\n  - {name: r, type: mixed, port: 7891, reality-config: " + reality +
                       ", limit-fallback-upload: {bytes-per-sec: 10}}}\n");
  EXPECT_TRUE(limited) << limited.error().Text();
  // Only the mention of the missing key is checked, not the whole message, so its wording may
  // change.
  auto no_dest = Parse("listeners: [{name: r, type: mixed, port: 7891, reality-config: {private-key: k}}]\n");
  ASSERT_FALSE(no_dest);
  EXPECT_NE(no_dest.error().Text().find("dest"), std::string::npos) << no_dest.error().Text();
}

// The JSON form of the general settings writes the TUN and TUIC records whole, and no users as null.
TEST_F(ConfigTest, GeneralJsonWritesWholeRecords) {
  // The document sets a few fields of different kinds, so the checks below can tell values taken
  // from it apart from defaults.
  auto cfg = Parse(
      "tun: {mtu: 1400, route-address: [10.0.0.0/8], include-uid: [1000], file-descriptor: 7}\n"
      "tuic-server: {listen: '127.0.0.1:1'}\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // A copy, because a later step changes its user list.
  General g = (*cfg)->General;
  auto j = ToJson(g);
  const auto& tun = j["tun"];
  EXPECT_EQ(tun["mtu"], 1400);
  EXPECT_EQ(tun["route-address"], nlohmann::ordered_json::array({"10.0.0.0/8"}));
  EXPECT_EQ(tun["include-uid"], nlohmann::ordered_json::array({1000}));
  EXPECT_EQ(tun["file-descriptor"], 7);
  // The address was not in the document. It shows that the JSON form reports the settings after
  // the parse has filled them in.
  EXPECT_EQ(tun["inet4-address"], nlohmann::ordered_json::array({"198.18.0.1/30"}));
  EXPECT_EQ(tun["AutoDetectInterface"], true);
  EXPECT_EQ(tun["stack"], "userspace");
  // These fields were not set and their keys are missing altogether. Compare ech-key in the TUIC
  // record, which is written even when empty.
  for (const char* left_out : {"gso", "strict-route", "exclude-uid", "udp-timeout", "sendmsgx"}) {
    EXPECT_FALSE(tun.contains(left_out)) << left_out;
  }
  // The ordered JSON type keeps insertion order, so the first seven keys show the order in which
  // the record is written. The bound keeps the test independent of the keys that follow.
  std::vector<std::string> first_keys;
  for (auto it = tun.begin(); it != tun.end() && first_keys.size() < 7; ++it) first_keys.push_back(it.key());
  EXPECT_EQ(first_keys, (std::vector<std::string>{"enable", "device", "stack", "dns-hijack", "auto-route",
                                                  "AutoDetectInterface", "mtu"}));
  const auto& tuic = j["tuic-server"];
  EXPECT_EQ(tuic["listen"], "127.0.0.1:1");
  EXPECT_EQ(tuic["ech-key"], "");
  EXPECT_EQ(tuic["alpn"], nlohmann::ordered_json::array({"h3"}));
  EXPECT_EQ(tuic["max-idle-time"], 15000);
  // An empty user list is written as null and not as an empty array, so readers of this JSON must
  // accept both forms.
  EXPECT_TRUE(j["authentication"].is_null());
  g.Authentication = {"u"};
  EXPECT_EQ(ToJson(g)["authentication"], nlohmann::ordered_json::array({"u"}));
}

// Puts known values into the live settings, lets a parse fail halfway and checks that nothing of
// the failed document stays behind.
TEST_F(ConfigTest, FailedParseRestoresGeneralSettings) {
  inner::geodata::SetLoader("standard");
  component::keepalive::KeepAliveIdle.store(std::chrono::seconds(7));
  tunnel::Default().SetMode(tunnel::TunnelMode::Direct);
  General before = GetGeneral();

  // The three settings are valid and come into force at the start of the parse. The malformed rule
  // fails much later, in parseRules, so the error return has real changes to undo.
  auto cfg = Parse("mode: global\nkeep-alive-idle: 30\ngeodata-loader: memc\nrules: [MATCH]\n");
  ASSERT_FALSE(cfg);
  General after = GetGeneral();
  EXPECT_EQ(after.Mode, tunnel::TunnelMode::Direct);
  EXPECT_EQ(after.KeepAliveIdle, 7);
  EXPECT_EQ(after.GeodataLoader, before.GeodataLoader);
  // Comparing the whole JSON text also covers settings that the document did not mention.
  EXPECT_EQ(ToJson(after), ToJson(before));
  // The tunnel is shared by the whole process, so its mode is set back to rule for the tests that
  // follow.
  tunnel::Default().SetMode(tunnel::TunnelMode::Rule);
}

// Settings are read back in the form in which they are stored, which may differ from the text that
// was applied.
TEST_F(ConfigTest, GeneralReportsStoredForms) {
  General before = GetGeneral();
  General g = before;
  g.GeodataLoader = "memc";
  g.GeositeMatcher = "hybrid";
  g.KeepAliveIdle = 15;
  // The returned function holds the settings from before this call. It has to be called by hand
  // here, where ParseRawConfig leaves that to a guard object.
  auto restore = temporaryUpdateGeneral(g);
  General now = GetGeneral();
  // The short name memc is reported as its full form, and hybrid in the same way comes back as
  // mph.
  EXPECT_EQ(now.GeodataLoader, "memconservative");
  EXPECT_EQ(now.GeositeMatcher, "mph");
  EXPECT_EQ(now.KeepAliveIdle, 15);
  g.GeositeMatcher = "other";
  updateGeneral(g, false);
  // An unknown matcher name is not refused but falls back to succinct.
  EXPECT_EQ(GetGeneral().GeositeMatcher, "succinct");
  // Brings back the first state even though updateGeneral changed the settings again in between.
  restore();
  EXPECT_EQ(ToJson(GetGeneral()), ToJson(before));
}

TEST(NameServerTest, SchemesAndPorts) {
  struct Case {
    const char* text;
    const char* net;
    const char* addr;
  };
  const Case cases[] = {
      {"1.1.1.1", "", "1.1.1.1:53"},
      {"2001:db8::1", "", "[2001:db8::1]:53"},
      {"udp://9.9.9.9:5353", "", "9.9.9.9:5353"},
      {"dns.example", "", "dns.example:53"},
      {"tcp://1.1.1.1", "tcp", "1.1.1.1:53"},
      {"tls://1.1.1.1", "tls", "1.1.1.1:853"},
      {"quic://dns.example", "quic", "dns.example:853"},
      {"https://dns.example/dns-query?x=1", "https", "https://dns.example:443/dns-query"},
      {"http://u:p@dns.example/q", "https", "http://u:p@dns.example:80/q"},
      {"HTTPS://[2001:db8::1]:8443/q", "https", "https://[2001:db8::1]:8443/q"},
      {"dhcp://eth0", "dhcp", "eth0"},
      {"dhcp://system", "system", ""},
      {"system", "system", ""},
      {"rcode://refused", "rcode", "refused"},
  };
  for (const auto& c : cases) {
    auto ns = parseNameServer({c.text}, false, false);
    // Also guards the read of the first element below, which needs a successful, non-empty result.
    ASSERT_TRUE(ns) << c.text << ": " << ns.error().Text();
    ASSERT_EQ(ns->size(), 1u) << c.text;
    EXPECT_EQ((*ns)[0].Net, c.net) << c.text;
    EXPECT_EQ((*ns)[0].Addr, c.addr) << c.text;
  }
}

TEST(NameServerTest, FragmentOptionsRespectRulesAndDuplicates) {
  // In the fragment, the part without an equals sign is the proxy name and the key=value parts
  // become parameters.
  auto ns = parseNameServer(
      {"tls://1.1.1.1#proxy-a&skip-cert-verify=true", "1.1.1.1", "1.1.1.1", "1.1.1.1#other"}, true, true);
  ASSERT_TRUE(ns) << ns.error().Text();
  ASSERT_EQ(ns->size(), 3u);
  EXPECT_EQ((*ns)[0].ProxyName, "proxy-a");
  EXPECT_EQ((*ns)[0].Params, (dns::Params{{"skip-cert-verify", "true"}}));
  EXPECT_TRUE((*ns)[0].PreferH3);
  // With the flags on, a server that names no proxy gets RULES; a name given in the fragment takes
  // precedence, as the entries around it show.
  EXPECT_EQ((*ns)[1].ProxyName, "RULES");
  EXPECT_EQ((*ns)[2].ProxyName, "other");
}

TEST(NameServerTest, PolicyKeysSplitInDocumentOrder) {
  // The two providers differ in behavior, one holding domains and one address ranges, which
  // decides where each may be used below.
  auto raw = UnmarshalRawConfig(R"(
rule-providers:
  ds: {type: inline, behavior: domain, payload: [a.test]}
  ips: {type: inline, behavior: ipcidr, payload: [1.0.0.0/8]}
dns:
  nameserver-policy:
    'z.test,+.y.test': 1.1.1.1
    'RULE-SET:ds': [8.8.8.8, 9.9.9.9]
    a.test: tls://1.1.1.1
)");
  ASSERT_TRUE(raw) << raw.error().Text();
  auto providers = parseRuleProviders(*raw);
  ASSERT_TRUE(providers) << providers.error().Text();
  auto policies = parseNameServerPolicy(raw->DNS.NameServerPolicy, *providers, false, false);
  ASSERT_TRUE(policies) << policies.error().Text();
  // Three keys give four policies, since the first key is split at its comma and both halves get
  // the same server list.
  ASSERT_EQ(policies->size(), 4u);
  EXPECT_EQ((*policies)[0].Domain, "z.test");
  EXPECT_EQ((*policies)[1].Domain, "+.y.test");
  EXPECT_EQ((*policies)[1].NameServers.size(), 1u);
  // A rule-set key has no domain text; its Matcher does the matching instead. Code that reads
  // Domain must handle the empty case.
  EXPECT_EQ((*policies)[2].Domain, "");
  EXPECT_NE((*policies)[2].Matcher, nullptr);
  EXPECT_EQ((*policies)[2].NameServers.size(), 2u);
  EXPECT_EQ((*policies)[3].Domain, "a.test");

  common::orderedmap::ValueMap bad;
  // The map is built by hand to reach the section parser directly. A name server policy matches
  // domains, so a provider of address ranges is refused. The prefix is in lower case here and in
  // upper case above, and both are recognised.
  bad.Set("rule-set:ips", common::structure::Value("1.1.1.1"));
  auto wrong =
      parseNameServerPolicy(std::make_shared<common::orderedmap::ValueMap>(bad), *providers, false, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "rule provider type error, except domain,actual IPCIDR");
  // The provider refused above is accepted in an address list. It counts as one matcher whatever
  // it holds, and the plain prefix is the second.
  auto ip_list = parseIPCIDR({"rule-set:ips", "10.0.0.0/8"}, "test", *providers);
  ASSERT_TRUE(ip_list) << ip_list.error().Text();
  EXPECT_EQ(ip_list->size(), 2u);
  auto missing = parseDomain({"rule-set:nope"}, nullptr, "test", *providers);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "not found rule-set: nope");
}

// Checks the newer per-protocol form and the older list of names, which end up in the same
// Sniffers map.
TEST(SnifferSectionTest, SniffAndOlderForm) {
  RawSniffer raw;
  raw.OverrideDest = false;
  // Each entry leaves out one field: tls has ports but no override of its own, http has an
  // override but no ports.
  raw.Sniff = std::vector<std::pair<std::string, RawSniffingConfig>>{
      {"tls", RawSniffingConfig{std::vector<std::string>{"443", "8443"}, std::nullopt}},
      {"http", RawSniffingConfig{std::nullopt, true}}};
  auto c = parseSniffer(raw, {});
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(c->Sniffers.contains(component::sniffer::Type::TLS));
  // The missing override is taken from the section, which says false, while the explicit true for
  // http wins over it.
  EXPECT_FALSE(c->Sniffers.at(component::sniffer::Type::TLS).OverrideDest);
  EXPECT_EQ(c->Sniffers.at(component::sniffer::Type::TLS).Ports.size(), 2u);
  EXPECT_TRUE(c->Sniffers.at(component::sniffer::Type::HTTP).OverrideDest);

  RawSniffer old;
  // A fresh RawSniffer already holds a Sniff list. It is emptied here so that the protocol can
  // come only from the older Sniffing names.
  old.Sniff->clear();
  old.Sniffing = std::vector<std::string>{"HTTP"};
  auto o = parseSniffer(old, {});
  ASSERT_TRUE(o) << o.error().Text();
  ASSERT_TRUE(o->Sniffers.contains(component::sniffer::Type::HTTP));
  // The older form given here has no ports, and the resulting list is left empty instead of being
  // filled with a default.
  EXPECT_TRUE(o->Sniffers.at(component::sniffer::Type::HTTP).Ports.empty());
}

}  // namespace
}  // namespace config
