/*
 * Pins the exact texts that ParseUint, TypeName and GoStringList produce. Type names are checked
 * for each way of finding them: a specialisation, a kTypeName member, a container wrapping its
 * element's name, and the demangled fallback. Unnamed takes the last, so its anonymous namespace
 * is printed as the package.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

#include "common/netip.h"

namespace common {
namespace {

TEST(Quote, ParseUintTexts) {
  EXPECT_EQ(*ParseUint("65535", 16), 65535u);
  // Leading zeros do not switch to octal.
  EXPECT_EQ(*ParseUint("0080", 16), 80u);
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("65536", 16).error().Text(),
            "strconv.ParseUint: parsing \"65536\": value out of range");
  // 65536 parses and then exceeds the 16-bit maximum, while this one overflows uint64_t inside
  // from_chars.
  EXPECT_EQ(ParseUint("18446744073709551616").error().Text(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  // Base-10 from_chars for an unsigned type takes no sign, space or prefix; "1a" and "0x10" stop
  // before the end.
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
  // The raw string shows the backslash that Quote puts before the inner quote mark.
  EXPECT_EQ(GoStringList(std::vector<std::string>{"CN", "a\"b"}), R"([]string{"CN", "a\"b"})");
}

}  // namespace
}  // namespace common
