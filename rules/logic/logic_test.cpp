/*
 * Builds logic rules from whole configuration lines and checks the parts, payload text, errors,
 * match results and provider names they give. Most lines go through matcher::ParseRulePayload and
 * ParseRule, so the splitting of a line is tested together with the rule it makes. Two tests pass
 * a parse function of their own instead, which lets them record keywords and count how often a
 * condition is asked. Sub-rule tables are locals declared before the rules that point to them, so
 * they are destroyed after those rules.
 */
#include "rules/logic/logic.h"

#include <gtest/gtest.h>

#include <functional>

#include "rules/matcher/depth.h"
#include "rules/matcher/ipcidr.h"
#include "rules/matcher/payload.h"
#include "rules/parser.h"

namespace rules::logic {
namespace {

using constant::Metadata;
using constant::RuleType;

// Errors come back as a value, so that the error tests can compare their text. `sub` may stay null
// for lines that need no sub-rule lists.
common::Result<constant::RulePtr> Build(std::string_view line, const constant::SubRuleTable* sub = nullptr) {
  auto p = matcher::ParseRulePayload(line, true);
  return ParseRule(p.keyword, p.payload, p.target, p.params, sub);
}

// Records a parse failure together with the line and returns null. The cast also gives null when
// the line parsed to a rule that is not a Logic, so callers test the pointer wherever that is in
// question.
std::shared_ptr<Logic> BuildLogic(std::string_view line, const constant::SubRuleTable* sub = nullptr) {
  auto r = Build(line, sub);
  if (!r) {
    ADD_FAILURE() << line << ": " << r.error().Text();
    return nullptr;
  }
  return std::dynamic_pointer_cast<Logic>(*r);
}

// `n` logic rules, each holding the next: AND,((AND,((...(DOMAIN,a.test)...)))),P.
std::string Nested(int n) {
  // The loop wraps n - 1 times and the return adds the last level with the target, so n counts the
  // AND rules and not the DOMAIN inside: Nested(1) is AND,((DOMAIN,a.test)),P and Nested(2) is
  // AND,((AND,((DOMAIN,a.test)))),P.
  std::string inner = "DOMAIN,a.test";
  for (int i = 1; i < n; ++i) inner = "AND,((" + inner + "))";
  return "AND,((" + inner + ")),P";
}

TEST(LogicTest, ParsesParts) {
  struct Case {
    const char* line;
    RuleType kind;
    size_t parts;
    const char* payload;
  };
  // The second line leaves out the outer parentheses and must still give the same two parts, and a
  // lower-case keyword must still select its kind. The regex holds a balanced pair of its own,
  // which has to stay in the payload instead of opening another rule. Empty parentheses are
  // accepted for AND and OR, while NOT refuses them in ParseErrors.
  const Case cases[] = {
      {"AND,((DOMAIN,a.test),(NETWORK,udp)),P", RuleType::AND, 2, "((Domain,a.test) && (Network,udp))"},
      {"AND,(DOMAIN,a.test),(NETWORK,udp),P", RuleType::AND, 2, "((Domain,a.test) && (Network,udp))"},
      {"or,((DOMAIN,a.test), (NETWORK,udp)),P", RuleType::OR, 2, "((Domain,a.test) || (Network,udp))"},
      {"NOT,((DOMAIN,a.test)),P", RuleType::NOT, 1, "(!(Domain,a.test))"},
      {R"(AND,((DOMAIN-REGEX,^(a|b)\.test$),(NETWORK,tcp)),P)", RuleType::AND, 2,
       R"(((DomainRegex,^(a|b)\.test$) && (Network,tcp)))"},
      {"AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NETWORK,tcp)),P", RuleType::AND, 2,
       "((OR,((Domain,a.test) || (Domain,b.test))) && (Network,tcp))"},
      {"AND,((IP-CIDR,10.0.0.0/8,no-resolve)),P", RuleType::AND, 1, "((IPCIDR,10.0.0.0/8))"},
      {"AND,(),P", RuleType::AND, 0, "()"},
      {"OR,(),P", RuleType::OR, 0, "()"},
      {"SUB-RULE,(NETWORK,tcp),list1", RuleType::SubRules, 1, "(NETWORK,tcp)"},
  };
  for (const Case& c : cases) {
    auto rule = BuildLogic(c.line);
    ASSERT_TRUE(rule) << c.line;
    EXPECT_EQ(rule->RuleType(), c.kind) << c.line;
    EXPECT_EQ(rule->Rules().size(), c.parts) << c.line;
    EXPECT_EQ(rule->Payload(), c.payload) << c.line;
    EXPECT_EQ(rule->Payload(), c.payload) << c.line;  // normalised once, then kept
    // A SUB-RULE line carries the list name where the others carry the target, so Adapter()
    // returns that name.
    EXPECT_EQ(rule->Adapter(), c.kind == RuleType::SubRules ? "list1" : "P") << c.line;
  }
  // The payload text leaves no-resolve out, so the flag is checked on the part itself. `auto`
  // copies the shared pointer, which keeps the part alive after the temporary Logic is gone.
  auto part = BuildLogic("AND,((IP-CIDR,10.0.0.0/8,no-resolve)),P")->Rules()[0];
  EXPECT_TRUE(std::dynamic_pointer_cast<matcher::IPCIDR>(part)->NoResolveIP());
  EXPECT_EQ(part->Adapter(), "");  // parts have no target
}

TEST(LogicTest, ParseErrors) {
  struct Case {
    // A std::string rather than a const char*, because Nested() returns a temporary that a bare
    // pointer would outlive.
    std::string line;
    std::string error;
  };
  // Parentheses are counted over the whole payload. The fourth line has three "(" and four ")",
  // hence the missing '('; the fifth has three and two. A lone "(" inside a regex counts as well,
  // so an unbalanced expression is refused although its rule is otherwise closed.
  const Case cases[] = {
      {"AND,((DOMAIN,a.test),(NETWORK,udp))x,P", "payload format error"},
      {"AND,x,P", "payload format error"},
      {"NOT,P", "missing subsequent parameters: NOT"},
      {"AND,((DOMAIN,a.test)),(NETWORK,udp)),P", "missing '('"},
      {"AND,((DOMAIN,a.test),(NETWORK,udp),P", "format error is missing )"},
      {R"(AND,((DOMAIN-REGEX,^(a\.test$),(NETWORK,tcp)),P)", "format error is missing )"},
      {"AND,((),(DOMAIN,a.test)),P", "[] format is error"},
      {"AND,((,a.test)),P", "[,a.test] format is error"},
      {"AND,((MATCH,x)),P", "unsupported rule type [MATCH] on logic rule"},
      {"OR,((sub-rule,(NETWORK,tcp))),P", "unsupported rule type [SUB-RULE] on logic rule"},
      {"NOT,((DOMAIN,a.test),(NETWORK,udp)),P", "not rule must contain one rule"},
      {"NOT,(),P", "not rule must contain one rule"},
      {"SUB-RULE,(NETWORK,tcp),(DOMAIN,a.test),list1", "Sub-Rule rule must contain one rule"},
      // A part's own error comes through unchanged.
      {"AND,((DOMAIN)),P", "missing subsequent parameters: DOMAIN"},
      {"AND,((FOO,x)),P", "unsupported rule type: FOO"},
      {"AND,((NETWORK,icmp)),P", "unsupported network type, only TCP/UDP"},
      {"AND,((AND,((NOT,((DOMAIN,a),(DOMAIN,b)))))),P", "not rule must contain one rule"},
      {Nested(33), "logic rules nest deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    auto r = Build(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Text(), c.error) << c.line;
  }
  // Together with the 33 levels refused above, this pins the limit from both sides.
  EXPECT_TRUE(Build(Nested(32))) << "the limit itself parses";
}

// A line far deeper than any stack could follow is refused at the limit, without recursing further.
TEST(LogicTest, HostileNestingIsRefused) {
  std::string line;
  for (int i = 0; i < 20000; ++i) line += "NOT,((";
  line += "DOMAIN,a.test";
  for (int i = 0; i < 20000; ++i) line += "))";
  // The line is balanced and its innermost part is valid, so its depth is what the parser has to
  // object to.
  auto r = Build(line + ",P");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "logic rules nest deeper than 32 levels");
  // Deep parentheses that are not logic rules are no recursion at all.
  auto parens = Build("AND,(" + std::string(200000, '(') + std::string(200000, ')') + "),P");
  // The error text is left open: what counts is that 200001 nested pairs come back as a failure
  // instead of exhausting the stack.
  ASSERT_FALSE(parens);
}

TEST(LogicTest, Matches) {
  using Setup = std::function<void(Metadata&)>;
  auto udp_host = [](const char* host) {
    return [host](Metadata& m) {
      m.Host = host;
      m.NetWork = constant::NetWork::UDP;
    };
  };
  // Leaves NetWork at Metadata's default, which the cases below need to be something other than
  // UDP.
  auto tcp_host = [](const char* host) { return [host](Metadata& m) { m.Host = host; }; };
  struct Case {
    const char* line;
    Setup setup;
    bool want;
  };
  // Without parts AND holds, as nothing can miss, and OR does not, as nothing can match.
  const Case cases[] = {
      {"AND,((DOMAIN,a.test),(NETWORK,udp)),P", udp_host("a.test"), true},
      {"AND,((DOMAIN,a.test),(NETWORK,udp)),P", tcp_host("a.test"), false},
      {"AND,((DOMAIN,a.test),(NETWORK,udp)),P", udp_host("b.test"), false},
      {"OR,((DOMAIN,a.test),(NETWORK,udp)),P", tcp_host("a.test"), true},
      {"OR,((DOMAIN,a.test),(NETWORK,udp)),P", udp_host("b.test"), true},
      {"OR,((DOMAIN,a.test),(NETWORK,udp)),P", tcp_host("b.test"), false},
      {"NOT,((DOMAIN,a.test)),P", tcp_host("a.test"), false},
      {"NOT,((DOMAIN,a.test)),P", tcp_host("b.test"), true},
      {"AND,(),P", tcp_host("anything.test"), true},
      {"OR,(),P", tcp_host("anything.test"), false},
      {"AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NOT,((NETWORK,udp)))),P", tcp_host("b.test"), true},
      {"AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NOT,((NETWORK,udp)))),P", udp_host("b.test"), false},
  };
  for (const Case& c : cases) {
    auto rule = BuildLogic(c.line);
    ASSERT_TRUE(rule) << c.line;
    Metadata m;
    c.setup(m);
    auto [matched, target] = rule->Match(m, {});
    EXPECT_EQ(matched, c.want) << c.line;
    // The target is compared on a match alone; what a miss carries there is left open.
    if (matched) {
      EXPECT_EQ(target, "P") << c.line;
    }
  }
  // AND stops at the first part that misses, OR at the first that matches: the address part, which
  // would ask for a lookup, is not reached.
  int resolves = 0;
  // Counts the lookups but sets no address, so an IP-CIDR part can be reached without ever
  // matching.
  constant::RuleMatchHelper helper{[&] { ++resolves; }, nullptr, nullptr};
  Metadata m;
  m.Host = "b.test";
  EXPECT_FALSE(BuildLogic("AND,((DOMAIN,a.test),(IP-CIDR,10.0.0.0/8)),P")->Match(m, helper).first);
  EXPECT_TRUE(BuildLogic("OR,((DOMAIN,b.test),(IP-CIDR,10.0.0.0/8)),P")->Match(m, helper).first);
  EXPECT_EQ(resolves, 0);
  // DOMAIN misses for b.test, so OR goes on to the address part, which asks for one lookup and
  // then finds no address to test.
  EXPECT_FALSE(BuildLogic("OR,((DOMAIN,a.test),(IP-CIDR,10.0.0.0/8)),P")->Match(m, helper).first);
  EXPECT_EQ(resolves, 1);  // the helper reaches the parts
}

TEST(LogicTest, SubRulesHandTheDecisionToTheirList) {
  constant::SubRuleTable table;
  // Each line is parsed with the same table, so a SUB-RULE inside a list can find the other lists.
  // ASSERT_TRUE leaves the lambda only: a bad line ends the filling of its list while the test
  // itself goes on.
  auto add = [&](const std::string& list, std::vector<std::string> lines) {
    for (const auto& line : lines) {
      auto r = Build(line, &table);
      ASSERT_TRUE(r) << line << ": " << r.error().Text();
      table[list].push_back(*r);
    }
  };
  // The rule is built before its lists are filled: it sees the table as it is at match time.
  auto rule = BuildLogic("SUB-RULE,(NETWORK,tcp),list1", &table);
  ASSERT_TRUE(rule);
  // The order decides the result, as the first match wins. list1 names list2 before that list
  // exists, which works because lists are looked up when matching.
  add("list1", {"DOMAIN,a.test,A", "SUB-RULE,(DOMAIN-SUFFIX,inner.test),list2", "DST-PORT,53,D"});
  add("list2", {"DOMAIN,x.inner.test,X"});

  struct Case {
    const char* host;
    constant::NetWork net;
    uint16_t port;
    bool want;
    const char* target;
  };
  // A condition that holds is not yet a match: for y.inner.test on port 80 both conditions hold,
  // but no entry of either list matches, so the outer rule misses.
  const Case cases[] = {
      {"a.test", constant::NetWork::TCP, 80, true, "A"},
      {"a.test", constant::NetWork::UDP, 80, false, ""},        // the condition fails
      {"x.inner.test", constant::NetWork::TCP, 80, true, "X"},  // passed on to list2
      // list2 has nothing for y.inner.test: the inner SUB-RULE misses and list1 goes on.
      {"y.inner.test", constant::NetWork::TCP, 53, true, "D"},
      {"y.inner.test", constant::NetWork::TCP, 80, false, ""},
  };
  for (const Case& c : cases) {
    Metadata m;
    m.Host = c.host;
    m.NetWork = c.net;
    m.DstPort = c.port;
    auto [matched, target] = rule->Match(m, {});
    EXPECT_EQ(matched, c.want) << c.host;
    if (matched) {
      EXPECT_EQ(target, c.target) << c.host;
    }
  }
  // A list that does not exist, or no table at all, matches nothing.
  Metadata m;
  m.Host = "a.test";
  EXPECT_FALSE(BuildLogic("SUB-RULE,(NETWORK,tcp),missing", &table)->Match(m, {}).first);
  EXPECT_FALSE(BuildLogic("SUB-RULE,(NETWORK,tcp),list1", nullptr)->Match(m, {}).first);
}

// A rule that counts how often it is asked, with provider names, built by a parse function of the
// test's own: logic rules call the parser only through the value they are given.
class Counting final : public matcher::Base {
 public:
  // The counter is borrowed and must outlive the rule; rules given the same pointer add to one
  // total.
  Counting(std::string payload, int* asked) : payload_(std::move(payload)), asked_(asked) {}
  std::string Adapter() const override { return {}; }
  // Matches whatever the connection, so a SUB-RULE with this condition goes on to its list.
  std::pair<bool, std::string> Match(Metadata&, const constant::RuleMatchHelper&) override {
    ++*asked_;
    return {true, {}};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {payload_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }

 private:
  std::string payload_;
  int* asked_;
};

TEST(LogicTest, ProviderNamesAndTheParseFunction) {
  int asked = 0;
  std::vector<std::string> keywords;
  // Declared before it is assigned because the lambda calls `parse` for nested rules. It captures
  // by reference, so the variable must stay alive as long as parsing goes on.
  constant::ParseRuleFunc parse;
  parse = [&](std::string_view keyword, std::string_view payload, std::string_view target,
              const std::vector<std::string>& params,
              const constant::SubRuleTable* sub) -> common::Result<constant::RulePtr> {
    keywords.emplace_back(keyword);
    // Parts are parsed without a target and without a sub-rule table.
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(sub, nullptr);
    if (keyword == "RULE-SET") return std::make_shared<Counting>(std::string(payload), &asked);
    if (keyword == "OR") {
      // Handing on this same function brings the inner parts back here, where their keywords are
      // recorded.
      auto inner = NewOR(payload, std::string(target), parse);
      if (!inner) return common::Fail(inner.error());
      return constant::RulePtr(*inner);
    }
    return ParseRule(keyword, payload, target, params, sub);
  };
  auto rule = NewAND("((RULE-SET,ads),(OR,((RULE-SET,trackers),(DOMAIN,a.test))))", "P", parse);
  ASSERT_TRUE(rule) << rule.error().Text();
  // The DOMAIN part adds no name, and the nested OR passes on the one it holds.
  EXPECT_EQ((*rule)->ProviderNames(), (std::vector<std::string>{"ads", "trackers"}));
  // Parsing goes depth first: OR is seen before its own two parts.
  EXPECT_EQ(keywords, (std::vector<std::string>{"RULE-SET", "OR", "RULE-SET", "DOMAIN"}));
  EXPECT_EQ((*rule)->Payload(), "((RuleSet,ads) && (OR,((RuleSet,trackers) || (Domain,a.test))))");

  constant::SubRuleTable table;
  // The table is not handed on to the condition: `parse` still expects a null one.
  auto sub = NewSubRule("(RULE-SET,ads)", "list", &table, parse);
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->ProviderNames(), std::vector<std::string>{"ads"});
}

// A sub-rule list that reaches itself again is refused by the configuration; should one slip through,
// matching still ends, quickly, with no match, and the next walk on the thread is unaffected.
TEST(LogicTest, SubRuleCycleEndsWithNoMatch) {
  int asked = 0;
  constant::ParseRuleFunc parse = [&](std::string_view, std::string_view payload, std::string_view,
                                      const std::vector<std::string>&,
                                      const constant::SubRuleTable*) -> common::Result<constant::RulePtr> {
    return std::make_shared<Counting>(std::string(payload), &asked);
  };
  constant::SubRuleTable table;
  // Two entries that lead back to the list make every level branch in two. If a tripped walk went
  // on to the next entry, the work would double with each level, far beyond what a test could wait
  // for.
  for (int i = 0; i < 2; ++i) table["loop"].push_back(*NewSubRule("(COUNT,x)", "loop", &table, parse));
  // A catch-all that would turn the result into a match if any level went on through its list
  // after the trip.
  table["loop"].push_back(*Build("MATCH,Z"));
  auto top = *NewSubRule("(COUNT,x)", "loop", &table, parse);

  Metadata m;
  EXPECT_FALSE(top->Match(m, {}).first);
  // The bound is 65: the 64 levels allowed and the one that trips, each asking its condition at
  // most once.
  EXPECT_LE(asked, matcher::kMaxMatchDepth + 1);  // one path down, not every branch
  // The outermost guard has cleared the flag by now.
  EXPECT_FALSE(matcher::MatchDepthGuard::Tripped());
  EXPECT_TRUE(BuildLogic("AND,((DOMAIN,a.test)),P")->Match(m = Metadata{}, {}).first == false);
  // The miss just before could also come from a walk still tripped; a match with the host set
  // rules that out.
  m.Host = "a.test";
  EXPECT_TRUE(BuildLogic("AND,((DOMAIN,a.test)),P")->Match(m, {}).first);
  // Trees the parser accepts match in full.
  EXPECT_TRUE(BuildLogic(Nested(32))->Match(m, {}).first);
}

}  // namespace
}  // namespace rules::logic
