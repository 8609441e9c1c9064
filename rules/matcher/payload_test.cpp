/*
 * Runs a table of rule lines through the parser and compares each of the four resulting fields.
 */
#include "rules/matcher/payload.h"

#include <gtest/gtest.h>

namespace rules::matcher {
namespace {

TEST(ParseRulePayloadTest, Lines) {
  using Params = std::vector<std::string>;
  struct Case {
    std::string_view line;
    bool need_target;
    RulePayload want;
  };
  // The regex case shows that splitting and rejoining is not lossless: the blank in "{1, 3}" is
  // trimmed away, giving "{1,3}". The AND pair shows the effect of need_target, which decides
  // whether the last field is cut off as the target. The short lines fix what stays empty when
  // fields are missing.
  const Case cases[] = {
      {"domain,Example.COM,DIRECT", true, {"DOMAIN", "Example.COM", "DIRECT", {}}},
      {" domain , a.test , DIRECT ", true, {"DOMAIN", "a.test", "DIRECT", {}}},
      {"DOMAIN,\ta.test", true, {"DOMAIN", "\ta.test", "", {}}},  // only blanks are trimmed
      {"DOMAIN-REGEX,^(a|b){1, 3}\\.com$,DIRECT", true, {"DOMAIN-REGEX", "^(a|b){1,3}\\.com$", "DIRECT", {}}},
      {"AND,((DOMAIN,a),(DST-PORT,1)),DIRECT,no-resolve",
       true,
       {"AND", "((DOMAIN,a),(DST-PORT,1)),DIRECT", "no-resolve", {}}},
      {"AND,((DOMAIN,a),(DST-PORT,1))", false, {"AND", "((DOMAIN,a),(DST-PORT,1))", "", {}}},
      {"SUB-RULE,x", true, {"SUB-RULE", "", "x", {}}},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve,src",
       true,
       {"IP-CIDR", "10.0.0.0/8", "P", Params{"no-resolve", "src"}}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, {"IP-CIDR", "10.0.0.0/8", "", Params{"no-resolve"}}},
      {"MATCH,DIRECT", false, {"MATCH", "", "DIRECT", {}}},
      {"MATCH", true, {"MATCH", "", "", {}}},
      {"DOMAIN,a.test", true, {"DOMAIN", "a.test", "", {}}},
      {"", true, {"", "", "", {}}},
  };
  for (const Case& c : cases) {
    RulePayload got = ParseRulePayload(c.line, c.need_target);
    // The fields are checked one by one, so a failure names the field, and the streamed line tells
    // which case it was.
    EXPECT_EQ(got.keyword, c.want.keyword) << c.line;
    EXPECT_EQ(got.payload, c.want.payload) << c.line;
    EXPECT_EQ(got.target, c.want.target) << c.line;
    EXPECT_EQ(got.params, c.want.params) << c.line;
  }
}

}  // namespace
}  // namespace rules::matcher
