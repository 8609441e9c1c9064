/*
 * Checks the line splitter and the rule parser together, mostly with tables of rule lines that a
 * loop walks. Build runs both steps on a line; the tests then compare the error text, or fill a
 * Metadata, call Match and compare the verdict. Lookups supplies callbacks that count how often a
 * rule asks for an address or a process, which shows whether a rule triggers work it should not.
 * Failures inside the loops print the line, since the rows have no names.
 */
#include "rules/parser.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/utils/ranges.h"
#include "rules/matcher/errors.h"
#include "rules/matcher/ipcidr.h"
#include "rules/matcher/payload.h"

namespace rules {
namespace {

using constant::Metadata;
using constant::RuleType;

// Splits as for a configured line, whose third field is the target, and passes no sub-rule table.
// The split result is a local that stays alive until ParseRule has returned.
common::Result<constant::RulePtr> Build(std::string_view line) {
  auto p = matcher::ParseRulePayload(line, true);
  return ParseRule(p.keyword, p.payload, p.target, p.params, nullptr);
}

TEST(ParseRulePayloadTest, Splits) {
  struct Case {
    const char* line;
    bool need_target;
    const char* keyword;
    const char* payload;
    const char* target;
    std::vector<std::string> params;
  };
  // For comma-joined kinds the last field is the target and the rest is payload. In the AND row
  // that makes `no-resolve` the target and leaves `,DIRECT` at the end of the payload, with no
  // parameters. For IP-CIDR the fields after the target become parameters in their written order;
  // without a target they start one field earlier.
  const Case cases[] = {
      {"domain,Example.COM,DIRECT", true, "DOMAIN", "Example.COM", "DIRECT", {}},
      {" domain , Example.COM , DIRECT ", true, "DOMAIN", "Example.COM", "DIRECT", {}},
      // Only blanks are trimmed.
      {"DOMAIN,\ta.test ,DIRECT", true, "DOMAIN", "\ta.test", "DIRECT", {}},
      // Comma-joined payloads keep their commas; blanks beside them go.
      {R"(DOMAIN-REGEX,^(a|b){1, 3}\.com$,DIRECT)",
       true,
       "DOMAIN-REGEX",
       R"(^(a|b){1,3}\.com$)",
       "DIRECT",
       {}},
      {"DOMAIN-REGEX,a,b", false, "DOMAIN-REGEX", "a,b", "", {}},
      {"AND,((DOMAIN,a.test),(NETWORK,tcp)),DIRECT,no-resolve",
       true,
       "AND",
       "((DOMAIN,a.test),(NETWORK,tcp)),DIRECT",
       "no-resolve",
       {}},
      {"AND,DIRECT", true, "AND", "", "DIRECT", {}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, "IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,src",
       true,
       "IP-CIDR",
       "10.0.0.0/8",
       "DIRECT",
       {"no-resolve", "src"}},
      {"IP-CIDR,10.0.0.0/8,DIRECT", true, "IP-CIDR", "10.0.0.0/8", "DIRECT", {}},
      // Two fields: never a target, whatever the caller needs.
      {"DOMAIN,a.test", true, "DOMAIN", "a.test", "", {}},
      {"MATCH,DIRECT", true, "MATCH", "", "DIRECT", {}},
      {"match,DIRECT,extra", false, "MATCH", "", "DIRECT", {}},
      {"MATCH", true, "MATCH", "", "", {}},
      {"", true, "", "", "", {}},
      {"in-type,socks", true, "IN-TYPE", "socks", "", {}},
  };
  for (const Case& c : cases) {
    auto p = matcher::ParseRulePayload(c.line, c.need_target);
    EXPECT_EQ(p.keyword, c.keyword) << c.line;
    EXPECT_EQ(p.payload, c.payload) << c.line;
    EXPECT_EQ(p.target, c.target) << c.line;
    EXPECT_EQ(p.params, c.params) << c.line;
  }
}

TEST(ParseRuleTest, Errors) {
  struct Case {
    const char* line;
    // Compared in full, so rewording a constructor's error breaks a row here.
    const char* error;
  };
  // `foo` comes back as `FOO` because the splitter upper-cases keywords before the parser sees
  // them. The long DST-PORT row lists 29 ranges, one above the maximum of 28. A lone `*` is
  // refused for ports although DSCP takes it, and the blank between two slashes in the IN-NAME row
  // counts as an empty name.
  const Case cases[] = {
      {"DOMAIN", "missing subsequent parameters: DOMAIN"},
      {"foo,x,DIRECT", "unsupported rule type: FOO"},
      {"UID,1000,DIRECT", "uid rule not support this platform"},
      {"IP-CIDR,10.0.0.1,DIRECT", "payloadRule error"},
      {"IP-CIDR6,2001:db8::/129,DIRECT", "payloadRule error"},
      {"SRC-IP-CIDR,nonsense,DIRECT", "payloadRule error"},
      {"IP-SUFFIX,1.2.3.4,DIRECT", "payloadRule error"},
      {"SRC-IP-SUFFIX,1.2.3.4/33,DIRECT", "payloadRule error"},
      {"DST-PORT,*,DIRECT", "payloadRule error"},
      {"SRC-PORT,a-b,DIRECT", "payloadRule error, intRanges error"},
      {"IN-PORT,1-2-3,DIRECT", "payloadRule error, intRanges error"},
      {"DST-PORT,1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29,DIRECT",
       "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"DSCP,64,DIRECT", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,10-300,DIRECT", "DSCP couldn't be negative or exceed 63"},  // not cut to 8 bits
      {"DSCP,x,DIRECT", "parse DSCP rule fail: intRanges error"},
      {"NETWORK,all,DIRECT", "unsupported network type, only TCP/UDP"},
      {"IN-TYPE,socks/,DIRECT", "in type couldn't be empty"},
      {"IN-TYPE,socks/ftp,DIRECT", "unknown type: FTP"},
      {"IN-NAME,a/ /b,DIRECT", "in name couldn't be empty"},
      {"IN-USER,/,DIRECT", "in user couldn't be empty"},
  };
  for (const Case& c : cases) {
    auto r = Build(c.line);
    // Stops the test here, because the next line reads the error and a built rule has none.
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Text(), c.error) << c.line;
  }
  // The port error is both a payload error and a range error.
  auto port = Build("DST-PORT,x,DIRECT");
  ASSERT_FALSE(port);
  // Holds only while Box and ParseRule hand on the constructor's error object; an error rebuilt
  // from its text would lose both identities.
  EXPECT_TRUE(port.error().Is(matcher::ErrPayload));
  EXPECT_TRUE(port.error().Is(common::utils::ErrIntRanges));
  // Regular expressions report the engine's own error.
  for (const char* line :
       {"DOMAIN-REGEX,^(a,DIRECT", "PROCESS-NAME-REGEX,[x,DIRECT", "PROCESS-PATH-REGEX,a),DIRECT"}) {
    auto r = Build(line);
    ASSERT_FALSE(r) << line;
    // Checks just the prefix, as the rest is the engine's wording. The patterns fail on an
    // unclosed group, an unclosed class and an unmatched parenthesis.
    EXPECT_TRUE(r.error().Text().starts_with("error parsing regexp: ")) << r.error().Text();
  }
  // MATCH needs no payload.
  auto match = Build("MATCH");
  ASSERT_TRUE(match);
  // With a single field there is no target either, so the name stays empty.
  EXPECT_EQ((*match)->Adapter(), "");
}

// Counts the lazy lookups a rule asks for.
struct Lookups {
  int resolve = 0;
  int process = 0;
  // The callbacks hold `this`, so the Lookups object must outlive the helper. `on_process` is
  // copied, but whatever it captured by reference must live on as well.
  constant::RuleMatchHelper Helper(std::function<void()> on_process = {}) {
    constant::RuleMatchHelper h;
    h.ResolveIP = [this] { ++resolve; };
    h.FindProcess = [this, on_process] {
      ++process;
      // The default is an empty std::function, and calling that would throw.
      if (on_process) on_process();
    };
    return h;
  }
};

// Dereferences without a check, so pass valid address literals only.
common::IP IP(std::string_view s) { return *common::IP::Parse(s); }

TEST(ParseRuleTest, BuildsEveryKeywordAndMatches) {
  using Setup = std::function<void(Metadata&)>;
  struct Case {
    const char* line;
    RuleType kind;
    const char* payload;
    Setup setup;
    bool want;
  };
  // Captures copies, because the returned function outlives the parameters. With both names set,
  // the DOMAIN rows match the sniffed one and not the host, while the DOMAIN-WILDCARD rows do the
  // opposite.
  auto host = [](std::string h, std::string sniff = {}) {
    return [h, sniff](Metadata& m) {
      m.Host = h;
      m.SniffHost = sniff;
    };
  };
  auto dst = [](const char* ip) { return [ip](Metadata& m) { m.DstIP = IP(ip); }; };
  auto src = [](const char* ip) { return [ip](Metadata& m) { m.SrcIP = IP(ip); }; };
  const Case cases[] = {
      {"DOMAIN,a.test,P", RuleType::Domain, "a.test", host("b.test", "a.test"), true},
      {"DOMAIN,b.test,P", RuleType::Domain, "b.test", host("b.test", "a.test"), false},
      {"DOMAIN,A.Test,P", RuleType::Domain, "a.test", host("a.test"), true},
      {"DOMAIN,a.test,P", RuleType::Domain, "a.test", host("A.test"), false},  // the host is not folded
      {"DOMAIN-SUFFIX,site.test,P", RuleType::DomainSuffix, "site.test", host("site.test"), true},
      {"DOMAIN-SUFFIX,site.test,P", RuleType::DomainSuffix, "site.test", host("a.site.test"), true},
      {"DOMAIN-SUFFIX,site.test,P", RuleType::DomainSuffix, "site.test", host("badsite.test"), false},
      {"DOMAIN-KEYWORD,OOGL,P", RuleType::DomainKeyword, "oogl", host("www.google.test"), true},
      {"DOMAIN-KEYWORD,oogl,P", RuleType::DomainKeyword, "oogl", host("x.test"), false},
      {"DOMAIN-WILDCARD,a.test,P", RuleType::DomainWildcard, "a.test", host("b.test", "a.test"), false},
      {"DOMAIN-WILDCARD,b.test,P", RuleType::DomainWildcard, "b.test", host("b.test", "a.test"), true},
      {"DOMAIN-WILDCARD,*.Site.test,P", RuleType::DomainWildcard, "*.site.test", host("a.site.test"), true},
      {"DOMAIN-WILDCARD,*.site.test,P", RuleType::DomainWildcard, "*.site.test", host("site.test"), false},
      {"DOMAIN-WILDCARD,a?c,P", RuleType::DomainWildcard, "a?c", host("abc"), true},
      {"DOMAIN-WILDCARD,a?c,P", RuleType::DomainWildcard, "a?c", host("ac"), false},
      {"DOMAIN-REGEX,^ab,P", RuleType::DomainRegex, "^ab", host("ABC.test"), true},
      {"DOMAIN-REGEX,b,P", RuleType::DomainRegex, "b", host("ABC.test"), true},
      {"DOMAIN-REGEX,^b,P", RuleType::DomainRegex, "^b", host("ABC.test"), false},
      {R"(DOMAIN-REGEX,^(a|b){1,3}\.com$,P)", RuleType::DomainRegex, R"(^(a|b){1,3}\.com$)", host("aba.com"),
       true},
      {"DOMAIN-REGEX,^x,P", RuleType::DomainRegex, "^x", host("b.test", "x.test"), true},
      {"IP-CIDR,10.0.0.0/8,P", RuleType::IPCIDR, "10.0.0.0/8", dst("10.1.1.1"), true},
      {"IP-CIDR,10.1.2.3/8,P", RuleType::IPCIDR, "10.1.2.3/8", dst("10.200.0.1"), true},
      {"IP-CIDR,10.0.0.0/8,P", RuleType::IPCIDR, "10.0.0.0/8", dst("::ffff:10.1.1.1"), false},
      {"IP-CIDR,10.0.0.0/8,P", RuleType::IPCIDR, "10.0.0.0/8", host("ten.test"), false},  // no address
      {"IP-CIDR6,2001:DB8::/32,P", RuleType::IPCIDR, "2001:db8::/32", dst("2001:db8::1"), true},
      {"IP-CIDR6,2001:db8::/32,P", RuleType::IPCIDR, "2001:db8::/32", dst("10.0.0.1"), false},
      {"IP-CIDR,fe80::/10,P", RuleType::IPCIDR, "fe80::/10", dst("fe80::1%eth0"), true},  // zone ignored
      {"IP-CIDR,10.0.0.0/8,P,src", RuleType::SrcIPCIDR, "10.0.0.0/8", src("10.0.0.2"), true},
      {"IP-CIDR,10.0.0.0/8,P,src", RuleType::SrcIPCIDR, "10.0.0.0/8", dst("10.0.0.2"), false},
      {"SRC-IP-CIDR,192.168.0.0/16,P", RuleType::SrcIPCIDR, "192.168.0.0/16", src("192.168.3.4"), true},
      {"IP-SUFFIX,0.0.0.5/8,P", RuleType::IPSuffix, "0.0.0.5/8", dst("1.2.3.5"), true},
      {"IP-SUFFIX,0.0.0.5/8,P", RuleType::IPSuffix, "0.0.0.5/8", dst("1.2.3.6"), false},
      {"IP-SUFFIX,0.0.0.5/0,P", RuleType::IPSuffix, "0.0.0.5/0", dst("9.9.9.9"), true},
      {"IP-SUFFIX,0.0.0.5/0,P", RuleType::IPSuffix, "0.0.0.5/0", dst("::9"), false},
      {"IP-SUFFIX,0.0.0.5/32,P", RuleType::IPSuffix, "0.0.0.5/32", dst("0.0.0.5"), true},
      {"IP-SUFFIX,0.0.0.5/32,P", RuleType::IPSuffix, "0.0.0.5/32", dst("1.0.0.5"), false},
      // 12 bits: the last byte and the low nibble of the one before it.
      {"IP-SUFFIX,0.0.1.5/12,P", RuleType::IPSuffix, "0.0.1.5/12", dst("9.9.17.5"), true},
      {"IP-SUFFIX,0.0.1.5/12,P", RuleType::IPSuffix, "0.0.1.5/12", dst("9.9.2.5"), false},
      {"IP-SUFFIX,::5/128,P", RuleType::IPSuffix, "::5/128", dst("::5"), true},
      {"IP-SUFFIX,::5/8,P", RuleType::IPSuffix, "::5/8", dst("0.0.0.5"), false},
      {"IP-SUFFIX,::5/8,P", RuleType::IPSuffix, "::5/8", dst("::ffff:0.0.0.5"), true},  // 16 bytes
      {"IP-SUFFIX,0.0.0.7/8,P,src", RuleType::SrcIPSuffix, "0.0.0.7/8", src("10.0.0.7"), true},
      {"SRC-IP-SUFFIX,0.0.0.7/8,P", RuleType::SrcIPSuffix, "0.0.0.7/8", dst("10.0.0.7"), false},
      {"DST-PORT,443/8000-9000,P", RuleType::DstPort, "443/8000-9000", [](Metadata& m) { m.DstPort = 8500; },
       true},
      {"DST-PORT,443/8000-9000,P", RuleType::DstPort, "443/8000-9000", [](Metadata& m) { m.DstPort = 80; },
       false},
      {"DST-PORT,9000-8000,P", RuleType::DstPort, "9000-8000", [](Metadata& m) { m.DstPort = 8000; }, true},
      {"SRC-PORT,40000,P", RuleType::SrcPort, "40000", [](Metadata& m) { m.SrcPort = 40000; }, true},
      {"SRC-PORT,40000,P", RuleType::SrcPort, "40000", [](Metadata& m) { m.DstPort = 40000; }, false},
      {"IN-PORT,7890,P", RuleType::InPort, "7890", [](Metadata& m) { m.InPort = 7890; }, true},
      {"DSCP,*,P", RuleType::DSCP, "*", [](Metadata& m) { m.DSCP = 46; }, true},
      {"DSCP,10-20/46,P", RuleType::DSCP, "10-20/46", [](Metadata& m) { m.DSCP = 46; }, true},
      {"DSCP,10-20,P", RuleType::DSCP, "10-20", [](Metadata& m) { m.DSCP = 0; }, false},
      {"IN-USER,alice/bob,P", RuleType::InUser, "alice/bob", [](Metadata& m) { m.InUser = "bob"; }, true},
      {"IN-USER,alice,P", RuleType::InUser, "alice", [](Metadata& m) { m.InUser = "Alice"; }, false},
      {"IN-NAME,lan / wan,P", RuleType::InName, "lan / wan", [](Metadata& m) { m.InName = "wan"; }, true},
      {"IN-TYPE,socks,P", RuleType::InType, "SOCKS", [](Metadata& m) { m.Type = constant::Type::Socks4; },
       true},
      {"IN-TYPE,socks,P", RuleType::InType, "SOCKS", [](Metadata& m) { m.Type = constant::Type::Socks5; },
       true},
      {"IN-TYPE,http/tun,P", RuleType::InType, "HTTP/TUN", [](Metadata& m) { m.Type = constant::Type::Tun; },
       true},
      {"IN-TYPE,https,P", RuleType::InType, "HTTPS", [](Metadata& m) { m.Type = constant::Type::HTTP; },
       false},
      {"NETWORK,Tcp,P", RuleType::Network, "tcp", [](Metadata& m) { m.NetWork = constant::NetWork::TCP; },
       true},
      {"NETWORK,UDP,P", RuleType::Network, "udp", [](Metadata& m) { m.NetWork = constant::NetWork::TCP; },
       false},
      {"MATCH,P", RuleType::Match, "", [](Metadata&) {}, true},
  };
  for (const Case& c : cases) {
    auto rule = Build(c.line);
    // The streamed error is evaluated only when the assertion fails, so it is not read from a rule
    // that was built.
    ASSERT_TRUE(rule) << c.line << ": " << rule.error().Text();
    EXPECT_EQ((*rule)->RuleType(), c.kind) << c.line;
    EXPECT_EQ((*rule)->Payload(), c.payload) << c.line;
    EXPECT_EQ((*rule)->Adapter(), "P") << c.line;
    EXPECT_TRUE((*rule)->ProviderNames().empty()) << c.line;
    Metadata m;
    // Sets just the fields the row is about; the others keep their defaults, which is how
    // `host("ten.test")` leaves the IP-CIDR rule without an address.
    c.setup(m);
    Lookups lookups;
    auto [matched, target] = (*rule)->Match(m, lookups.Helper());
    EXPECT_EQ(matched, c.want) << c.line;
    // The target is checked on a match alone; this test expects nothing of it otherwise.
    if (matched) {
      EXPECT_EQ(target, "P") << c.line;
    }
  }
}

// Expressions come from downloaded rule sets: one that backtracks without end is cut off and counts as
// no match instead of stalling every connection.
TEST(ParseRuleTest, RunawayRegexIsNoMatch) {
  // Forty letters match at once, but a trailing `b` leaves about 2^39 ways to split the run
  // between the two plus signs. The search hits kMatchLimit, the engine returns a negative code
  // and Search says false. Without the limit the answer would be the same after a very long walk,
  // so a hanging test is the sign of a lost limit.
  auto rule = Build("DOMAIN-REGEX,^(a+)+$,P");
  ASSERT_TRUE(rule);
  Metadata m;
  m.Host.assign(40, 'a');
  EXPECT_TRUE((*rule)->Match(m, {}).first);
  m.Host.push_back('b');
  EXPECT_FALSE((*rule)->Match(m, {}).first);
  m.Host = "a\xff\xfe";  // not UTF-8: searched all the same
  // Depends on PCRE2_MATCH_INVALID_UTF in Compile: without it the engine rejects the text with an
  // error, which would read as no match.
  EXPECT_TRUE((*Build("DOMAIN-REGEX,^A,P"))->Match(m, {}).first);
}

TEST(ParseRuleTest, ProcessRulesAskForTheProcessLookup) {
  struct Case {
    const char* line;
    RuleType kind;
    const char* name;
    const char* path;
    bool want;
  };
  // Simple folding maps one code point to one, so `ß` cannot equal the two letters `SS`. A name
  // rule ignores the path, as the row with `chrome.exe` in the path alone shows. In the glob rows
  // `*` also runs across separators: it covers `App\app.exe`.
  const Case cases[] = {
      {"PROCESS-NAME,Chrome.exe,P", RuleType::ProcessName, "chrome.EXE", "", true},
      {"PROCESS-NAME,Straße.exe,P", RuleType::ProcessName, "STRASSE.exe", "", false},
      {"PROCESS-NAME,ÄPP,P", RuleType::ProcessName, "äpp", "", true},  // Unicode folding
      {"PROCESS-NAME,chrome.exe,P", RuleType::ProcessName, "", "chrome.exe", false},
      {"PROCESS-PATH,/usr/bin/Curl,P", RuleType::ProcessPath, "curl", "/usr/bin/curl", true},
      {"PROCESS-NAME-REGEX,^CUR,P", RuleType::ProcessNameRegex, "curl", "", true},
      {"PROCESS-PATH-REGEX,bin/(curl|wget)$,P", RuleType::ProcessPathRegex, "", "/usr/bin/wget", true},
      {"PROCESS-NAME-WILDCARD,c?rl*,P", RuleType::ProcessNameWildcard, "CURL.exe", "", true},
      {R"(PROCESS-PATH-WILDCARD,C:\Program Files\*,P)", RuleType::ProcessPathWildcard, "",
       R"(c:\PROGRAM FILES\App\app.exe)", true},
      {R"(PROCESS-PATH-WILDCARD,C:\Program Files\*,P)", RuleType::ProcessPathWildcard, "",
       R"(D:\Program Files\app.exe)", false},
  };
  for (const Case& c : cases) {
    auto rule = Build(c.line);
    ASSERT_TRUE(rule) << c.line << ": " << rule.error().Text();
    EXPECT_EQ((*rule)->RuleType(), c.kind) << c.line;
    Metadata m;
    Lookups lookups;
    // Fills the metadata only when the rule asks, so a rule that compared before its lookup would
    // see an empty name and fail the rows that expect a match.
    auto helper = lookups.Helper([&] {
      m.Process = c.name;
      m.ProcessPath = c.path;
    });
    EXPECT_EQ((*rule)->Match(m, helper).first, c.want) << c.line;
    // Exactly one lookup for one Match, whether or not the rule matches.
    EXPECT_EQ(lookups.process, 1) << c.line;
    EXPECT_EQ(lookups.resolve, 0) << c.line;
  }
  // Process lookup switched off: the rule compares against an empty name.
  auto empty = Build("PROCESS-NAME-WILDCARD,*,P");
  Metadata m;
  m.Process = "";
  // The empty helper offers no lookup to call. `*` accepts the empty name, while `curl` in the
  // next line does not.
  EXPECT_TRUE((*empty)->Match(m, {}).first);
  EXPECT_FALSE((*Build("PROCESS-NAME,curl,P"))->Match(m, {}).first);
}

TEST(ParseRuleTest, AddressRulesResolveOnlyWhenAllowed) {
  struct Case {
    const char* line;
    bool source;
    bool no_resolve;
  };
  // `src` also turns resolving off without naming it, and SRC-IP-CIDR does both with no parameter
  // at all. An unknown word such as `other` is skipped and does not hide the one after it.
  const Case cases[] = {
      {"IP-CIDR,10.0.0.0/8,P", false, false},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", false, true},
      {"IP-CIDR,10.0.0.0/8,P,src", true, true},
      {"IP-CIDR,10.0.0.0/8,P,No-Resolve", false, false},  // parameters are case-sensitive
      {"IP-CIDR,10.0.0.0/8,P,other,no-resolve", false, true},
      {"SRC-IP-CIDR,10.0.0.0/8,P", true, true},
  };
  for (const Case& c : cases) {
    auto rule = Build(c.line);
    ASSERT_TRUE(rule) << c.line;
    // The cast reaches accessors of the concrete class; the next line stops the test if another
    // type was built.
    auto cidr = std::dynamic_pointer_cast<matcher::IPCIDR>(*rule);
    ASSERT_TRUE(cidr) << c.line;
    EXPECT_EQ(cidr->IsSourceIP(), c.source) << c.line;
    EXPECT_EQ(cidr->NoResolveIP(), c.no_resolve) << c.line;
    Metadata m;
    // A host with no address is the case in which an address rule may need resolving. The callback
    // just counts, so the address stays unset.
    m.Host = "a.test";
    Lookups lookups;
    (*rule)->Match(m, lookups.Helper());
    EXPECT_EQ(lookups.resolve, c.no_resolve ? 0 : 1) << c.line;
  }
  // Inside a rule set the line has no target, and the parameter still counts.
  auto p = matcher::ParseRulePayload("IP-CIDR,10.0.0.0/8,no-resolve", false);
  // Here the third field is a parameter, because the split was made without a target.
  auto rule = ParseRule(p.keyword, p.payload, p.target, p.params, nullptr);
  ASSERT_TRUE(rule);
  EXPECT_TRUE(std::dynamic_pointer_cast<matcher::IPCIDR>(*rule)->NoResolveIP());
  // The other kinds never ask for a lookup.
  for (const char* line :
       {"DOMAIN,a.test,P", "DST-PORT,80,P", "NETWORK,tcp,P", "DSCP,*,P", "IN-TYPE,http,P"}) {
    Metadata m;
    Lookups lookups;
    (*Build(line))->Match(m, lookups.Helper());
    // Neither counter ever goes down, so a zero sum proves both are zero.
    EXPECT_EQ(lookups.resolve + lookups.process, 0) << line;
  }
}

}  // namespace
}  // namespace rules
