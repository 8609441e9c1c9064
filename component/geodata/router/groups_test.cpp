#include "component/geodata/router/groups.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <unordered_set>

namespace component::geodata::router {
namespace {

using loader::Domain;
using T = Domain::Type;

std::shared_ptr<const DomainMatcher> Build(bool mph, const std::vector<Domain>& domains) {
  auto m = mph ? NewMphMatcherGroup(domains) : NewSuccinctMatcherGroup(domains);
  EXPECT_TRUE(m.has_value()) << m.error().Text();
  return m ? *m : nullptr;
}

TEST(MatcherGroups, NamesAndCaseInBothGroups) {
  const std::vector<Domain> domains = {{T::Domain, "example.com", {}},
                                       {T::Full, "only.net", {}},
                                       {T::Plain, "track", {}},
                                       {T::Regex, "^ad[0-9]+\\.", {}}};
  struct Case {
    const char* name;
    bool succinct, mph;
  } cases[] = {
      {"example.com", true, true},
      {"a.example.com", true, true},
      {"badexample.com", false, false},
      {"EXAMPLE.COM", true, true},
      {"A.Example.Com", true, true},
      {"only.net", true, true},
      {"x.only.net", false, false},
      {"ONLY.NET", true, true},
      {"tracker.io", true, true},
      // keywords and expressions see the name as given in the succinct group, lower-cased in the other
      {"TRACKER.io", false, true},
      {"AD12.site", false, true},
      {"ad12.site", true, true},
      {"", false, false},
      {"\xe4.example.com", true, true},
      // not a host name: the domain set refuses it, the perfect hash finds the stored ".example.com"
      {".example.com", false, true},
  };
  for (bool mph : {false, true}) {
    auto m = Build(mph, domains);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Count(), 4);
    for (const Case& c : cases)
      EXPECT_EQ(m->ApplyDomain(c.name), mph ? c.mph : c.succinct) << mph << " " << c.name;
  }
}

TEST(MatcherGroups, EmptyListsOddKindsAndBadRecords) {
  for (bool mph : {false, true}) {
    auto none = Build(mph, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Count(), 0);
    EXPECT_FALSE(none->ApplyDomain("example.com"));
    EXPECT_EQ(none->ApplyDomain("empty___"), mph);  // the perfect hash holds one placeholder text
  }
  const std::vector<Domain> odd = {{static_cast<T>(9), "x.com", {}}, {T::Full, "y.com", {}}};
  auto succinct = NewSuccinctMatcherGroup(odd);  // skips the record it does not know
  ASSERT_TRUE(succinct.has_value());
  EXPECT_EQ((*succinct)->Count(), 2);
  EXPECT_FALSE((*succinct)->ApplyDomain("x.com"));
  EXPECT_TRUE((*succinct)->ApplyDomain("y.com"));
  auto mph = NewMphMatcherGroup(odd);
  ASSERT_FALSE(mph.has_value());
  EXPECT_EQ(mph.error().Text(), "unsupported domain type 9");

  const std::vector<Domain> bad_regex = {{T::Regex, "a(b", {}}};
  EXPECT_FALSE(NewSuccinctMatcherGroup(bad_regex).has_value());
  EXPECT_FALSE(NewMphMatcherGroup(bad_regex).has_value());
  EXPECT_FALSE(NewSuccinctMatcherGroup({{T::Full, "a..b", {}}}).has_value());  // the domain set refuses it
}

// A very long name of many labels (a hostile host header) is answered in time linear in its length.
TEST(MatcherGroups, VeryLongNames) {
  const std::vector<Domain> domains = {{T::Domain, "example.com", {}}, {T::Plain, "zzz", {}}};
  std::string name;
  for (int i = 0; i < 200000; ++i) name += "a.";
  for (bool mph : {false, true}) {
    auto m = Build(mph, domains);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->ApplyDomain(name + "example.com"));
    EXPECT_FALSE(m->ApplyDomain(name + "example.org"));
  }
}

// The plain reference: sets for names, every substring for keywords, std::regex for expressions.
class Reference {
 public:
  explicit Reference(const std::vector<Domain>& domains) {
    for (const Domain& d : domains) {
      switch (d.type) {
        case T::Full:
          full_.insert(d.value);
          break;
        case T::Domain:
          domain_.insert(d.value);
          break;
        case T::Plain:
          keywords_.insert(d.value);
          max_keyword_ = std::max(max_keyword_, d.value.size());
          break;
        case T::Regex:
          regexes_.emplace_back(d.value, std::regex::ECMAScript);
          break;
      }
    }
  }
  bool Match(const std::string& name) const {
    if (full_.count(name) || domain_.count(name)) return true;
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '.' && domain_.count(name.substr(i + 1))) return true;
    }
    for (size_t i = 0; i < name.size(); ++i) {
      for (size_t n = 1; n <= max_keyword_ && i + n <= name.size(); ++n) {
        if (keywords_.count(name.substr(i, n))) return true;
      }
    }
    for (const std::regex& re : regexes_) {
      if (std::regex_search(name, re)) return true;
    }
    return false;
  }

 private:
  std::unordered_set<std::string> full_, domain_, keywords_;
  size_t max_keyword_ = 0;
  std::vector<std::regex> regexes_;
};

// Both groups answer like the reference (and so like each other) on a generated list of 50,000
// patterns of every kind, for names drawn from the patterns and at random.
TEST(MatcherGroups, AgreeWithReferenceOnGeneratedList) {
  std::mt19937 rng(20261219);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-";
  auto label = [&](size_t min, size_t max) {
    std::string s(min + pick(max - min + 1), ' ');
    for (char& c : s) c = alphabet[pick(alphabet.size())];
    return s;
  };
  auto name = [&] {
    std::string s = label(1, 8);
    for (size_t n = 1 + pick(3); n > 0; --n) s += "." + label(1, 6);
    return s;
  };

  std::vector<Domain> domains;
  while (domains.size() < 50000) {
    const size_t r = pick(1000);
    if (r < 1 && pick(2) == 0) {  // about 25 expressions: each one is tried on every name
      domains.push_back({T::Regex, "^" + label(2, 3) + "[0-9]+\\." + label(1, 2) + "$", {}});
    } else if (r < 12) {
      domains.push_back({T::Plain, label(5, 7), {}});
    } else {
      domains.push_back({r < 530 ? T::Domain : T::Full, name(), {}});
    }
  }
  const Reference ref(domains);
  auto succinct = Build(false, domains);
  auto mph = Build(true, domains);
  ASSERT_TRUE(succinct && mph);

  std::vector<std::string> names;
  for (int i = 0; i < 12000; ++i) {
    const std::string& v = domains[pick(domains.size())].value;
    switch (pick(7)) {
      case 0:
        names.push_back(v);
        break;
      case 1:
        names.push_back(label(1, 4) + "." + v);
        break;
      case 2:
        names.push_back(label(1, 2) + v);
        break;  // no dot before it
      case 3:
        names.push_back(v + "." + label(1, 3));
        break;
      case 4: {  // a tail of it, as a host name (the groups differ on names that begin with ".")
        std::string tail = v.substr(pick(v.size()));
        if (tail.starts_with('.')) tail.erase(0, 1);
        if (!tail.empty()) names.push_back(tail);
        break;
      }
      case 5:
        names.push_back(label(0, 3) + v + label(0, 3) + ".io");
        break;
      default:
        names.push_back(name());
        break;
    }
  }
  size_t matched = 0;
  for (const std::string& n : names) {
    const bool want = ref.Match(n);
    matched += want;
    ASSERT_EQ(succinct->ApplyDomain(n), want) << "succinct: " << n;
    ASSERT_EQ(mph->ApplyDomain(n), want) << "mph: " << n;
  }
  // The names are drawn so that both answers occur often.
  EXPECT_GT(matched, names.size() / 5);
  EXPECT_LT(matched, names.size() * 3 / 4);
}

}  // namespace
}  // namespace component::geodata::router
