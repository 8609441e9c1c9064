/*
 * Feeds YAML entries to ParseProxyGroup against a small set of proxies and providers and inspects
 * the group or error that comes back. The tests build a fresh Tables, whose Parse only parses,
 * while Add also enters the wrapped group into the proxy table so that later entries can name it.
 * Results are read through the group faces, the JSON form, the own-list provider left in the
 * provider table and the registrations a UrlProvider records. Order matters within a test: an
 * entry can name only what the tables already hold, and an own list takes the group's name in the
 * provider table.
 */
#include "adapter/outboundgroup/parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/direct.h"
#include "adapter/outboundgroup/fallback.h"
#include "adapter/outboundgroup/group_testutil.h"
#include "adapter/outboundgroup/loadbalance.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/urltest.h"
#include "adapter/provider/compatible.h"
#include "adapter/provider/pattern.h"
#include "common/utils/ranges.h"
#include "constant/probe_url.h"

namespace adapter::outboundgroup {
namespace {

using adapter::testutil::Await;
using namespace adapter::grouptest;
using common::structure::Value;
using ProviderTable = std::map<std::string, constant::ProxyProviderPtr>;
using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using Strings = std::vector<std::string>;

// A provider with a test URL of its own that records the tests groups register with it.
class UrlProvider final : public constant::ProxyProvider {
 public:
  // `expected` holds the String() form of the status ranges, so a test can compare it with plain
  // text such as "204".
  struct Registration {
    std::string url, expected, filter;
    unsigned interval;
  };
  UrlProvider(std::string name, std::string url, std::vector<constant::ProxyPtr> proxies,
              constant::VehicleType vt = constant::VehicleType::File)
      : name_(std::move(name)), url_(std::move(url)), proxies_(std::move(proxies)), vt_(vt) {}
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  constant::ProviderType Type() const override { return constant::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::VehicleType VehicleType() const override { return vt_; }
  int Count() const override { return static_cast<int>(proxies_.size()); }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return url_; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string url, const common::utils::IntRanges<uint16_t>& expected,
                               std::string filter, unsigned interval) override {
    // The call is only recorded and no health check is started, so a test sees exactly what a
    // group asked for.
    registered.push_back({std::move(url), expected.String(), std::move(filter), interval});
  }
  void Touch() override {}
  uint32_t Version() const override { return 0; }

  std::vector<Registration> registered;

 private:
  std::string name_, url_;
  std::vector<constant::ProxyPtr> proxies_;
  constant::VehicleType vt_;
};

// Text that does not parse marks the test as failed but lets it go on with an empty Value, since a
// failed result must not be dereferenced.
Value Yaml(const std::string& text) {
  auto v = common::structure::ParseYaml(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Proxies a, b, hk-1, hk-2 and the built-ins; providers p1 (with a test URL) and p2 (without).
struct Tables {
  Member a = NewMember("a"), b = NewMember("b"), hk1 = NewMember("hk-1"), hk2 = NewMember("hk-2");
  // These two are kept out of the proxy table, so a group can get them only through p1 and p2.
  Member x = NewMember("x"), y = NewMember("y");
  // Reads x.proxy, so x has to stay declared above: members are initialised in the order of their
  // declaration.
  std::shared_ptr<UrlProvider> p1 =
      std::make_shared<UrlProvider>("p1", "http://p1.test/", std::vector<constant::ProxyPtr>{x.proxy});
  std::shared_ptr<UrlProvider> p2 =
      std::make_shared<UrlProvider>("p2", "", std::vector<constant::ProxyPtr>{y.proxy});
  ProxyTable proxies;
  ProviderTable providers;
  // The built-ins are in the proxy table but not in this list, which is why include-all-proxies
  // does not bring in DIRECT.
  Strings all_proxies = {"a", "b", "hk-1", "hk-2"};
  Strings all_providers = {"p1", "p2"};

  Tables() {
    proxies["DIRECT"] = NewProxy(outbound::NewDirect());
    proxies["COMPATIBLE"] = NewProxy(outbound::NewCompatible());
    for (const Member* m : {&a, &b, &hk1, &hk2}) proxies[m->proxy->Name()] = m->proxy;
    providers["p1"] = p1;
    providers["p2"] = p2;
  }

  // The proxy table is left alone, but `providers` is passed to be changed: an entry with a list
  // of its own puts a provider there, and its name is then taken for later entries on the same
  // Tables.
  Result<constant::ProxyAdapterPtr> Parse(const std::string& yaml) {
    return ParseProxyGroup(Yaml(yaml), proxies, providers, all_proxies, all_providers);
  }
  // Parses and enters the group into the proxy table, as the configuration parser does.
  std::shared_ptr<constant::Proxy> Add(const std::string& yaml) {
    auto g = Parse(yaml);
    EXPECT_TRUE(g) << yaml << ": " << g.error().Text();
    // Null reaches the caller after the failure is recorded, so a test that goes on to use the
    // group should assert on it first.
    if (!g) return nullptr;
    // The group sits inside a health wrapper from here on, so tests reach it with Adapter(),
    // AsProxyGroup or AsSelectAble.
    auto proxy = NewProxy(*g);
    proxies[proxy->Name()] = proxy;
    return proxy;
  }
  // Throws instead of returning null: `at` does so for a name that was never entered, and the
  // reference cast for a provider of another class, as with "p1".
  const provider::CompatibleProvider& Own(const std::string& name) {
    return dynamic_cast<const provider::CompatibleProvider&>(*providers.at(name));
  }
};

// Takes the wanted text from the pattern compiler itself, so the tests do not fix the wording of
// regex errors. The pattern must be a bad one, because error() is read without a check.
std::string PatternError(const char* pattern) { return provider::Pattern::Compile(pattern).error().Text(); }

TEST(GroupParserTest, Errors) {
  Tables t;
  t.Add("{name: sel, type: select, proxies: [a]}");  // gives the own-list provider "sel"
  struct Case {
    const char* entry;
    std::string want;
  };
  // The cases share one Tables. The later ones use names of their own, so a provider entered for
  // an earlier entry cannot turn the wanted error into the duplicate one. In the filter case the
  // backtick parts two patterns, `a` and `(`, and the message carries the error of the second.
  const std::vector<Case> cases = {
      {"{name: g}", "format error"},
      {"{type: select, proxies: [a]}", "format error"},
      {"{name: '', type: select, proxies: [a]}", "format error"},
      {"{name: g, type: select, proxies: a-text}", "format error"},
      {"{name: g, type: select, interval: {x: 1}, proxies: [a]}", "format error"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [a], filter: 'a`('}",
       "g: invalid filter regex: " + PatternError("(")},
      {"{name: g, type: select, proxies: [a], exclude-filter: '['}",
       "g: invalid excludeFilter regex: " + PatternError("[")},
      {"{name: g, type: select, proxies: [a], expected-status: 200-abc}",
       "g: " + common::utils::NewUnsignedRanges<uint16_t>("200-abc").error().Text()},
      {"{name: g, type: select, use: [p1, nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [sel]}", "g: proxy group sel can't contains in `use`"},
      {"{name: g, type: select, proxies: [a, nope]}", "g: 'nope' not found"},
      {"{name: p1, type: select, proxies: [a]}", "p1: duplicate provider name"},
      {"{name: g, type: load-balance, proxies: [a], strategy: ''}", "unsupported strategy: "},
      {"{name: g2, type: load-balance, proxies: [a], strategy: random}", "unsupported strategy: random"},
      {"{name: g3, type: relay, proxies: [a]}",
       "unsupported type: The group [g3] with relay type was removed, please using dialer-proxy instead"},
      {"{name: g4, type: Select, proxies: [a]}", "unsupported type: Select"},
  };
  for (const Case& c : cases) {
    // Parse and not Add, because Add would count the expected error as a test failure.
    auto g = t.Parse(c.entry);
    ASSERT_FALSE(g) << c.entry;
    EXPECT_EQ(g.error().Text(), c.want) << c.entry;
  }
  // The exact texts above do not show that the error can still be told by kind: Is must find the
  // sentinel even when a group name stands before it or a detail after it.
  EXPECT_TRUE(t.Parse("{name: g5, type: nope, proxies: [a]}").error().Is(ErrUnsupportType));
  EXPECT_TRUE(t.Parse("{name: g}").error().Is(ErrFormat));
  EXPECT_TRUE(t.Parse("{name: g6, type: select}").error().Is(ErrMissProxy));
}

TEST(GroupParserTest, MembersAndProviders) {
  Tables t;
  // Keys are matched without regard to case; the removed keys are only logged.
  auto fb = t.Add(
      "{name: fb, TYPE: fallback, proxies: [b, a], use: [p1], url: 'http://fb.test/', interval: 60,"
      " timeout: 800, filter: x, expected-status: ' 204 ', routing-mark: 3, dialer-proxy: a, Hidden: true,"
      " icon: i.png}");
  ASSERT_TRUE(fb);
  auto* group = AsProxyGroup(fb.get());
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(fb->Type(), constant::AdapterType::Fallback);
  // Named members come first, in the order written, and then those of the provider. The filter `x`
  // matches neither b nor a, yet both stay: here it narrows only what p1 supplies.
  EXPECT_EQ(Names(group->Proxies()), (Strings{"b", "a", "x"}));
  ASSERT_EQ(group->Providers().size(), 2u);
  EXPECT_EQ(group->Providers()[0], t.providers.at("fb"));  // the own list, first and in the table
  EXPECT_EQ(group->Providers()[1], t.p1);
  EXPECT_EQ(t.Own("fb").VehicleType(), constant::VehicleType::Compatible);
  // Only the named members are in the own list; x stays with p1.
  EXPECT_EQ(Names(t.Own("fb").Proxies()), (Strings{"b", "a"}));
  EXPECT_EQ(t.Own("fb").healthCheck().url(), "http://fb.test/");
  EXPECT_EQ(t.Own("fb").healthCheck().interval(), std::chrono::seconds(60));
  // The entry sets `url`, so the group asks p1 to test that URL as well as p1's own;
  // TestURLFromProviders shows the case without it.
  ASSERT_EQ(t.p1->registered.size(), 1u);
  EXPECT_EQ(t.p1->registered[0].url, "http://fb.test/");
  EXPECT_EQ(t.p1->registered[0].expected, "204");
  EXPECT_EQ(t.p1->registered[0].filter, "x");
  EXPECT_EQ(t.p1->registered[0].interval, 60u);
  EXPECT_TRUE(group->Hidden());
  EXPECT_EQ(group->Icon(), "i.png");
  auto j = nlohmann::json::parse(*fb->Adapter()->MarshalJSON());
  EXPECT_EQ(j["expectedStatus"], "204");  // trimmed
  EXPECT_EQ(j["testUrl"], "http://fb.test/");
  // Blanks alone trim to nothing, and the status then comes out as "*" instead of failing as a bad
  // range.
  auto blank = t.Add("{name: blank, type: fallback, proxies: [a], expected-status: '  '}");
  EXPECT_EQ(nlohmann::json::parse(*blank->Adapter()->MarshalJSON())["expectedStatus"], "*");

  // Which groups take a fixed choice, and through the health wrapper.
  auto sel = t.Add("{name: sel, type: select, proxies: [fb, DIRECT]}");
  auto ut = t.Add("{name: ut, type: url-test, proxies: [a]}");
  auto lb = t.Add("{name: lb, type: load-balance, proxies: [a, b], strategy: round-robin}");
  EXPECT_NE(AsSelectAble(sel.get()), nullptr);
  EXPECT_NE(AsSelectAble(fb.get()), nullptr);
  EXPECT_NE(AsSelectAble(ut.get()), nullptr);
  EXPECT_EQ(AsSelectAble(lb.get()), nullptr);
  EXPECT_NE(AsProxyGroup(lb.get()), nullptr);
  EXPECT_EQ(AsProxyGroup(t.a.proxy.get()), nullptr);
  // The name fb resolves because Add entered that group into the proxy table earlier in this test.
  EXPECT_EQ(Names(AsProxyGroup(sel.get())->Proxies()), (Strings{"fb", "DIRECT"}));
  auto* selectable = AsSelectAble(sel.get());
  // A refused name leaves the selection as it was.
  EXPECT_EQ(Await(selectable->Set("nope")).error().Text(), "proxy not exist");
  ASSERT_TRUE(Await(selectable->Set("DIRECT")));
  // Before the Set this would be "fb": the initial selection COMPATIBLE is not a member here, so
  // the first member stands in.
  EXPECT_EQ(AsProxyGroup(sel.get())->Now(), "DIRECT");

  // A select group's own list gets no period unless set; the other types test every 300 s.
  EXPECT_EQ(t.Own("sel").healthCheck().interval(), std::chrono::seconds(0));
  EXPECT_EQ(t.Own("ut").healthCheck().interval(), std::chrono::seconds(300));
  EXPECT_EQ(t.Own("lb").healthCheck().interval(), std::chrono::seconds(300));
  t.Add("{name: sel2, type: select, proxies: [a], interval: 30}");
  EXPECT_EQ(t.Own("sel2").healthCheck().interval(), std::chrono::seconds(30));
  // Counts the health check cannot hold: a negative period is none, a huge one the largest (not wrapped).
  t.Add("{name: neg, type: fallback, proxies: [a], interval: -5}");
  EXPECT_EQ(t.Own("neg").healthCheck().interval(), std::chrono::seconds(0));
  // 4294967296 is 2^32, one more than 32 unsigned bits hold. Cut to its low bits it would become
  // 0, which means no period at all, so the wanted value is 2^32 - 1.
  t.Add("{name: big, type: fallback, proxies: [a], interval: 4294967296}");
  EXPECT_EQ(t.Own("big").healthCheck().interval(), std::chrono::seconds(4294967295u));
}

TEST(GroupParserTest, TestURLFromProviders) {
  Tables t;
  // Without `url` the group takes the first provider test URL and registers nothing.
  auto g = t.Add("{name: g, type: fallback, use: [p2, p1]}");
  // p2 is listed first but has no test URL, so the search goes on to p1.
  EXPECT_EQ(nlohmann::json::parse(*g->Adapter()->MarshalJSON())["testUrl"], "http://p1.test/");
  EXPECT_TRUE(t.p1->registered.empty());
  EXPECT_FALSE(t.providers.contains("g"));  // no own list
  EXPECT_EQ(AsProxyGroup(g.get())->Providers().size(), 2u);
  // The own list is tested with that URL too.
  t.Add("{name: h, type: fallback, use: [p1], proxies: [a]}");
  EXPECT_EQ(t.Own("h").healthCheck().url(), "http://p1.test/");
  // No provider has one: the default test URL.
  auto k = t.Add("{name: k, type: fallback, use: [p2]}");
  EXPECT_EQ(nlohmann::json::parse(*k->Adapter()->MarshalJSON())["testUrl"], constant::DefaultProbeURL());
}

TEST(GroupParserTest, IncludeAll) {
  Tables t;
  struct Case {
    const char* entry;
    Strings members;
    // Length of Providers(), own list included: g4 has p1 and p2 but no own list, which makes 2,
    // while g5 has both and an own list, which makes 3.
    size_t providers;
  };
  // In g1 the filter leaves no member and COMPATIBLE stands in, so the group is not empty. In g3 b
  // appears twice, once from the written list and once from the included names, as the two are
  // joined without removing duplicates. In g5 the filter applies to both sources, so x and y drop
  // out along with b and the hk members.
  const std::vector<Case> cases = {
      {"{name: g1, type: select, include-all-proxies: true, filter: zz}", {"COMPATIBLE"}, 1},
      // Both patterns match hk-1: it is a member once.
      {"{name: g2, type: select, include-all-proxies: true, filter: 'hk`-1'}", {"hk-1", "hk-2"}, 1},
      {"{name: g3, type: select, proxies: [b], include-all-proxies: true}",
       {"b", "a", "b", "hk-1", "hk-2"},
       1},
      // An explicit `use` is replaced by every provider.
      {"{name: g4, type: select, use: [p2], include-all-providers: true}", {"x", "y"}, 2},
      {"{name: g5, type: select, include-all: true, filter: '^a$'}", {"a"}, 3},
  };
  // Each group added here enters the proxy table, but all_proxies stays fixed, so a later
  // include-all entry does not pick up the earlier groups.
  for (const Case& c : cases) {
    auto g = t.Add(c.entry);
    ASSERT_TRUE(g) << c.entry;
    auto* group = AsProxyGroup(g.get());
    EXPECT_EQ(Names(group->Proxies()), c.members) << c.entry;
    EXPECT_EQ(group->Providers().size(), c.providers) << c.entry;
  }
}

TEST(GroupParserTest, ToleranceKeepsLow16Bits) {
  Tables t;
  struct Case {
    const char* tolerance;
    uint16_t want;
  };
  // Whole numbers are taken modulo 65536: 70000 - 65536 = 4464, 65536 leaves 0, and -1 wraps to
  // 65535. Quoted text, a fraction and a list give 0 and are not refused; 1.5 is not cut to 1.
  const std::vector<Case> cases = {
      {"150", 150}, {"70000", 4464}, {"65536", 0}, {"-1", 65535}, {"'70'", 0}, {"1.5", 0}, {"[1]", 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Every case needs a new name, since the own list of the one before already holds its name in
    // the provider table.
    const std::string name = "u" + std::to_string(i++);
    auto g = t.Add("{name: " + name + ", type: url-test, proxies: [a], tolerance: " + c.tolerance + "}");
    ASSERT_TRUE(g) << c.tolerance;
    EXPECT_EQ(dynamic_cast<URLTest&>(*g->Adapter()).tolerance, c.want) << c.tolerance;
  }
}

// A strategy that is not text, such as 5, falls back to the default, whereas text that names no
// strategy is an error, as the cases in Errors show.
TEST(GroupParserTest, StrategyDefaultsToConsistentHashing) {
  Tables t;
  // Round robin would move on to b; consistent hashing keeps one destination on one member.
  for (const char* entry : {"{name: lb1, type: load-balance, proxies: [a, b]}",
                            "{name: lb2, type: load-balance, proxies: [a, b], strategy: 5}"}) {
    auto g = t.Add(entry);
    ASSERT_TRUE(g) << entry;
    constant::Metadata m;
    m.Host = "www.example.com";
    // Unwrap gives the chosen member without dialing. Which of the two it is depends on the hash,
    // so the test fixes only that the choice repeats.
    const std::string first = g->Unwrap(m, true)->Name();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g->Unwrap(m, true)->Name(), first) << entry;
  }
  auto rr = t.Add("{name: rr, type: load-balance, proxies: [a, b], strategy: round-robin}");
  constant::Metadata m;
  // The same metadata is passed both times, so the step from a to b comes from the call count and
  // not from the destination.
  EXPECT_EQ(rr->Unwrap(m, true)->Name(), "a");
  EXPECT_EQ(rr->Unwrap(m, true)->Name(), "b");
}

TEST(GroupParserTest, DefaultTestURL) {
  // The default is shared by the whole process, so it is saved here and put back at the end for
  // the tests that run later.
  const std::string saved = constant::DefaultProbeURL();
  constant::SetDefaultProbeURL("http://probe-one.test/");
  Tables t;
  auto sel = t.Add("{name: sel, type: select, proxies: [a]}");
  auto fb = t.Add("{name: fb, type: fallback, proxies: [a]}");
  auto set = t.Add("{name: set, type: select, proxies: [a], url: 'http://own.test/'}");
  auto url = [](const std::shared_ptr<constant::Proxy>& p) {
    return nlohmann::json::parse(*p->Adapter()->MarshalJSON())["testUrl"].get<std::string>();
  };
  // The select form leaves out the default; the others show it.
  EXPECT_EQ(url(sel), "");
  EXPECT_EQ(url(fb), "http://probe-one.test/");
  EXPECT_EQ(url(set), "http://own.test/");
  // Leaving the URL out of the JSON form does not leave it out of testing: the own list still
  // checks the default.
  EXPECT_EQ(t.Own("sel").healthCheck().url(), "http://probe-one.test/");
  // The groups keep the URL copied when they were parsed; the select form compares with the current one.
  constant::SetDefaultProbeURL("http://probe-two.test/");
  // The group kept probe-one while the default is now probe-two, so the two differ and the kept
  // URL is shown.
  EXPECT_EQ(url(sel), "http://probe-one.test/");
  EXPECT_EQ(url(fb), "http://probe-one.test/");
  // The checks above are EXPECTs, which let the test run on after a mismatch, so a failed one does
  // not skip this line.
  constant::SetDefaultProbeURL(saved);
}

TEST(GroupParserTest, SelfReachingGroupsAreRefused) {
  Tables t;
  // Directly, also when the table already holds something under the group's name.
  EXPECT_EQ(t.Parse("{name: g, type: select, proxies: [a, g]}").error().Text(), "g: 'g' not found");
  t.Add("{name: old, type: select, proxies: [a]}");
  // Puts another group under the name "g", so a plain table lookup would succeed; the entry must
  // be refused all the same.
  t.proxies["g"] = t.proxies["old"];
  EXPECT_EQ(t.Parse("{name: g, type: fallback, proxies: [g]}").error().Text(), "g: 'g' not found");

  // Through another group, in either order: the first one parsed names a group not made yet.
  for (const bool a_first : {true, false}) {
    Tables u;
    const std::string ga = "{name: ga, type: url-test, proxies: [gb]}";
    const std::string gb = "{name: gb, type: fallback, proxies: [a, ga]}";
    // Only the first entry is parsed, since its failure already keeps the cycle from closing. With
    // gb first, `a` resolves and the error names ga.
    auto first = u.Parse(a_first ? ga : gb);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Text(), a_first ? "ga: 'gb' not found" : "gb: 'ga' not found");
  }
}

TEST(GroupParserTest, ProviderCycleStopsAtDepthLimit) {
  // A provider that comes to hold the group itself is the one road to a cycle; dialing ends with the
  // nesting error instead of recursing, for every type.
  for (const char* type : {"select", "fallback", "url-test", "load-balance"}) {
    Tables t;
    auto p = std::make_shared<ScriptedProvider>("loop");
    t.providers["loop"] = p;
    auto g = t.Add(std::string("{name: g, type: ") + type + ", use: [loop]}");
    ASSERT_TRUE(g) << type;
    // Closes the loop only after parsing: the group was accepted while the provider did not yet
    // hold it, and now its one provider leads back to it.
    p->SetProxies({g});
    auto c = Await(g->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
    ASSERT_FALSE(c) << type;
    EXPECT_TRUE(c.error().Is(ErrGroupTooDeep)) << type << ": " << c.error().Text();
    auto u = Await(g->ListenPacketContext(Context::Background(), std::make_shared<constant::Metadata>()));
    ASSERT_FALSE(u) << type;
    EXPECT_TRUE(u.error().Is(ErrGroupTooDeep)) << type << ": " << u.error().Text();
    // A bool has no room for the nesting error, so the test wants the call to end and answer
    // false.
    EXPECT_FALSE(g->IsL3Protocol(constant::Metadata{}));
    // Breaks the cycle of references: the member cache and a stored choice hold the group too.
    p->SetProxies({t.a.proxy});
    // The cast gives null for load-balance, which takes no fixed choice, so there is nothing to
    // clear for that type.
    if (auto* s = AsSelectAble(g.get())) s->ForceSet("");
    // Reading the members also makes the group take up the provider's new list in place of the one
    // that held the group.
    EXPECT_EQ(Names(AsProxyGroup(g.get())->Proxies()), (Strings{"a"}));
    (void)AsProxyGroup(g.get())->Now();
  }
}

}  // namespace
}  // namespace adapter::outboundgroup
