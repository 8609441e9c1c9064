/*
 * Exercises the providers and the RuleSet rule that queries them. ScriptedSource stands in for a
 * real source: a test sets the bytes, runs Initial or Update and observes the install, the
 * announcement and the close count. The rule tests fill a FakeView with inline providers and match
 * through RuleSet, and one test uses a real tunnel to show that replaced tables are seen. The last
 * test feeds configuration entries to ParseRuleProvider and checks the vehicle type or the error.
 */
#include "rules/provider/provider.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "constant/path.h"
#include "rules/provider/classical_strategy.h"
#include "rules/provider/ipcidr_strategy.h"
#include "rules/provider/parse_rule_provider.h"
#include "rules/provider/provider_testutil.h"
#include "rules/provider/rule_set.h"
#include "test/kit/log_capture.h"
#include "test/kit/run.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace rules::provider {
namespace {

using constant::RuleBehavior;
using constant::RuleFormat;
using testutil::Bytes;
using testutil::FakeView;

// Hands the provider whatever content the test sets, as the fetcher will.
class ScriptedSource final : public RuleSource {
 public:
  // `closed` points at a counter in the test, because the source is destroyed with its provider
  // and could not be asked afterwards.
  ScriptedSource(ContentParser parse, ContentUpdate update, int* closed)
      : parse_(std::move(parse)), update_(std::move(update)), closed_(closed) {}
  Task<Result<void>> Initial() override { co_return load(); }
  Task<Result<void>> Update() override { co_return load(); }
  void Close() override { ++*closed_; }
  std::string Name() const override { return "scripted"; }
  std::chrono::system_clock::time_point UpdatedAt() const override { return updated_at_; }
  constant::VehicleType VehicleType() const override { return constant::VehicleType::File; }

  std::vector<uint8_t> next;

 private:
  // Parses, hands over the strategy, then moves the time. A parse error returns before the
  // callback, so neither the content nor the time changes.
  Result<void> load() {
    auto s = parse_(next);
    if (!s) return common::Fail(s.error());
    update_(*s);
    updated_at_ = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    return {};
  }
  ContentParser parse_;
  ContentUpdate update_;
  int* closed_;
  std::chrono::system_clock::time_point updated_at_{};
};

bool MatchHost(constant::RuleProvider& p, std::string host) {
  constant::Metadata m;
  m.Host = std::move(host);
  return p.Match(m, {});
}

TEST(RuleSetProviderTest, LoadsInstallAndAnnounceWhileFailuresKeepTheContent) {
  FakeView view;
  // A promise accepts one value and a second set_value throws, so the failing update later in the
  // test must not announce anything.
  std::promise<constant::RuleProviderPtr> announced;
  auto closer = view.updates.Register([&](constant::RuleProviderPtr p) { announced.set_value(p); });

  int closed = 0;
  ScriptedSource* source = nullptr;
  RuleSourceFactory factory = [&](const std::string&, ContentParser parse, ContentUpdate update) {
    auto s = std::make_unique<ScriptedSource>(std::move(parse), std::move(update), &closed);
    // Non-owning: valid only while the provider that receives the source is alive.
    source = s.get();
    return s;
  };
  {
    auto p = RuleSetProvider::New("set", RuleBehavior::Domain, RuleFormat::YamlRule, {"early.test"}, nullptr,
                                  factory, &view);
    EXPECT_TRUE(MatchHost(*p, "early.test"));  // the payload answers until the first load

    source->next = Bytes("payload:\n  - a.test\n  - b.test\n");
    auto r = testkit::RunTask(p->Initial());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(MatchHost(*p, "early.test"));
    EXPECT_TRUE(MatchHost(*p, "b.test"));
    EXPECT_EQ(p->Count(), 2);
    auto fut = announced.get_future();
    // The time limit turns a missing announcement into a failure instead of a hang.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fut.get().get(), p.get());

    // A failed load leaves the content as it was.
    source->next = Bytes("a.test");
    // Without a header or a final line feed this content is an error. The match on a.test below is
    // answered by the earlier load, which had it as an item.
    EXPECT_FALSE(testkit::RunTask(p->Update()));
    EXPECT_TRUE(MatchHost(*p, "a.test"));

    // Comparing the dumped text pins the key order as well as the values.
    EXPECT_EQ(p->MarshalJSON().dump(),
              R"({"behavior":"Domain","format":"YamlRule","name":"set","ruleCount":2,"type":"Rule",)"
              R"("vehicleType":"File","updatedAt":")" +
                  constant::FormatRFC3339Nano(p->UpdatedAt()) + R"("})");
    EXPECT_EQ(closed, 0);
    p->Close();
    EXPECT_EQ(closed, 1);
  }
  EXPECT_EQ(closed, 1);  // once only
  // Ends the registration, whose lambda refers to the local promise.
  closer.Close();
  // Dropped without Close, a provider closes its source.
  RuleSetProvider::New("other", RuleBehavior::IPCIDR, RuleFormat::TextRule, {}, nullptr, factory, &view);
  // The returned pointer is discarded, so the provider dies at the end of that statement and the
  // count goes from 1 to 2.
  EXPECT_EQ(closed, 2);
}

TEST(InlineProviderTest, JsonAndUpdate) {
  InlineProvider p("mine", RuleBehavior::IPCIDR, {"10.0.0.0/8", "bad"}, nullptr);
  // Of the two entries `bad` is refused, which leaves one.
  EXPECT_EQ(p.Count(), 1);
  constant::Metadata m;
  m.DstIP = *common::IP::Parse("10.9.9.9");
  EXPECT_TRUE(p.Match(m, {}));
  // Strategy() hides a const RuleStrategy behind a void pointer, so the cast must return to
  // exactly that type before dynamic_cast looks for the derived one.
  auto ipset = std::static_pointer_cast<const RuleStrategy>(p.Strategy());
  auto* ipcidr = dynamic_cast<const IpcidrStrategy*>(ipset.get());
  ASSERT_NE(ipcidr, nullptr);
  EXPECT_EQ(ipcidr->ToIpCidr()->Size(), 1u);

  auto before = p.MarshalJSON();
  EXPECT_EQ(before["format"], "");
  EXPECT_EQ(before["vehicleType"], "Inline");
  EXPECT_EQ(before["behavior"], "IPCIDR");
  EXPECT_EQ(before["ruleCount"], 1);
  EXPECT_EQ(before["payload"], nlohmann::ordered_json({"10.0.0.0/8", "bad"}));
  auto t0 = p.UpdatedAt();
  // Waits for the clock to move on; with a coarse clock the update could otherwise get the same
  // time and the inequality check below would fail.
  while (std::chrono::system_clock::now() == t0) {
  }
  ASSERT_TRUE(testkit::RunTask(p.Update()));
  auto after = p.MarshalJSON();
  EXPECT_NE(after["updatedAt"], before["updatedAt"]);
  // With the one expected difference levelled, equality shows that Update changed nothing else in
  // the JSON.
  after["updatedAt"] = before["updatedAt"];
  EXPECT_EQ(after, before);
}

// The view holds one provider of each behaviour.
class RuleSetRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rules inside the classical sets look up providers through this same view, which lets a set
    // name itself.
    auto parse = testutil::TestParse(&view_);
    view_.rule_providers["domains"] = NewInlineProvider("domains", RuleBehavior::Domain, {"+.a.test"}, parse);
    view_.rule_providers["nets"] = NewInlineProvider("nets", RuleBehavior::IPCIDR, {"10.0.0.0/8"}, parse);
    view_.rule_providers["self"] =
        NewInlineProvider("self", RuleBehavior::Classical, {"AND,((RULE-SET,self))", "DOMAIN,x.test"}, parse);
    // Three ways back into itself per level: without the cut a match would take 3^32 steps.
    view_.rule_providers["branching"] = NewInlineProvider(
        "branching", RuleBehavior::Classical,
        {"AND,((RULE-SET,branching))", "AND,((RULE-SET,branching))", "AND,((RULE-SET,branching))"}, parse);
  }
  // Belongs to the fixture, so it outlives the RuleSet objects local to the test bodies, which are
  // given its address.
  FakeView view_;
};

TEST_F(RuleSetRuleTest, Match) {
  const auto ten = *common::IP::Parse("10.1.1.1");
  const auto other = *common::IP::Parse("192.0.2.1");
  struct Case {
    const char* name;
    std::string provider;
    bool src, no_resolve;
    std::string host;
    common::IP src_ip, dst_ip, resolved;  // `resolved` is what ResolveIP sets
    bool want, want_resolve;
  };
  const Case cases[] = {
      {"unknown provider", "missing", false, false, "a.test", {}, {}, {}, false, false},
      {"domain", "domains", false, false, "x.a.test", {}, {}, {}, true, false},
      {"domain other", "domains", false, false, "b.test", {}, {}, {}, false, false},
      {"ipcidr resolves", "nets", false, false, "n.test", {}, {}, ten, true, true},
      {"ipcidr no-resolve", "nets", false, true, "n.test", {}, {}, ten, false, false},
      {"ipcidr src", "nets", true, true, "n.test", ten, other, other, true, false},
      {"ipcidr src other", "nets", true, true, "n.test", other, ten, ten, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleSet rule(c.provider, "PROXY", c.src, c.no_resolve, &view_);
    constant::Metadata m;
    m.Host = c.host;
    m.SrcIP = c.src_ip;
    m.DstIP = c.dst_ip;
    m.SrcPort = 1000;
    m.DstPort = 443;
    m.SrcIPASN = "AS1";
    bool resolved = false;
    // The first callback writes into the same `m` that is being matched, and the flag records
    // whether the rule asked for it.
    constant::RuleMatchHelper helper{[&] {
                                       resolved = true;
                                       m.DstIP = c.resolved;
                                     },
                                     nullptr, nullptr};
    auto [ok, target] = rule.Match(m, helper);
    EXPECT_EQ(ok, c.want);
    // The target comes back even when the rule does not match, as in the unknown provider row.
    EXPECT_EQ(target, "PROXY");
    EXPECT_EQ(resolved, c.want_resolve);
    // Source matching exchanged the fields and put them back.
    EXPECT_EQ(m.SrcPort, 1000);
    EXPECT_EQ(m.SrcIPASN, "AS1");
    // DstIP is not compared, since the resolving row replaces it.
    EXPECT_EQ(m.SrcIP, c.src_ip);
  }
  RuleSet domains("domains", "", false, false, &view_);
  RuleSet nets("nets", "", false, false, &view_);
  EXPECT_TRUE(domains.MatchDomain("a.test"));
  EXPECT_FALSE(nets.MatchDomain("a.test"));
  EXPECT_TRUE(nets.MatchIp(ten));
  EXPECT_FALSE(nets.MatchIp(other));
  EXPECT_EQ(domains.ProviderNames(), std::vector<std::string>{"domains"});
  EXPECT_EQ(domains.Payload(), "domains");
  EXPECT_EQ(domains.RuleType(), constant::RuleType::RuleSet);
}

TEST_F(RuleSetRuleTest, SetReachingItselfEndsAndLogsOnce) {
  testkit::LogCapture log;
  RuleSet rule("self", "", false, false, &view_);
  constant::Metadata m;
  m.Host = "y.test";
  EXPECT_FALSE(rule.Match(m, {}).first);
  // The second match goes round the same loop again but must add no further log line.
  EXPECT_FALSE(rule.Match(m, {}).first);
  m.Host = "x.test";
  EXPECT_TRUE(rule.Match(m, {}).first);  // the set's other rule still answers
  RuleSet branching("branching", "", false, false, &view_);
  // This set holds nothing but references to itself, so no host can match it; getting an answer at
  // all shows that the cut also bounds the threefold branching.
  EXPECT_FALSE(branching.Match(m, {}).first);
  EXPECT_FALSE(branching.MatchDomain("x.test"));
  int cut = 0;
  // The comparison yields 0 or 1, so the sum is the number of lines that carry the text.
  for (const auto& line : log.Lines()) cut += line.find("nested rule sets") != std::string::npos;
  EXPECT_EQ(cut, 2);  // once per rule
}

TEST(RuleSetDispatcherTest, LooksUpTheCurrentTable) {
  tunnel::Options o;
  o.start_udp_workers = false;
  tunnel::Tunnel t(o);
  // Built before the provider exists: the rule looks its name up on each call, so later tables
  // take effect without rebuilding it.
  RuleSet rule("d", "X", false, false, &t);
  EXPECT_FALSE(rule.MatchDomain("a.test"));
  tunnel::testutil::RunTask(
      t.UpdateRules({}, {}, {{"d", NewInlineProvider("d", RuleBehavior::Domain, {"a.test"}, nullptr)}}));
  EXPECT_TRUE(rule.MatchDomain("a.test"));
  EXPECT_FALSE(rule.MatchDomain("b.test"));
  tunnel::testutil::RunTask(
      t.UpdateRules({}, {}, {{"d", NewInlineProvider("d", RuleBehavior::Domain, {"b.test"}, nullptr)}}));
  // b.test missed against the previous table and hits now, so the rule did not hold on to the old
  // provider.
  EXPECT_TRUE(rule.MatchDomain("b.test"));
}

TEST(ParseRuleProviderTest, Entries) {
  using common::structure::Map;
  using common::structure::Value;
  auto entry = [](std::initializer_list<std::pair<const char*, Value>> kv) {
    Map m;
    for (const auto& [k, v] : kv) m.push_back({Value(k), v});
    return Value(std::move(m));
  };
  const std::string home = constant::Path().HomeDir();
  struct Case {
    const char* name;
    Value options;
    std::string err;  // empty: a provider is built
    constant::VehicleType type = constant::VehicleType::Inline;
  };
  // Type and behavior names are case-sensitive. The format row fails although its type is inline,
  // because the format is parsed before the type is looked at. The HTTP row without a path gets
  // one derived from its URL, while an HTTP path outside home is refused just like a file entry's.
  const Case cases[] = {
      {"inline",
       entry({{"type", "inline"}, {"behavior", "domain"}, {"payload", common::structure::List{"a.test"}}}),
       ""},
      {"type in capitals", entry({{"type", "File"}, {"behavior", "domain"}}),
       "unsupported vehicle type: File"},
      {"behaviour in capitals", entry({{"type", "inline"}, {"behavior", "Domain"}}),
       "unsupported behavior type: Domain"},
      {"format", entry({{"type", "inline"}, {"behavior", "domain"}, {"format", "json"}}),
       "unsupported format type: json"},
      {"file", entry({{"type", "file"}, {"behavior", "domain"}, {"path", "rules/a.yaml"}}), "",
       constant::VehicleType::File},
      {"http", entry({{"type", "http"}, {"behavior", "ipcidr"}, {"url", "https://a.test/x"}}), "",
       constant::VehicleType::HTTP},
      {"file outside home",
       entry({{"type", "file"}, {"behavior", "domain"}, {"path", "../../../outside.yaml"}}),
       "path is not subpath of home directory"},
      {"http cache outside home",
       entry({{"type", "http"},
              {"behavior", "domain"},
              {"url", "https://a.test/x"},
              {"path", "/etc/korvex-outside.yaml"}}),
       "path is not subpath of home directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRuleProvider("p", c.options, nullptr);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ((*r)->VehicleType(), c.type);
      // Only the inline entry has content before a load.
      EXPECT_EQ((*r)->Count(), c.type == constant::VehicleType::Inline ? 1 : 0);
      continue;
    }
    ASSERT_FALSE(r);
    // Compares only the opening of the text, so `err` may leave out details that follow it.
    EXPECT_EQ(r.error().Text().substr(0, c.err.size()), c.err);
  }
  // A required key left out fails in the decoder.
  EXPECT_FALSE(ParseRuleProvider("p", entry({{"type", "inline"}}), nullptr));
}

}  // namespace
}  // namespace rules::provider
