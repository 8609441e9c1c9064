/*
 * Checks the set through its public calls: prefixes are added and merged, then compared as address
 * texts or probed with single lookups, while the binary reader is fed bodies built by Body. The
 * cases sit mainly in tables, and the label streamed into the loop checks tells which row failed.
 */
#include "component/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace component::cidr {
namespace {

// Dereferences the parse result unchecked, so it takes valid address text only.
common::IP Ip(std::string_view text) { return *common::IP::Parse(text); }

// The EXPECT checks do not stop the helper, so after a failed add the set still comes back with
// the remaining prefixes.
IpCidrSet Merged(std::initializer_list<std::string_view> prefixes) {
  IpCidrSet set;
  for (std::string_view p : prefixes) EXPECT_TRUE(set.AddIpCidrForString(p)) << p;
  EXPECT_TRUE(set.Merge());
  return set;
}

std::vector<std::pair<std::string, std::string>> Texts(const IpCidrSet& set) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const IpRange& r : set.Ranges()) out.emplace_back(r.from.String(), r.to.String());
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(IpCidrSetTest, MergeGivesSortedDisjointRanges) {
  struct Case {
    std::initializer_list<std::string_view> prefixes;
    Pairs want;
  };
  const Case cases[] = {
      {{"10.128.0.0/9", "10.0.0.0/9"}, {{"10.0.0.0", "10.255.255.255"}}},
      {{"1.2.3.4/32", "1.2.3.4/32"}, {{"1.2.3.4", "1.2.3.4"}}},
      {{"10.1.2.3/8"}, {{"10.0.0.0", "10.255.255.255"}}},          // masked first
      {{"1.2.3.4"}, {{"1.2.3.4", "1.2.3.4"}}},                     // a bare address
      {{"1.0.0.0/24", "1.0.1.0/24"}, {{"1.0.0.0", "1.0.1.255"}}},  // adjacent
      {{"1.0.0.0/24", "1.0.2.0/24"}, {{"1.0.0.0", "1.0.0.255"}, {"1.0.2.0", "1.0.2.255"}}},
      {{"0.0.0.0/0", "255.255.255.255/32"}, {{"0.0.0.0", "255.255.255.255"}}},  // top end, no wrap
      {{"2001:db8::/32", "10.0.0.0/8"},
       {{"10.0.0.0", "10.255.255.255"}, {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}}},
      {{"::/0", "ffff::/16"}, {{"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
      {{"::ffff:1.2.3.0/120"}, {{"::ffff:1.2.3.0", "::ffff:1.2.3.255"}}},  // stays IPv6
  };
  for (const Case& c : cases) EXPECT_EQ(Texts(Merged(c.prefixes)), c.want) << *c.prefixes.begin();
}

TEST(IpCidrSetTest, Lookup) {
  IpCidrSet set = Merged({"1.2.3.0/24", "2001:db8::/32", "9.9.9.9/32"});
  struct Case {
    std::string_view ip;
    bool want;
  };
  const Case cases[] = {
      {"1.2.3.4", true},     {"1.2.3.255", true},       {"1.2.4.0", false},
      {"1.2.2.255", false},  {"::ffff:1.2.3.4", false},  // the other family
      {"9.9.9.9", true},     {"9.9.9.8", false},        {"0.0.0.0", false},
      {"2001:db8::1", true}, {"fe80::1%eth0", false},   {"2001:db8::1%eth0", true},  // zone dropped
      {"2001:db9::", false},
  };
  for (const Case& c : cases) EXPECT_EQ(set.MatchIp(Ip(c.ip)), c.want) << c.ip;
  // The set is not empty here, so the refusal comes from IsContain and not from the IsEmpty test
  // in MatchIp.
  EXPECT_FALSE(set.MatchIp(common::IP()));
  IpCidrSet empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.MatchIp(Ip("1.2.3.4")));
}

TEST(IpCidrSetTest, AddErrors) {
  IpCidrSet set;
  // Building the Prefix directly bypasses the text parser, so length 33 reaches the check in
  // AddIpCidr.
  EXPECT_EQ(set.AddIpCidr(common::Prefix(Ip("1.2.3.4"), 33)).error().Text(),
            "not valid ipcidr range: invalid Prefix");
  EXPECT_FALSE(set.AddIpCidrForString("1.2.3.4/33"));
  EXPECT_FALSE(set.AddIpCidrForString("a.test"));
  EXPECT_FALSE(set.AddIpCidrForString(""));
  EXPECT_TRUE(set.IsEmpty());
}

// Test-only writer of the binary form.
std::vector<uint8_t> Body(uint8_t version, int64_t count, const Pairs& ranges) {
  std::vector<uint8_t> out{version};
  // The cast to unsigned lets a negative count be written byte by byte: -1 becomes eight 0xff
  // bytes.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(count) >> (i * 8)));
  for (const auto& [from, to] : ranges) {
    for (const std::string& a : {from, to}) {
      auto raw = Ip(a).To16().Raw16();
      out.insert(out.end(), raw.begin(), raw.end());
    }
  }
  return out;
}

TEST(IpCidrSetTest, ReadBinary) {
  std::vector<uint8_t> body =
      Body(1, 2, {{"::ffff:10.0.0.0", "::ffff:10.255.255.255"}, {"2001:db8::", "2001:db8::ff"}});
  body.push_back(0xAA);  // not part of the body
  std::span<const uint8_t> in(body);
  auto set = ReadIpCidrSet(in);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(Texts(*set), (Pairs{{"10.0.0.0", "10.255.255.255"}, {"2001:db8::", "2001:db8::ff"}}));
  EXPECT_EQ(in.size(), 1u);
  EXPECT_TRUE(set->MatchIp(Ip("10.1.2.3")));
  // One past the stored end 2001:db8::ff; no Merge ran, so the ranges are searched as read.
  EXPECT_FALSE(set->MatchIp(Ip("2001:db8::100")));
}

TEST(IpCidrSetTest, ReadBinaryErrors) {
  const Pairs one = {{"1.0.0.0", "1.0.0.255"}};
  std::vector<uint8_t> cut = Body(1, 1, one);
  // One range makes 1 + 8 + 32 = 41 bytes; with 38 left, the second address gets 13 of its 16.
  cut.resize(cut.size() - 3);
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::string want;
  };
  const Case cases[] = {
      {"version 2", Body(2, 1, one), "version is invalid"},
      {"count 0", Body(1, 0, one), "length is invalid"},
      {"negative count", Body(1, -1, one), "length is invalid"},
      {"empty", {}, "EOF"},
      {"cut in count", {1, 0, 0}, "unexpected EOF"},
      {"cut in a range", cut, "unexpected EOF"},
      // A count the input cannot hold ends at the first missing range without taking room for it.
      {"huge count", Body(1, INT64_MAX, one), "EOF"},
  };
  for (const Case& c : cases) {
    std::span<const uint8_t> in(c.body);
    auto set = ReadIpCidrSet(in);
    // ASSERT rather than EXPECT, as the next line reads the error, which a successful result
    // lacks.
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace component::cidr
