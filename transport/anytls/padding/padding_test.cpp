/*
 * Pins the text format of padding schemes and what PaddingFactory, Holder and the StringMap
 * helpers make of it. Drawn sizes are random within a range, so such draws are repeated and
 * checked against bounds, and exact values are expected where both ends of a range are equal. The
 * table tests name the current text through SCOPED_TRACE, so a failure shows the input it came
 * from.
 */
#include "transport/anytls/padding/padding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transport::anytls::padding {
namespace {

TEST(AnyTLSPadding, BuiltInScheme) {
  EXPECT_EQ(kDefaultPaddingScheme.size(), 137u);
  auto f = PaddingFactory::New(kDefaultPaddingScheme);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stop(), 8u);
  EXPECT_EQ(f->RawScheme(), kDefaultPaddingScheme);
  EXPECT_EQ(f->Md5().size(), 32u);
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), (std::vector<int64_t>{30}));
  for (int i = 0; i < 50; ++i) {
    auto p1 = f->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(p1.size(), 1u);
    EXPECT_GE(p1[0], 100);
    EXPECT_LT(p1[0], 400);
    auto p2 = f->GenerateRecordPayloadSizes(2);
    ASSERT_EQ(p2.size(), 9u);
    // The marks sit between the sizes, at entries 1, 3, 5 and 7 of the nine.
    for (size_t k = 1; k < 9; k += 2) EXPECT_EQ(p2[k], kCheckMark);
    auto p3 = f->GenerateRecordPayloadSizes(3);
    ASSERT_EQ(p3.size(), 2u);
    EXPECT_EQ(p3[0], 9);
    // The range's upper end of 1000 is excluded, so 999 is the largest draw.
    EXPECT_GE(p3[1], 500);
    EXPECT_LE(p3[1], 999);
  }
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
  // Packet numbers are looked up without leading zeros only.
  auto g = PaddingFactory::New("stop=9\n01=5-5");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->GenerateRecordPayloadSizes(1).empty());
}

TEST(AnyTLSPadding, ValidityAndHolder) {
  struct Case {
    std::string text;
    bool valid;
    uint32_t stop;
  };
  // A stop of -1 is accepted and wraps to 4294967295 (2^32 - 1). The value must be a whole number
  // to its last character, so a trailing carriage return makes the scheme invalid.
  const Case cases[] = {
      {"stop=8", true, 8},         {"stop=-1", true, 4294967295u},
      {"stop=+3\nx=y", true, 3},   {"", false, 0},
      {"0=30-30", false, 0},       {"stop=eight", false, 0},
      {"stop=8\r", false, 0},      {"stop=", false, 0},
      {"stop 8", false, 0},        {"stop=1\nstop=x", false, 0},  // the later line wins
      {"stop=x\nstop=2", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = PaddingFactory::New(c.text);
    ASSERT_EQ(static_cast<bool>(f), c.valid);
    // A fresh holder with the default scheme for each text, so a refused update can be seen to
    // leave the stored scheme as it was.
    Holder h(PaddingFactory::New(kDefaultPaddingScheme));
    EXPECT_EQ(UpdatePaddingScheme(c.text, h), c.valid);
    if (c.valid) {
      EXPECT_EQ(f->Stop(), c.stop);
      EXPECT_EQ(h.Load()->RawScheme(), c.text);
    } else {
      EXPECT_EQ(h.Load()->RawScheme(), kDefaultPaddingScheme);
    }
  }
  // "stop=8" alone shapes nothing.
  auto f = PaddingFactory::New("stop=8");
  for (uint32_t p = 0; p < 8; ++p) EXPECT_TRUE(f->GenerateRecordPayloadSizes(p).empty());
}

TEST(AnyTLSPadding, SizeItems) {
  struct Case {
    std::string value;
    std::vector<int64_t> lo, hi;  // per entry: lo <= size <= hi
  };
  // The ends may come in either order and the upper one is excluded: 10-5 draws 5 to 9. Malformed
  // items are dropped without failing the scheme, so 200,c,300 keeps just the check mark. The
  // largest end accepted is 65542, and 1-65543 is dropped whole rather than cut down.
  const Case cases[] = {
      {"10-5", {5}, {9}},
      {"5-5", {5}, {5}},
      {"0-10", {}, {}},
      {"-5-10", {}, {}},
      {"1-2-3", {}, {}},
      {"c", {-1}, {-1}},
      {"c ,C,,x,5-y", {}, {}},
      {"9-9,500-1000", {9, 500}, {9, 999}},
      {"200,c,300", {-1}, {-1}},
      {"65542-65542", {65542}, {65542}},
      {"65543-65543", {}, {}},
      {"1-65543", {}, {}},
      {"9223372036854775807-1", {}, {}},
      {"99999999999999999999-1", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto f = PaddingFactory::New("stop=8\n1=" + c.value);
    ASSERT_TRUE(f);
    for (int i = 0; i < 20; ++i) {
      auto sizes = f->GenerateRecordPayloadSizes(1);
      ASSERT_EQ(sizes.size(), c.lo.size());
      for (size_t k = 0; k < sizes.size(); ++k) {
        EXPECT_GE(sizes[k], c.lo[k]);
        EXPECT_LE(sizes[k], c.hi[k]);
      }
    }
  }
}

TEST(AnyTLSPadding, Md5OfRawText) {
  auto a = PaddingFactory::New("stop=8\n0=30-30");
  auto b = PaddingFactory::New("0=30-30\nstop=8");
  auto c = PaddingFactory::New("stop=8\n0=30-30\n");
  ASSERT_TRUE(a && b && c);
  // The parsed entries are equal whatever their order, but the digest covers the raw text, so
  // reordered lines or a final newline change it.
  EXPECT_EQ(a->Scheme(), b->Scheme());
  EXPECT_NE(a->Md5(), b->Md5());
  EXPECT_NE(a->Md5(), c->Md5());
  EXPECT_EQ(PaddingFactory::New("stop=1")->Md5(), "0f90ac628ea5d808d36a6522a492d7b6");
}

TEST(AnyTLSPadding, StringMapText) {
  // The length 26 leaves out the literal's terminating zero.
  StringMap m =
      StringMapFromBytes(std::span(reinterpret_cast<const uint8_t*>("a=1\nb=x=y\nnoeq\n a = 2 \na=3"), 26));
  // Lines split at the first equals sign, blanks are kept, a line without the sign is skipped and
  // a later duplicate key wins.
  EXPECT_EQ(m, (StringMap{{"a", "3"}, {"b", "x=y"}, {" a ", " 2 "}}));
  EXPECT_EQ(ToBytes({{"v", "2"}, {"client", "k/1"}}), "client=k/1\nv=2");
  EXPECT_EQ(ToBytes({}), "");
  std::string t = ToBytes(m);
  EXPECT_EQ(StringMapFromBytes(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size())), m);
}

}  // namespace
}  // namespace transport::anytls::padding
