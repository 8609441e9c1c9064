// The geo and ASN rules over files the geodata service downloads from nginx on loopback, deciding real
// connections in the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "component/geodata/loader/geodat_testutil.h"
#include "component/http/http_testutil.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/mmdb_testutil.h"
#include "inner/geodata/geodata.h"
#include "rules/matcher/geoip.h"
#include "rules/matcher/geosite.h"
#include "rules/matcher/ipasn.h"
#include "rules/matcher/payload.h"
#include "rules/parser.h"
#include "rules/rules_testutil.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace rules {
namespace {

namespace geodata = inner::geodata;
namespace gt = component::geodata::loader::testutil;
using component::geodata::loader::Domain;
using component::mmdb::testutil::Value;
using component::mmdb::testutil::Writer;
using constant::Metadata;
using testutil::EchoServer;
using testutil::Line;
using testutil::RoundTrip;
using testutil::TrackerLog;

// The text must be a valid address literal, because the parse result is dereferenced without a
// check.
common::IP Addr(std::string_view text) { return *common::IP::Parse(text); }

TEST(GeoRuleTest, LanNeedsNoDataAndCoversLocalAddresses) {
  auto rule = matcher::NewGEOIP("LAN", "DIRECT", false, true);
  ASSERT_TRUE(rule) << rule.error().Text();
  EXPECT_EQ((*rule)->Payload(), "lan");
  EXPECT_EQ((*rule)->GetRecodeSize(), 0);
  matcher::DNSFallbackFilter fallback(*rule);
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.1", true}, {"10.0.0.1", true}, {"127.0.0.1", true}, {"0.0.0.0", true},
      {"::", true},          {"fe80::1", true},  {"224.0.0.1", true}, {"8.8.8.8", false},
  };
  for (const auto& [text, lan] : cases) {
    Metadata m;
    m.DstIP = Addr(text);
    EXPECT_EQ((*rule)->Match(m, {}).first, lan) << text;
    EXPECT_EQ((*rule)->MatchIp(Addr(text)), lan) << text;
    EXPECT_EQ(fallback.MatchIp(Addr(text)), !lan) << text;
  }
  // Metadata without a destination address is a plain miss, not an error.
  Metadata none;
  EXPECT_FALSE((*rule)->Match(none, {}).first);
}

TEST(GeoRuleTest, SiteExpressionsAreRejectedBeforeAnyFileIsRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "country code could not be empty"},
      {"!", "country code could not be empty"},
      {"@ads", "empty listname in rule: @ads"},
      {" @Ads", "empty listname in rule:  @ads"},
  };
  // The leading "!" is taken off before the check for emptiness, so "!" fails just like an empty
  // expression. In the last case the blank counts as an empty list name, yet the error quotes the
  // whole expression, lower-cased and with its blank.
  for (const auto& [expr, want] : cases) {
    auto m = geodata::LoadGeoSiteMatcher(expr);
    ASSERT_FALSE(m) << expr;
    EXPECT_EQ(m.error().Text(), want) << expr;
  }
  EXPECT_EQ(geodata::LoadGeoIPMatcher("").error().Text(), "country code could not be empty");
}

// Declared ahead because the tests use these lists before their definitions further down.
std::string GeoIPList();
std::string GeoSiteList();

TEST(GeoDataTest, KeptMatchersAreSharedNegatedAndRebuiltAfterClear) {
  gt::TempHome home;
  home.Write("GeoIP.dat", GeoIPList());
  home.Write("GeoSite.dat", GeoSiteList());
  // The caches belong to the process, so they are emptied first; otherwise a matcher kept from an
  // earlier load could answer instead of the files just written.
  geodata::ClearGeoIPCache();
  geodata::ClearGeoSiteCache();

  // Concurrent first requests share one build.
  std::vector<std::shared_ptr<const component::geodata::router::IPMatcher>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed. Odd and even threads spell the code differently, which shows that upper and lower case
  // share one cache entry.
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      // A failed load leaves the slot null, which the check after the joins reports on the main
      // thread.
      if (auto m = geodata::LoadGeoIPMatcher(i % 2 ? "CN" : "cn")) got[i] = *m;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : got) {
    ASSERT_TRUE(m);
    // This compares pointers, so equal contents built twice would fail.
    EXPECT_EQ(m, got[0]);
  }
  auto not_cn = geodata::LoadGeoIPMatcher("!cn");
  ASSERT_TRUE(not_cn);
  EXPECT_TRUE(got[0]->Match(Addr("127.0.0.1")));
  EXPECT_FALSE((*not_cn)->Match(Addr("127.0.0.1")));
  // Negation turns the answer round but leaves the records alone, so both report the same count.
  EXPECT_EQ((*not_cn)->Count(), got[0]->Count());
  EXPECT_FALSE(geodata::LoadGeoIPMatcher("!"));  // the empty code is not in the list

  // The kept matcher answers until the cache is cleared; then the file is read again.
  home.Write("GeoIP.dat", gt::EncodeGeoIPList({{"CN", {gt::V4(1, 0, 0, 0, 8)}, false}}));
  EXPECT_TRUE((*geodata::LoadGeoIPMatcher("cn"))->Match(Addr("127.0.0.1")));
  geodata::ClearGeoIPCache();
  EXPECT_FALSE((*geodata::LoadGeoIPMatcher("cn"))->Match(Addr("127.0.0.1")));
  EXPECT_TRUE((*geodata::LoadGeoIPMatcher("cn"))->Match(Addr("1.2.3.4")));

  // Attributes select records carrying all of them (compared without regard to case).
  const struct {
    const char* expr;
    std::vector<std::pair<const char*, bool>> domains;
  } sites[] = {
      {"ads-list@ads@CN", {{"both.test", true}, {"ads.test", false}}},
      {"ads-list@ads", {{"both.test", true}, {"ads.test", true}, {"www.ads.test", true}}},
      {"ads-list@", {{"ads.test", true}}},
      {"!ads-list@ads@cn", {{"both.test", false}, {"ads.test", true}}},
      {"ads-list@nothing", {{"both.test", false}, {"ads.test", false}}},
  };
  // In ads-list, ads.test carries only ads while both.test carries Ads and cn, so "@ads@CN" leaves
  // just both.test. An empty attribute, as in "ads-list@", selects as if none were given. The "!"
  // applies after the selection, which is why ads.test matches "!ads-list@ads@cn". An attribute
  // that no record carries still builds a matcher, one that matches nothing.
  for (const auto& c : sites) {
    auto m = geodata::LoadGeoSiteMatcher(c.expr);
    ASSERT_TRUE(m) << c.expr << ": " << m.error().Text();
    for (const auto& [domain, want] : c.domains)
      EXPECT_EQ((*m)->ApplyDomain(domain), want) << c.expr << " " << domain;
  }
  EXPECT_FALSE(geodata::LoadGeoSiteMatcher("some-!cn"));  // a plain list name, not in the file
  // Built directly, without going through NewGEOSITE, the rule still reports the one record of CN.
  // Metadata without a host is a miss.
  auto geosite = std::make_shared<matcher::GEOSITE>("cn", "B");
  Metadata empty;
  EXPECT_FALSE(geosite->Match(empty, {}).first);
  EXPECT_EQ(geosite->GetRecodeSize(), 1);
}

TEST(GeoDataTest, AddressRecordsOfAWrongShapeFailTheBuild) {
  using component::geodata::loader::CIDR;
  // An address must be 4 or 16 bytes long, and its prefix may not exceed 32 or 128 bits, so 33 and
  // 129 fail by one. The explicit length 4 is needed because a string built from the literal alone
  // would end at its first zero byte.
  const struct {
    std::vector<CIDR> records;
    const char* prefix;  // of the error; empty: built
  } cases[] = {
      {{{std::string("\x0a\0\0\0", 4), 8}, {std::string(16, '\0'), 128}}, ""},
      {{{"abc", 8}}, "error when loading GeoIP: invalid IP: abc"},
      {{{std::string("\x0a\0\0\0", 4), 33}}, "error when loading GeoIP: "},
      {{{std::string(16, '\0'), 129}}, "error when loading GeoIP: "},
  };
  for (const auto& c : cases) {
    auto m = component::geodata::router::NewGeoIPMatcher(c.records);
    // An empty prefix marks the case that must build; it mixes both address lengths, and each
    // record counts.
    if (*c.prefix == '\0') {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ((*m)->Count(), static_cast<int>(c.records.size()));
      EXPECT_TRUE((*m)->Match(Addr("10.9.9.9")));
    } else {
      ASSERT_FALSE(m) << c.prefix;
      // Searching backwards from position 0 can only find the prefix at the very start, so this is
      // a starts-with test.
      EXPECT_EQ(m.error().Text().rfind(c.prefix, 0), 0u) << m.error().Text();
    }
  }
}

std::string GeoIPList() {
  return gt::EncodeGeoIPList(
      {{"CN", {gt::V4(127, 0, 0, 0, 8)}, false}, {"JP", {gt::V4(10, 0, 0, 0, 8)}, false}});
}

std::string GeoSiteList() {
  Domain cn{Domain::Type::Domain, "example.cn", {}};
  Domain ads{Domain::Type::Domain, "ads.test", {{"ads", {}}}};
  Domain both{Domain::Type::Full, "both.test", {{"Ads", {}}, {"cn", {}}}};
  return gt::EncodeGeoSiteList({{"CN", {cn}}, {"ads-list", {ads, both}}});
}

// This puts the same network in the same country as the CN entry of GeoIPList, so the two modes
// can be compared on 127.0.0.1.
std::string CountryDB() {
  Writer w("GeoLite2-Country");
  w.Insert({127, 0, 0, 0}, 8, Value::Map({{"country", Value::Map({{"iso_code", Value::Str("CN")}})}}));
  return w.Bytes();
}

// The number and the organisation end up together in the metadata as "13335 Example Net".
std::string ASNDB() {
  Writer w(component::mmdb::kGeoLite2ASNType);
  w.Insert({127, 0, 0, 0}, 8,
           Value::Map({{"autonomous_system_number", Value::U32(13335)},
                       {"autonomous_system_organization", Value::Str("Example Net")}}));
  return w.Bytes();
}

// Files in the home directory apart from the ones named: no temporary file may stay behind.
std::vector<std::string> HomeFiles(const std::string& home) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home)) names.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before they are compared with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// The validation state of the service lives for the whole process, so the download paths are walked
// in one sequence.
TEST(GeoRuleTest, DownloadedFilesAreValidatedAndDecideRealConnections) {
  gt::TempHome home;
  component::http::testutil::Nginx nginx;
  nginx.Write("www/GeoIP.dat", GeoIPList());
  nginx.Write("www/GeoSite.dat", GeoSiteList());
  nginx.Write("www/Country.mmdb", CountryDB());
  nginx.Write("www/ASN.mmdb", ASNDB());
  nginx.Write("www/garbage", "<html>not a list</html>");
  ASSERT_TRUE(nginx.Start(R"(
server {
  listen 127.0.0.1:PORT;
  root DIR/www;
})")) << nginx.peer->Output();

  // Not 2xx: an error naming the status, nothing stored.
  geodata::SetGeoSiteUrl(nginx.Url("/missing"));
  auto missing = geodata::InitGeoSite();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "can't download GeoSite.dat: bad HTTP status 404 Not Found");
  // The service counts as enabled even though the download failed.
  EXPECT_TRUE(geodata::GeoSiteEnable());
  // 2xx but not a list: refused before it reaches the target.
  geodata::SetGeoSiteUrl(nginx.Url("/garbage"));
  // Creating the rule starts the download by itself. The server answers this path with success, so
  // it is the content that gets refused.
  auto bad = matcher::NewGEOSITE("cn", "B");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("can't download GeoSite.dat: ", 0), 0u) << bad.error().Text();
  EXPECT_TRUE(HomeFiles(home.path()).empty());

  // A damaged list stays in place while its replacement fails, and is replaced once one validates.
  geodata::SetGeodataMode(true);
  home.Write("GeoIP.dat", "damaged");
  geodata::SetGeoIpUrl(nginx.Url("/garbage"));
  auto damaged = matcher::NewGEOIP("cn", "A", false, false);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Text().rfind("can't download GeoIP.dat: ", 0), 0u) << damaged.error().Text();
  // The damaged file is still there and nothing was left beside it, so a failed replacement
  // neither deletes nor overwrites the old one.
  EXPECT_EQ(HomeFiles(home.path()), std::vector<std::string>{"GeoIP.dat"});
  // The working addresses have to be set before the rules below are parsed, because parsing is
  // what downloads the files.
  geodata::SetGeoIpUrl(nginx.Url("/GeoIP.dat"));
  geodata::SetGeoSiteUrl(nginx.Url("/GeoSite.dat"));
  geodata::SetASNUrl(nginx.Url("/missing"));
  auto asn_missing = matcher::NewIPASN("13335", "C", false, false);
  ASSERT_FALSE(asn_missing);
  EXPECT_EQ(asn_missing.error().Text(), "can't download ASN.mmdb: bad HTTP status 404 Not Found");
  geodata::SetASNUrl(nginx.Url("/ASN.mmdb"));

  // The rules download what is missing, then decide connections to 127.0.0.1 (cn, AS 13335).
  EchoServer echo;
  auto* dispatcher = testutil::NewDispatcher({"DIRECT", "GLOBAL", "A", "B", "C", "X"});
  constant::RuleList top;
  for (const char* line :
       {"AND,((DOMAIN,geoip.test),(GEOIP,CN)),A", "GEOSITE,cn,B", "AND,((DOMAIN,asn.test),(IP-ASN,13335)),C",
        "GEOIP,jp,X", "GEOSITE,ads-list@ads@cn,X", "MATCH,DIRECT"}) {
    top.push_back(Line(line));
  }
  // Parsing has fetched the two missing files and replaced the damaged GeoIP.dat, before any
  // connection is made.
  ASSERT_EQ(HomeFiles(home.path()), (std::vector<std::string>{"ASN.mmdb", "GeoIP.dat", "GeoSite.dat"}));
  tunnel::testutil::RunTask(dispatcher->UpdateRules(top, std::make_shared<constant::SubRuleTable>(), {}));

  std::mutex mu;
  std::string sniff;
  auto trackers = std::make_unique<TrackerLog>();
  const common::AddrPort dst(common::IP::V4(127, 0, 0, 1), echo.Port());
  tunnel::testutil::TestListener listener(*dispatcher, [&](const common::net::Conn& c) {
    auto m = tunnel::testutil::FixedDestination(c, dst);
    std::lock_guard l(mu);
    m->SniffHost = sniff;
    return m;
  });
  // both.test reaches X because it carries both attributes. ads.test lacks cn and ends at DIRECT,
  // which also shows that GEOIP,jp did not take it, since that rule leads to X as well.
  const std::pair<const char*, const char*> cases[] = {
      {"geoip.test", "A"}, {"www.example.cn", "B"}, {"asn.test", "C"},
      {"both.test", "X"},  {"ads.test", "DIRECT"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    {
      std::lock_guard l(mu);
      sniff = cases[i].first;
    }
    EXPECT_EQ(RoundTrip(listener.Port(), "ping"), "ping") << cases[i].first;
    auto t = trackers->Wait(i);
    ASSERT_TRUE(t) << cases[i].first;
    EXPECT_EQ(t->Info().ToJSON()["chains"], nlohmann::ordered_json::array({cases[i].second}))
        << cases[i].first;
  }
  // The connections are done; from here on the rules are called directly.
  trackers.reset();

  // Geodata mode: a match appends the country, the fallback view answers the opposite outside LAN.
  auto cn = matcher::NewGEOIP("cn", "A", false, true);
  ASSERT_TRUE(cn);
  // The size is the one network listed for CN; LAN and the database mode report 0.
  EXPECT_EQ((*cn)->GetRecodeSize(), 1);
  Metadata m;
  m.DstIP = Addr("127.0.0.1");
  EXPECT_TRUE((*cn)->Match(m, {}).first);
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"cn"});
  matcher::DNSFallbackFilter fallback(*cn);
  EXPECT_FALSE(fallback.MatchIp(Addr("127.0.0.1")));
  EXPECT_FALSE(fallback.MatchIp(Addr("192.168.1.1")));
  EXPECT_TRUE(fallback.MatchIp(Addr("1.1.1.1")));
  auto not_cn = geodata::LoadGeoIPMatcher("!cn");
  ASSERT_TRUE(not_cn);
  EXPECT_FALSE((*not_cn)->Match(Addr("127.0.0.1")));
  EXPECT_TRUE((*not_cn)->Match(Addr("10.1.1.1")));

  // Database mode: the country database is downloaded; one lookup per direction, kept in Metadata.
  geodata::SetGeodataMode(false);
  geodata::SetMmdbUrl(nginx.Url("/Country.mmdb"));
  auto db_cn = matcher::NewGEOIP("cn", "A", false, true);
  ASSERT_TRUE(db_cn) << db_cn.error().Text();
  auto db_jp = matcher::NewGEOIP("jp", "A", false, true);
  ASSERT_TRUE(db_jp);
  EXPECT_EQ((*db_cn)->GetRecodeSize(), 0);
  Metadata d;
  d.DstIP = Addr("127.0.0.1");
  // The jp rule misses but has done the lookup and stored "cn", which the cn rule then finds in
  // the same Metadata.
  EXPECT_FALSE((*db_jp)->Match(d, {}).first);
  EXPECT_EQ(d.DstGeoIP, std::vector<std::string>{"cn"});
  EXPECT_TRUE((*db_cn)->Match(d, {}).first);
  Metadata far;
  far.DstIP = Addr("8.8.8.8");
  EXPECT_FALSE((*db_cn)->Match(far, {}).first);
  // An address the database doesn't know is stored as an empty list. That differs from an unset
  // value, which means no lookup has succeeded yet.
  EXPECT_EQ(far.DstGeoIP, std::vector<std::string>{});

  // A database that can't be opened while running answers empty; the next lookup opens it again.
  auto asn = matcher::NewIPASN("13335", "C", false, true);
  ASSERT_TRUE(asn);
  const std::string country_path = constant::Path().MMDB();
  const std::string asn_path = constant::Path().ASN();
  home.Write(std::filesystem::path(country_path).filename(), "broken");
  home.Write("ASN.mmdb", "broken");
  // Without the reloads the databases already open could go on answering from their old contents.
  component::mmdb::ReloadIP();
  component::mmdb::ReloadASN();
  Metadata broken;
  broken.DstIP = Addr("127.0.0.1");
  EXPECT_FALSE((*db_cn)->Match(broken, {}).first);
  // The failed lookup leaves the value unset, so the same Metadata can be looked up again once the
  // file is repaired.
  EXPECT_FALSE(broken.DstGeoIP.has_value());
  EXPECT_FALSE((*asn)->Match(broken, {}).first);
  // The number and the organisation are both empty, leaving only the blank that joins them. This
  // doesn't count as a result, since the later match replaces it.
  EXPECT_EQ(broken.DstIPASN, " ");
  home.Write(std::filesystem::path(country_path).filename(), CountryDB());
  home.Write("ASN.mmdb", ASNDB());
  // No reload is needed after the repair: the failed open kept nothing, so this lookup opens the
  // new file.
  EXPECT_TRUE((*db_cn)->Match(broken, {}).first);
  EXPECT_TRUE((*asn)->Match(broken, {}).first);
  EXPECT_EQ(broken.DstIPASN, "13335 Example Net");
}

}  // namespace
}  // namespace rules
