/*
 * Checks RulesParse for text, YAML and binary content, and RulesParseInline for configured
 * entries. The format tests are tables run through RunCases, which parses each row into a new
 * strategy and compares either the error text or the count and some sample lookups. Binary rows
 * are assembled with MrsWriter, while ZeroBomb writes a compressed frame by hand so that a small
 * input can expand past the size bound.
 */
#include "rules/provider/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/provider/provider_testutil.h"

namespace rules::provider {
namespace {

using constant::RuleBehavior;
using constant::RuleFormat;
using testutil::Bytes;
using testutil::MrsWriter;

// Whatever parses as an IP becomes the destination address, and the rest becomes the host, so one
// list of strings serves domain, address and classical sets. The empty helper supplies no callback
// that could resolve a host.
bool Matches(RuleStrategy& s, const std::string& target) {
  constant::Metadata m;
  if (auto ip = common::IP::Parse(target)) {
    m.DstIP = *ip;
  } else {
    m.Host = target;
  }
  return s.Match(m, {});
}

// When `err` is set, the count and both lookup lists are ignored.
struct Case {
  const char* name;
  RuleBehavior behavior;
  RuleFormat format;
  std::vector<uint8_t> content;
  std::string err;  // empty: the parse succeeds
  int count = 0;
  std::vector<std::string> hit = {};
  std::vector<std::string> miss = {};
};

void RunCases(const std::vector<Case>& cases) {
  testutil::FakeView view;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new strategy per row keeps one row's entries out of the next.
    auto r = RulesParse(c.content, NewStrategy(c.behavior, testutil::TestParse(&view)), c.format);
    if (!c.err.empty()) {
      // A failed ASSERT returns from this function, so the rows after it are not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->Count(), c.count);
    for (const std::string& t : c.hit) EXPECT_TRUE(Matches(**r, t)) << t;
    for (const std::string& t : c.miss) EXPECT_FALSE(Matches(**r, t)) << t;
  }
}

TEST(RulesParseTest, Text) {
  RunCases({
      {"domain, comments and blanks",
       RuleBehavior::Domain,
       RuleFormat::TextRule,
       Bytes("# note\n// note\n\n  a.test \t\n+.b.test\nbad/x\nc.test # note\r\n"),
       "",
       3,
       {"a.test", "b.test", "x.b.test"},
       {"c.test", "bad", "x.a.test"}},  // the comment stays in its entry
      {"ipcidr",
       RuleBehavior::IPCIDR,
       RuleFormat::TextRule,
       Bytes("1.2.3.0/24\n2001:db8::/32\nnot-an-ip\n9.9.9.9"),
       "",
       3,
       {"1.2.3.4", "2001:db8::1", "9.9.9.9"},
       {"1.2.4.1", "::ffff:1.2.3.4", "a.test"}},
      {"classical",
       RuleBehavior::Classical,
       RuleFormat::TextRule,
       Bytes("DOMAIN,a.test\nIP-CIDR,10.0.0.0/8,no-resolve\nMATCH,DIRECT\nRULE-SET,x\nSUB-RULE,(DOMAIN,a),x\n"
             "FOO,bar\nIP-CIDR,bad\nAND,((RULE-SET,x))\n"),
       "",
       3,
       {"a.test", "10.1.1.1"},
       {"b.test", "11.0.0.1"}},
      {"empty", RuleBehavior::Domain, RuleFormat::TextRule, {}, "", 0, {}, {"a.test"}},
  });
}

// Two headerless lines fail with ErrNoPayloadField when the last one lacks its line feed, and give
// an empty set when it has one. The long header row puts 4096 letters between brackets, so the
// line exceeds kMaxYamlHeaderLine and the item below it is not taken. A malformed item, even one
// of 100000 open brackets, costs only itself.
TEST(RulesParseTest, Yaml) {
  RunCases({
      {"payload with quoting and comments",
       RuleBehavior::Domain,
       RuleFormat::YamlRule,
       Bytes("# first\npayload:\n  - a.test\n  - 'b.test'\n  - \"c.test\" # after\n\n  # between\n"),
       "",
       3,
       {"a.test", "b.test", "c.test"},
       {"d.test"}},
      {"rules key",
       RuleBehavior::Domain,
       RuleFormat::YamlRule,
       Bytes("rules:\n  - a.test\n  - b.test"),
       "",
       2,
       {"a.test", "b.test"}},
      {"CRLF",
       RuleBehavior::Domain,
       RuleFormat::YamlRule,
       Bytes("payload:\r\n  - a.test\r\n"),
       "",
       1,
       {"a.test"}},
      {"invalid item skipped",
       RuleBehavior::Domain,
       RuleFormat::YamlRule,
       Bytes("payload:\n  - [unclosed\n  - {a: 1}\n  -\n  - b.test\n"),
       "",
       1,
       {"b.test"}},
      {"no header, no line feed", RuleBehavior::Domain, RuleFormat::YamlRule, Bytes("a.test\nb.test"),
       std::string(ErrNoPayloadField)},
      {"no header, line feed",
       RuleBehavior::Domain,
       RuleFormat::YamlRule,
       Bytes("a.test\nb.test\n"),
       "",
       0,
       {},
       {"a.test"}},
      {"scalar payload is no header",
       RuleBehavior::Domain,
       RuleFormat::YamlRule,
       Bytes("payload: x\n  - a.test\n"),
       "",
       0,
       {},
       {"a.test"}},
      {"ipcidr",
       RuleBehavior::IPCIDR,
       RuleFormat::YamlRule,
       Bytes("payload:\n  - '1.2.3.0/24'\n  - 1.2.3.4/99\n"),
       "",
       1,
       {"1.2.3.9"}},
      {"classical",
       RuleBehavior::Classical,
       RuleFormat::YamlRule,
       Bytes("payload:\n  - DOMAIN,a.test\n  - MATCH,DIRECT\n"),
       "",
       1,
       {"a.test"}},
      {"deep nesting in an item",
       RuleBehavior::Domain,
       RuleFormat::YamlRule,
       Bytes("payload:\n  - " + std::string(100000, '[') + "\n  - a.test\n"),
       "",
       1,
       {"a.test"}},
      {"long header line",
       RuleBehavior::Domain,
       RuleFormat::YamlRule,
       Bytes("payload: [" + std::string(kMaxYamlHeaderLine, 'a') + "]\n  - a.test\n"),
       "",
       0,
       {},
       {"a.test"}},
      {"unknown format", RuleBehavior::Domain, static_cast<RuleFormat>(7), Bytes("a.test\n"),
       std::string(ErrInvalidFormat)},
  });
}

// The count checked is the one the header declares: the domain row reports 7 though its body is
// built from two entries. A field with no bytes left gives EOF, while one cut partway, such as two
// of the count's eight bytes, gives unexpected EOF. The hand-written frame asks for a 2^26-byte
// window, above the 2^25 that kMrsWindowLogMax allows.
TEST(RulesParseTest, Binary) {
  const std::vector<std::pair<std::string, std::string>> ranges = {{"10.0.0.0", "10.255.255.255"},
                                                                   {"2001:db8::", "2001:db8::ffff"}};
  // A whole frame shortened by four bytes, so the input runs out before the frame ends.
  std::vector<uint8_t> cut = MrsWriter().Header(1, 2).IpBody(ranges).Compressed();
  cut.resize(cut.size() - 4);
  RunCases({
      {"domain",
       RuleBehavior::Domain,
       RuleFormat::MrsRule,
       MrsWriter().Header(0, 7).DomainBody({"a.test", "+.b.test"}).Bytes({9, 9}).Compressed(),
       "",
       7,
       {"a.test", "b.test", "x.b.test"},
       {"x.a.test"}},
      {"ipcidr with extra block",
       RuleBehavior::IPCIDR,
       RuleFormat::MrsRule,
       MrsWriter().Header(1, 2, 5).IpBody(ranges).Compressed(),
       "",
       2,
       {"10.1.2.3", "2001:db8::1"},
       {"11.0.0.0", "::ffff:10.1.2.3"}},
      {"behaviour byte of another set", RuleBehavior::Domain, RuleFormat::MrsRule,
       MrsWriter().Header(1, 2).IpBody(ranges).Compressed(), std::string(ErrInvalidBehavior)},
      {"classical", RuleBehavior::Classical, RuleFormat::MrsRule, MrsWriter().Header(2, 0).Compressed(),
       std::string(ErrInvalidFormat)},
      {"bad magic", RuleBehavior::Domain, RuleFormat::MrsRule,
       MrsWriter().Bytes({'M', 'R', 'S', 2, 0}).Compressed(), std::string(ErrInvalidMrsMagic)},
      {"negative extra length", RuleBehavior::IPCIDR, RuleFormat::MrsRule,
       MrsWriter().Bytes({'M', 'R', 'S', 1, 1}).Int64(1).Int64(-1).Compressed(),
       std::string(ErrLengthInvalid)},
      {"cut in the header", RuleBehavior::IPCIDR, RuleFormat::MrsRule,
       MrsWriter().Bytes({'M', 'R', 'S', 1, 1, 0, 0}).Compressed(), "unexpected EOF"},
      {"empty file", RuleBehavior::IPCIDR, RuleFormat::MrsRule, {}, "EOF"},
      {"not zstd", RuleBehavior::IPCIDR, RuleFormat::MrsRule, Bytes("payload:\n"),
       "zstd: Unknown frame descriptor"},
      {"window beyond the bound",
       RuleBehavior::IPCIDR,
       RuleFormat::MrsRule,
       {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x80, 0x01, 0x00, 0x00},  // a 64 MiB window, one empty block
       "zstd: Frame requires too much memory for decoding"},
      {"stream cut short", RuleBehavior::IPCIDR, RuleFormat::MrsRule, cut, "unexpected EOF"},
      {"domain body version", RuleBehavior::Domain, RuleFormat::MrsRule,
       MrsWriter().Header(0, 1).Bytes({2}).Compressed(), "version is invalid"},
      {"ip body count 0", RuleBehavior::IPCIDR, RuleFormat::MrsRule,
       MrsWriter().Header(1, 1).Bytes({1}).Int64(0).Compressed(), "length is invalid"},
      // Declared sizes larger than the content end at the first missing byte, having reserved nothing.
      {"ip body count beyond content", RuleBehavior::IPCIDR, RuleFormat::MrsRule,
       MrsWriter().Header(1, 1).Bytes({1}).Int64(INT64_MAX).Compressed(), "EOF"},
      {"domain body count beyond content", RuleBehavior::Domain, RuleFormat::MrsRule,
       MrsWriter().Header(0, 1).Bytes({1}).Int64(1 << 24).Compressed(), "EOF"},
      {"extra block beyond content", RuleBehavior::Domain, RuleFormat::MrsRule,
       MrsWriter().Bytes({'M', 'R', 'S', 1, 0}).Int64(1).Int64(INT64_MAX).Compressed(), "EOF"},
  });
}

// A zstd frame written by hand: `head` in a raw block, then `zeros` bytes as run-length blocks of
// 128 KiB, each one byte of input.
std::vector<uint8_t> ZeroBomb(const std::vector<uint8_t>& head, uint64_t zeros) {
  std::vector<uint8_t> z = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38};  // magic, no content size, 128 KiB window
  auto block = [&z](bool last, int type, uint32_t size) {
    // A block header is 24 bits, low byte first: bit 0 marks the last block, bits 1 and 2 hold the
    // type, the rest the size. A final 128 KiB run gives 1 | 1 << 1 | 131072 << 3 = 0x100003,
    // stored as 03 00 10.
    uint32_t h = (last ? 1u : 0u) | static_cast<uint32_t>(type) << 1 | size << 3;
    z.insert(z.end(), {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)});
  };
  // Type 0 stores its bytes unchanged. With no zeros to follow, this block must carry the last
  // mark itself, since the loop below then writes nothing.
  block(zeros == 0, 0, static_cast<uint32_t>(head.size()));
  z.insert(z.end(), head.begin(), head.end());
  constexpr uint32_t kBlock = 128 << 10;
  for (uint64_t left = zeros; left > 0;) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, kBlock));
    left -= n;
    // In a run-length block, type 1, the size is the expanded length of the single byte pushed
    // next. `left` is already reduced here, so 0 means this is the final block.
    block(left == 0, 1, n);
    z.push_back(0);
  }
  return z;
}

TEST(RulesParseTest, BinaryDecompressedSizeIsBounded) {
  // The header declares an extra block as large as the bound; the content ends past the bound.
  std::vector<uint8_t> head = MrsWriter().Header(1, 1).out;
  // The header's last eight bytes are its extra length; they are cut off and rewritten with the
  // bound.
  head.resize(head.size() - 8);
  head = MrsWriter{head}.Int64(static_cast<int64_t>(kMaxMrsDecompressed)).out;
  // The zeros alone equal the bound, so the header bytes in front carry the total past it.
  std::vector<uint8_t> z = ZeroBomb(head, kMaxMrsDecompressed);
  // 64 MiB takes 512 run blocks of four bytes each, 2048 bytes, plus the frame start and the
  // header block.
  EXPECT_LT(z.size(), 4096u);
  auto r = RulesParse(z, NewStrategy(RuleBehavior::IPCIDR, nullptr), RuleFormat::MrsRule);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rule-set content is larger than 67108864 bytes when decompressed");

  // Below the bound the same frame is read through: the body is missing.
  r = RulesParse(ZeroBomb(MrsWriter().Header(1, 1, 0).out, 0), NewStrategy(RuleBehavior::IPCIDR, nullptr),
                 RuleFormat::MrsRule);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "EOF");
}

// Unlike lines of a text file, these entries are not trimmed and a leading hash sign does not make
// a comment, so neither b.test nor c.test is found at first.
TEST(RulesParseTest, InlineEntriesAreTakenAsTheyStand) {
  auto s = NewStrategy(RuleBehavior::Domain, nullptr);
  RulesParseInline({"a.test", "", " b.test", "# c.test"}, *s);
  EXPECT_EQ(s->Count(), 2);
  EXPECT_TRUE(Matches(*s, "a.test"));
  EXPECT_FALSE(Matches(*s, "b.test"));
  EXPECT_FALSE(Matches(*s, "c.test"));
  // A fresh load replaces what was there.
  RulesParseInline({"c.test"}, *s);
  EXPECT_FALSE(Matches(*s, "a.test"));
  EXPECT_TRUE(Matches(*s, "c.test"));
}

}  // namespace
}  // namespace rules::provider
