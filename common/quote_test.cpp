#include "common/quote.h"

#include <gtest/gtest.h>

#include "common/netip.h"

namespace common {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"日本", "\"日本\""},
      {"é", "\"é\""},
      {"\xc2\x85", R"("\u0085")"},      // C1 control
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"😀", "\"😀\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(Quote, ParseUintTexts) {
  EXPECT_EQ(*ParseUint("65535", 16), 65535u);
  EXPECT_EQ(*ParseUint("0080", 16), 80u);
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("65536", 16).error().Text(),
            "strconv.ParseUint: parsing \"65536\": value out of range");
  EXPECT_EQ(ParseUint("18446744073709551616").error().Text(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  for (const char* bad : {"", "-1", "+1", "1a", " 1", "0x10"}) {
    ASSERT_FALSE(ParseUint(bad, 16)) << bad;
    EXPECT_EQ(ParseUint(bad, 16).error().Text(),
              "strconv.ParseUint: parsing " + Quote(bad) + ": invalid syntax");
  }
}

struct Named {
  static constexpr std::string_view kTypeName = "option.Named";
};
struct Unnamed {};

TEST(Quote, TypeNames) {
  EXPECT_EQ(TypeName<std::string>(), "string");
  EXPECT_EQ(TypeName<int>(), "int");
  EXPECT_EQ(TypeName<int64_t>(), "int64");
  EXPECT_EQ(TypeName<uint16_t>(), "uint16");
  EXPECT_EQ(TypeName<double>(), "float64");
  EXPECT_EQ(TypeName<const bool&>(), "bool");
  EXPECT_EQ(TypeName<std::vector<std::string>>(), "[]string");
  EXPECT_EQ((TypeName<std::map<std::string, std::vector<Named>>>()), "map[string][]option.Named");
  EXPECT_EQ(TypeName<std::optional<int>>(), "*int");
  EXPECT_EQ(TypeName(Named{}), "option.Named");
  EXPECT_EQ(TypeName<Unnamed>(), "(anonymous namespace).Unnamed");
  EXPECT_EQ(TypeName<common::Error>(), "common.Error");
  EXPECT_EQ(TypeName<IP>(), "netip.Addr");
  EXPECT_EQ(TypeName<AddrPort>(), "netip.AddrPort");
  EXPECT_EQ(TypeName<std::vector<Prefix>>(), "[]netip.Prefix");
  EXPECT_EQ(TypeName<std::vector<Unnamed>>(), "[](anonymous namespace).Unnamed");
}

TEST(Quote, GoStringList) {
  EXPECT_EQ(GoStringList(std::nullopt), "[]string(nil)");
  EXPECT_EQ(GoStringList(std::vector<std::string>{}), "[]string{}");
  EXPECT_EQ(GoStringList(std::vector<std::string>{"CN", "a\"b"}), R"([]string{"CN", "a\"b"})");
}

}  // namespace
}  // namespace common
