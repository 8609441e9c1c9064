/*
 * Tests the two ways the skipper decides. Rules built from plain predicates show that the first
 * match settles the answer and that the host list is then ignored. A table of modes and names
 * covers the list without rules, and two skippers with no matchers at all cover the empty list.
 */
#include "component/fakeip/skipper.h"

#include <gtest/gtest.h>

#include <functional>

#include "constant/metadata.h"
#include "test/kit/fake_matchers.h"

namespace component::fakeip {
namespace {

// A domain rule reduced to its predicate; the skipper only reads the match and the target.
class PredicateRule : public constant::Rule {
 public:
  PredicateRule(std::function<bool(const std::string&)> pred, std::string target)
      : pred_(std::move(pred)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override {
    // Fails the test if the skipper hands a rule the means to resolve the name or look up a
    // process.
    EXPECT_FALSE(h.ResolveIP);
    EXPECT_FALSE(h.FindProcess);
    return {pred_(m.Host), target_};
  }
  std::string Payload() const override { return {}; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  std::function<bool(const std::string&)> pred_;
  std::string target_;
};

TEST(FakeIPSkipper, RulesDecideByTheFirstMatch) {
  Skipper s;
  // The order matters: a.com satisfies both predicates, and with the rules swapped it would get
  // fake-ip.
  s.Rules = {
      std::make_shared<PredicateRule>([](const std::string& h) { return h == "a.com"; }, "real-ip"),
      std::make_shared<PredicateRule>([](const std::string& h) { return h.ends_with(".com"); }, "fake-ip")};
  // Mode and Host play no part once there are rules.
  s.Mode = constant::FilterMode::WhiteList;
  s.Host = {std::make_shared<testkit::SuffixMatcher>("org")};
  EXPECT_TRUE(s.ShouldSkipped("a.com"));
  // The list alone would skip b.com, since WhiteList skips unlisted names; false shows that the
  // second rule decided.
  EXPECT_FALSE(s.ShouldSkipped("b.com"));
  // No rule matches b.org, and a name that falls through the rules is not skipped.
  EXPECT_FALSE(s.ShouldSkipped("b.org"));
}

TEST(FakeIPSkipper, ListModes) {
  struct Case {
    constant::FilterMode mode;
    const char* domain;
    bool skipped;
  } cases[] = {
      {constant::FilterMode::WhiteList, "c.com", false}, {constant::FilterMode::WhiteList, "x.c.com", false},
      {constant::FilterMode::WhiteList, "d.com", true},  {constant::FilterMode::BlackList, "c.com", true},
      {constant::FilterMode::BlackList, "d.com", false}, {constant::FilterMode::Rule, "c.com", true},
      {constant::FilterMode::Rule, "d.com", false},
  };
  // Rules stays empty in each case, so even FilterMode::Rule falls through to the list and gives
  // the same answers as BlackList.
  for (const auto& c : cases) {
    Skipper s;
    s.Mode = c.mode;
    s.Host = {std::make_shared<testkit::SuffixMatcher>("c.com")};
    EXPECT_EQ(s.ShouldSkipped(c.domain), c.skipped) << constant::String(c.mode) << " " << c.domain;
  }
  EXPECT_FALSE(Skipper{}.ShouldSkipped("any.com"));
  Skipper empty_whitelist;
  empty_whitelist.Mode = constant::FilterMode::WhiteList;
  EXPECT_TRUE(empty_whitelist.ShouldSkipped("any.com"));
}

}  // namespace
}  // namespace component::fakeip
