/*
 * Checks that range texts parse into ordered pairs and print back in one canonical form, and that
 * membership, visiting and merging hold at the edges of the integer type. Many results are
 * compared as printed text, so String() is exercised along with the parser. Narrow types keep the
 * largest value within a short walk.
 */
#include "common/utils/ranges.h"

#include <gtest/gtest.h>

namespace common::utils {
namespace {

// Folds success and failure into one text, so that a single table can list both; the prefix marks
// a failed parse.
template <typename T>
std::string Parsed(std::string_view text) {
  auto r = NewUnsignedRanges<T>(text);
  return r ? r->String() : "error: " + r.error().Text();
}

std::string Joined(int n, std::string_view sep = "/") {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) s += sep;
    s += std::to_string(i);
  }
  return s;
}

TEST(IntRanges, ParseAndText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"80, 443 ,8000-9000", "80/443/8000-9000"},
      {"9000-8000", "8000-9000"},
      {"[1-3]", "1-3"},
      {" [ 5 ] ", "5"},
      {"  *  ", "*"},
      {"", "*"},
      {"1,,2", "1/2"},
      {"65535", "65535"},
      {"65537", "1"},      // cut to 16 bits
      {"65537-3", "1-3"},  // cut before ordering
      {"1-2-3", "error: intRanges error"},
      {"-5", "error: intRanges error"},
      {"5-", "error: intRanges error"},
      {"a", "error: intRanges error"},
      {"1.5", "error: intRanges error"},
      {"18446744073709551616", "error: intRanges error"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parsed<uint16_t>(c.in), c.out) << c.in;
  EXPECT_EQ(Parsed<uint64_t>("18446744073709551615"), "18446744073709551615");
  // 300 cut to 8 bits is 300 - 256 = 44, and only then is the pair (44, 2) ordered.
  EXPECT_EQ(Parsed<uint8_t>("300-2"), "2-44");
}

TEST(IntRanges, PartLimitCountsEmptyParts) {
  EXPECT_TRUE(NewUnsignedRanges<uint16_t>(Joined(28)));
  auto too_many = NewUnsignedRanges<uint16_t>(Joined(29));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Text(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  EXPECT_TRUE(too_many.error().Is(ErrIntRanges));
  EXPECT_TRUE(NewUnsignedRanges<uint16_t>("x").error().Is(ErrIntRanges));

  std::string doubled = Joined(27);
  doubled.insert(doubled.find('/'), "/");  // 27 numbers, 28 parts
  auto ok = NewUnsignedRanges<uint16_t>(doubled);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 27u);
  EXPECT_FALSE(NewUnsignedRanges<uint16_t>(doubled + ","));  // 29 parts

  std::vector<std::string> items;
  for (int i = 0; i < 40; ++i) items.push_back(std::to_string(i));
  items.push_back("100-90");
  // The list form has no limit of 28: 40 numbers and one reversed pair give 41 ranges.
  auto list = NewUnsignedRangesFromList<uint16_t>(items);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 41u);
  EXPECT_EQ(list->back(), Range<uint16_t>(90, 100));
  EXPECT_FALSE(NewUnsignedRangesFromList<uint16_t>({"1", "x"}));
}

TEST(IntRanges, CheckAndRange) {
  IntRanges<uint16_t> empty;
  EXPECT_TRUE(empty.Check(0));
  EXPECT_TRUE(empty.Check(65535));
  auto r = *NewUnsignedRanges<uint16_t>("80/8000-8002");
  EXPECT_TRUE(r.Check(80));
  EXPECT_TRUE(r.Check(8002));
  EXPECT_FALSE(r.Check(81));

  auto top = *NewUnsignedRanges<uint16_t>("65530-65535");
  std::vector<uint16_t> seen;
  top.Range([&](uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65530, 65531, 65532, 65533, 65534, 65535}));
  seen.clear();
  r.Range([&](uint16_t v) {
    seen.push_back(v);
    // False on the third value ends the whole visit, not just the current range, so 8002 is not
    // seen.
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{80, 8000, 8001}));
  auto u8 = *NewUnsignedRanges<uint8_t>("250-255");
  int count = 0;
  // The cap of 1000 turns a loop that wraps past 255 into a wrong count instead of a hang.
  u8.Range([&](uint8_t) { return ++count < 1000; });
  EXPECT_EQ(count, 6);
}

TEST(IntRanges, Merge) {
  // Sorted, this is 1-3, 4, 5-7, 10-12: 4 <= 3 + 1 and 5 <= 4 + 1 join, while 10 > 7 + 1 starts a
  // new range.
  EXPECT_EQ(NewUnsignedRanges<uint16_t>("5-7/1-3/4/10-12")->Merge().String(), "1-7/10-12");
  EXPECT_EQ(NewUnsignedRanges<uint16_t>("1-10/2-3/11")->Merge().String(), "1-11");
  EXPECT_EQ(NewUnsignedRanges<uint16_t>("1/3")->Merge().String(), "1/3");
  EXPECT_EQ(NewUnsignedRanges<uint8_t>("200-255/0-5/255")->Merge().String(), "0-5/200-255");
  // Here End() + 1 would wrap to 0 and the ranges would stay apart; the test for the type's
  // largest value joins them first.
  EXPECT_EQ(NewUnsignedRanges<uint64_t>("18446744073709551615/5-18446744073709551615")->Merge().String(),
            "5-18446744073709551615");
  EXPECT_EQ(IntRanges<uint16_t>().Merge().String(), "*");
}

}  // namespace
}  // namespace common::utils
