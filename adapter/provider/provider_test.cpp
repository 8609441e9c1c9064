// Proxy providers over nginx on loopback and over local files, and the proxies parser.
#include "adapter/provider/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/provider/compatible.h"
#include "adapter/provider/parse_provider.h"
#include "common/convert/base64.h"
#include "component/http/http_testutil.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/path.h"
#include "inner/resource/clock_testutil.h"
#include "inner/resource/vehicle.h"
#include "test/kit/run.h"

namespace adapter::provider {
namespace {

using adapter::testutil::Await;
using common::structure::Value;
using namespace std::chrono_literals;

// The result is dereferenced unchecked, so callers must pass valid YAML.
Value Yaml(std::string_view text) { return *common::structure::ParseYaml(text); }

std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

// Binary mode keeps line endings as they are, so comparisons are byte for byte.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// One list item, indented and ending in a newline, so that calls can be joined directly behind
// "proxies:\n".
std::string Socks(const std::string& name, int port = 1080) {
  return "  - {name: " + name + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + "}\n";
}

// Two usable links and one with an unknown scheme; the tests expect S1 and H1 in this order and
// the third skipped without failing the rest.
const std::string kLinks = "socks5://127.0.0.1:1080#S1\nhttp://u:p@127.0.0.1:8080#H1\nbogus://x\n";

// The home directory (and with it the process-wide cache file) in a folder of this test process.
struct HomeInTemp : ::testing::Test {
  // A function-local static, so the tests of this process share one folder and files written by
  // one test are still there for the next.
  static component::http::testutil::TempDir& Home() {
    static component::http::testutil::TempDir home;
    return home;
  }
  // Read when the fixture is constructed, before SetUp redirects the home directory, so TearDown
  // can put it back.
  std::string old_home = constant::Path().HomeDir();
  void SetUp() override { constant::Path().SetHomeDir(Home().Path().string()); }
  void TearDown() override { constant::Path().SetHomeDir(old_home); }
};

struct HttpProviders : HomeInTemp {
  component::http::testutil::Nginx nginx;
  void SetUp() override {
    // The home directory must be redirected first, since downloads without a `path` are kept
    // beneath it.
    HomeInTemp::SetUp();
    // Eight entries. Without filters five survive: B1, A1, B2, drop-A3 and A2. The second A1 is a
    // duplicate, one entry has no name and one has a number for a name.
    nginx.Write("www/sub.yaml", "proxies:\n" + Socks("B1") + Socks("A1") + Socks("B2") + Socks("drop-A3") +
                                    Socks("A2") + Socks("A1", 1081) +
                                    "  - {type: socks5, server: h, port: 1}\n" +
                                    "  - {name: 5, type: socks5, server: h, port: 1}\n");
    nginx.Write("www/b64.txt", common::convert::EncodeBase64(kLinks));
    nginx.Write("www/plain.txt", kLinks);
    // The padding is a YAML comment, so the document is valid and only its size, over 4096 bytes,
    // can get it refused.
    nginx.Write("www/big.yaml", "proxies:\n" + Socks("Big") + "#" + std::string(4096, 'x') + "\n");
    // The header answers every status; a conditional request (the 304) gets other figures.
    ASSERT_TRUE(nginx.Start(R"(
map $http_if_none_match $subinfo {
  "" "upload=10; download=20; total=1000; expire=1700000000";
  default "upload=11; download=21; total=1001; expire=1700000001";
}
server {
  listen 127.0.0.1:PORT;
  root DIR/www;
  add_header subscription-userinfo $subinfo always;
  location = /fail { return 500; }
})")) << nginx.peer->Output();
  }
};

// Covers an http entry from parsing to JSON. The backtick separates two patterns: ^A takes A1 and
// A2, then ^B takes B1 and B2. drop-A3 fits neither pattern and is named by the exclude filter as
// well. The prefix is added to the names that remain.
TEST_F(HttpProviders, YamlSubscriptionFiltersOverridesAndReportsItself) {
  const std::string url = nginx.Url("/sub.yaml");
  auto p = ParseProxyProvider("sub", Yaml(R"({type: http, url: ")" + url + R"(", interval: 0,
      filter: "^A`^B", exclude-filter: "drop",
      override: {additional-prefix: "[p] ", udp: false},
      health-check: {enable: false, url: "http://t.test/", expected-status: "204"}})"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->VehicleType(), constant::VehicleType::HTTP);
  auto r = Await((*p)->Initial());
  ASSERT_TRUE(r) << r.error().Text();
  // Pattern order first, entry order within; the second A1 and the entries without a text name go.
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"[p] A1", "[p] A2", "[p] B1", "[p] B2"}));
  // Exactly one list was delivered; the version would be 0 if the load had not replaced anything.
  EXPECT_EQ((*p)->Version(), 1u);
  for (const auto& proxy : (*p)->Proxies()) EXPECT_FALSE(proxy->SupportUDP());
  // Kept under the MD5 of the URL in the proxies folder.
  EXPECT_EQ(ReadAll(constant::Path().GetPathByHash("proxies", url)), ReadAll(nginx.dir.File("www/sub.yaml")));

  // The cast also proves that an http entry produces a set provider.
  auto* set = dynamic_cast<ProxySetProvider*>(p->get());
  ASSERT_NE(set, nullptr);
  // The ordered type keeps the members as written; the plain json type would sort the keys and
  // make the order check below meaningless.
  auto j = nlohmann::ordered_json::parse(*set->MarshalJSON());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicleType", "proxies", "testUrl",
                                            "expectedStatus", "updatedAt", "subscriptionInfo"}));
  EXPECT_EQ(j["type"], "Proxy");
  EXPECT_EQ(j["vehicleType"], "HTTP");
  EXPECT_EQ(j["proxies"].size(), 4u);
  EXPECT_EQ(j["proxies"][0]["provider-name"], "sub");
  EXPECT_EQ(j["testUrl"], "http://t.test/");
  EXPECT_EQ(j["expectedStatus"], "204");
  EXPECT_NE(j["updatedAt"], "0001-01-01T00:00:00Z");
  // Comparing the dumped text checks the key spelling and order along with the numbers.
  EXPECT_EQ(j["subscriptionInfo"].dump(), R"({"Upload":10,"Download":20,"Total":1000,"Expire":1700000000})");
  set->Close();
}

// The same links are served encoded and plain, and both must give the same list, so the parser has
// to recognise the form from the content. The path is part of the provider name, which keeps the
// two runs apart.
TEST_F(HttpProviders, ShareLinkSubscriptionsPlainAndBase64) {
  for (const char* path : {"/b64.txt", "/plain.txt"}) {
    SCOPED_TRACE(path);
    auto p = ParseProxyProvider(std::string("links") + path,
                                Yaml(std::string("{type: http, url: \"") + nginx.Url(path) + "\"}"));
    ASSERT_TRUE(p) << p.error().Text();
    auto r = Await((*p)->Initial());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"S1", "H1"}));
  }
}

// A provider over its own vehicle, cache file and clock.
struct Own {
  component::http::testutil::TempDir dir;
  std::string cache_path = dir.File("cache.db");
  std::unique_ptr<component::profile::cachefile::CacheFile> cache =
      component::profile::cachefile::CacheFile::Open(cache_path);
  std::shared_ptr<inner::resource::testutil::StepClock> clock =
      std::make_shared<inner::resource::testutil::StepClock>();

  // Builds a provider with no filters and a zero interval, so in these tests loads come from
  // explicit Initial and Update calls. The private cache and clock replace the process-wide ones.
  std::shared_ptr<ProxySetProvider> Make(const std::string& name, inner::resource::VehiclePtr v,
                                         const common::structure::List& payload = {}) {
    auto parser = NewProxiesParser(name, "", "", "", "", {});
    auto p = NewProxySetProvider(name, 0s, payload, *parser, std::move(v),
                                 NewHealthCheck({}, "", 0, 0, true, {}), {cache.get(), clock});
    EXPECT_TRUE(p) << p.error().Text();
    return *p;
  }
  // The download is kept in this object's folder, where a later file vehicle can open it. The
  // default limit of 0 lets sub.yaml through.
  std::shared_ptr<inner::resource::HTTPVehicle> Http(const std::string& url, const std::string& file,
                                                     int64_t limit = 0) {
    auto v = inner::resource::NewHTTPVehicle(url, dir.File(file), "", {}, 20s, limit, cache.get());
    // Makes an oversized body an error of the load, which the size limit test relies on.
    v->SetFailOverSizeLimit(true);
    return v;
  }
};

// Follows the figures through a 200, a 304 and a 500, then through a reopened cache file.
TEST_F(HttpProviders, SubscriptionInfoFollowsEveryResponseAndSurvivesARestart) {
  // Lets the second request be conditional; without it the server would send the first set of
  // figures again and the 304 path would go untested.
  inner::resource::SetETag(true);
  Own own;
  // The cache keeps the header text itself rather than parsed numbers, so this must equal the
  // second row of the server's map exactly.
  const std::string stored11 = "upload=11; download=21; total=1001; expire=1700000001";
  {
    auto p = own.Make("subinfo", own.Http(nginx.Url("/sub.yaml"), "sub"));
    ASSERT_TRUE(Await(p->Initial()));
    EXPECT_EQ(p->GetSubscriptionInfo(), (SubscriptionInfo{10, 20, 1000, 1700000000}));
    // The 304 of the conditional request carries other figures; the list stays as it was.
    ASSERT_TRUE(Await(p->Update()));
    // A 304 delivers no new list, so the version stands still while the figures move on.
    EXPECT_EQ(p->Version(), 1u);
    EXPECT_EQ(p->GetSubscriptionInfo(), (SubscriptionInfo{11, 21, 1001, 1700000001}));
    // The cache write runs in a spawned task that Update does not wait for, so the test polls.
    ASSERT_TRUE(testkit::Eventually([&] { return own.cache->GetSubscriptionInfo("subinfo") == stored11; }));

    // A 500 with the header: the load fails, the payload stays, the figures are taken.
    auto failing = own.Make("failing", own.Http(nginx.Url("/fail"), "fail"),
                            Yaml("[{name: payload, type: socks5, server: h, port: 1}]").AsList());
    EXPECT_FALSE(Await(failing->Initial()));
    EXPECT_EQ(Names(failing->Proxies()), (std::vector<std::string>{"payload"}));
    // Payload entries do not count as a load, hence version 0 although a proxy is listed.
    EXPECT_EQ(failing->Version(), 0u);
    EXPECT_EQ(failing->GetSubscriptionInfo(), (SubscriptionInfo{10, 20, 1000, 1700000000}));
    // Waits for this provider's write as well, so that none is still pending when the cache is
    // closed below.
    ASSERT_TRUE(testkit::Eventually([&] { return !own.cache->GetSubscriptionInfo("failing").empty(); }));
  }
  // Both providers are out of scope by now, and the cache is closed before the same file is opened
  // again.
  ASSERT_TRUE(own.cache->Close());
  own.cache = component::profile::cachefile::CacheFile::Open(own.cache_path);
  // After the restart the kept file loads without a download and the stored figures come back.
  auto p = own.Make("subinfo", inner::resource::NewFileVehicle(own.dir.File("sub")));
  ASSERT_TRUE(Await(p->Initial()));
  // Five of the eight served entries survive: one is a duplicate and two have no text name.
  EXPECT_EQ(p->Proxies().size(), 5u);
  EXPECT_EQ(p->GetSubscriptionInfo(), (SubscriptionInfo{11, 21, 1001, 1700000001}));
  EXPECT_EQ(nlohmann::json::parse(*p->MarshalJSON())["vehicleType"], "File");
}

TEST_F(HttpProviders, ABodyOverTheSizeLimitNeverReplacesTheList) {
  Own own;
  auto v = own.Http(nginx.Url("/big.yaml"), "big", 1024);
  const std::string kept = "proxies:\n" + Socks("Kept");
  // Seeding the kept file makes Initial load from disk, so the oversized download is first
  // attempted by Update.
  ASSERT_TRUE(inner::resource::SafeWrite(v->Path(), testkit::Bytes(kept)));
  auto p = own.Make("big", v);
  ASSERT_TRUE(Await(p->Initial()));
  EXPECT_EQ(Names(p->Proxies()), (std::vector<std::string>{"Kept"}));
  auto r = Await(p->Update());
  ASSERT_FALSE(r);
  // The error text shows that the size caused the failure rather than some other problem with the
  // request.
  EXPECT_NE(r.error().Text().find("too large"), std::string::npos) << r.error().Text();
  EXPECT_EQ(Names(p->Proxies()), (std::vector<std::string>{"Kept"}));
  EXPECT_EQ(p->Version(), 1u);
  // The file must be intact too, or the next start would load the refused body.
  EXPECT_EQ(ReadAll(v->Path()), kept);
}

using FileProviders = HomeInTemp;

// Checks that a change on disk is picked up without any call to Update.
TEST_F(FileProviders, ReloadsWhenItsFileChanges) {
  const std::string path = Home().File("providers/local.yaml");
  ASSERT_TRUE(inner::resource::SafeWrite(path, testkit::Bytes("proxies:\n" + Socks("one"))));
  auto p = ParseProxyProvider("local", Yaml("{type: file, path: providers/local.yaml}"));
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(Await((*p)->Initial()));
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"one"}));
  EXPECT_EQ((*p)->Version(), 1u);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the wait begins.
  std::ofstream(path, std::ios::trunc) << "proxies:\n" + Socks("one") + Socks("two");
  ASSERT_TRUE(testkit::Eventually([&] { return (*p)->Count() == 2; }));
  EXPECT_EQ((*p)->Version(), 2u);
  // Content that does not parse leaves the list alone.
  std::ofstream(path, std::ios::trunc) << "proxies: []\n";
  // A reload that must not happen gives nothing to poll for, so the test allows a fixed time for a
  // wrong one to show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"one", "two"}));
  // An unchanged version also rules out a replacement by an equal list.
  EXPECT_EQ((*p)->Version(), 2u);
}

// Compares two providers with fixed lists: the inline one has an update time, the compatible one
// reports the zero time, printed as year 1.
TEST_F(FileProviders, InlineAndCompatibleProvidersReportThemselves) {
  auto p = ParseProxyProvider(
      "in", Yaml("{type: inline, dialer-proxy: d, payload: [{name: a, type: socks5, server: h, "
                 "port: 1}, {name: b, type: http, server: h, port: 2}]}"));
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(Await((*p)->Initial()));
  ASSERT_TRUE(Await((*p)->Update()));
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"a", "b"}));
  // The entry's dialer-proxy reaches the proxies made from its payload.
  EXPECT_EQ((*p)->Proxies()[1]->ProxyInfo().DialerProxy, "d");
  auto* in = dynamic_cast<InlineProvider*>(p->get());
  ASSERT_NE(in, nullptr);
  auto j = nlohmann::json::parse(*in->MarshalJSON());
  EXPECT_EQ(j["vehicleType"], "Inline");
  // An entry without an expected status reports the wildcard.
  EXPECT_EQ(j["expectedStatus"], "*");
  EXPECT_NE(j["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("subscriptionInfo"));

  auto c = NewCompatibleProvider("c", (*p)->Proxies(), NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_TRUE(c);
  auto cj = nlohmann::json::parse(*(*c)->MarshalJSON());
  EXPECT_EQ(cj["vehicleType"], "Compatible");
  EXPECT_EQ(cj["updatedAt"], "0001-01-01T00:00:00Z");
}

// Entries refused while parsing, before any Initial. The type is case-sensitive, so "File" is
// unknown. A relative path may not climb out of the home directory. The second pattern behind a
// backtick is compiled too, so "a`[" fails. Payload errors count from zero: "proxy 1" is the
// second entry, B, which lacks a server and port.
TEST_F(FileProviders, EntryErrors) {
  struct Row {
    std::string entry;
    std::string error;
  } rows[] = {
      {"{type: File, path: x.yaml}", "unsupport vehicle type: File"},
      {"{type: file, path: ../../../etc/passwd}", "path is not subpath of home directory"},
      {"{type: inline, filter: \"(\"}", "invalid filter regex: "},
      {"{type: inline, exclude-filter: \"a`[\"}", "invalid excludeFilter regex: "},
      {"{type: inline, override: {proxy-name: [{pattern: \"(\", target: x}]}}", "error parsing regexp"},
      {"{type: inline, health-check: {expected-status: \"x\"}}", ""},
      {"{type: inline}", "file doesn't have any proxy"},
      {"{type: inline, filter: A, payload: [{name: B, type: socks5, server: h, port: 1}]}",
       "doesn't match any proxy, please check your filter"},
      {"{type: inline, payload: [{name: A, type: socks5, server: h, port: 1}, {name: B, type: socks5}]}",
       "proxy 1 error: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.entry);
    auto p = ParseProxyProvider("p", Yaml(r.entry));
    ASSERT_FALSE(p);
    // Matches a part of the message, since the regex rows end in text that comes from PCRE2.
    EXPECT_NE(p.error().Text().find(r.error), std::string::npos) << p.error().Text();
  }
  // A compatible provider refuses an empty list when it is created.
  auto empty = NewCompatibleProvider("c", {}, NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "provider need one proxy at least");
}

// In the first row a is excluded despite its capitals, b has no type and only c stays. In the
// second, hk-one becomes "[hk] one", then "[HK] one", then "P [HK] one", and the repeated hk-one
// is dropped. A document without `proxies` gets its own error, whereas text that is no document is
// tried as share links.
TEST(ProxiesParserTest, FiltersOverridesAndContentForms) {
  struct Row {
    const char* what;
    std::string filter, exclude_filter, exclude_type, dialer_proxy;
    std::string override_yaml;
    std::string content;
    std::vector<std::string> names;  // empty: fails with `error`
    std::string error;
  } rows[] = {
      {"exclude types ignore case and need a type",
       "",
       "",
       "ss|socks5",
       "",
       "{}",
       "proxies:\n  - {name: a, type: SOCKS5, server: h, port: 1}\n  - {name: b, server: h, port: 1}\n"
       "  - {name: c, type: http, server: h, port: 1}\n",
       {"c"},
       ""},
      {"name rules in order, then prefix and suffix; dedup by the loaded name",
       "",
       "",
       "",
       "",
       R"({proxy-name: [{pattern: "^(\\w+)-", target: "[$1] "}, {pattern: "\\[hk\\]", target: "[HK]"}],
          additional-prefix: "P ", additional-suffix: ""})",
       "proxies:\n" + Socks("hk-one") + Socks("us-two") + Socks("hk-one"),
       {"P [HK] one", "P [us] two"},
       ""},
      {"an override without name settings keeps names",
       "",
       "",
       "",
       "",
       "{udp: true}",
       "proxies:\n" + Socks("x"),
       {"x"},
       ""},
      {"no proxies member is not tried as links",
       "",
       "",
       "",
       "",
       "{}",
       "other: 1\n",
       {},
       "file must have a `proxies` field"},
      {"share links when the content is no document", "S", "", "", "", "{}", kLinks, {"S1"}, ""},
      {"neither YAML nor links",
       "",
       "",
       "",
       "",
       "{}",
       "just: [text",
       {},
       "convert v2ray subscribe error: format invalid"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh schema for each row, so no override setting carries over to the next one.
    overrideSchema o;
    ASSERT_TRUE(common::structure::Decoder(common::structure::Option{"provider", true, {}})
                    .Decode(Yaml(r.override_yaml), &o));
    auto parser = NewProxiesParser("p", r.filter, r.exclude_filter, r.exclude_type, r.dialer_proxy, o);
    ASSERT_TRUE(parser) << parser.error().Text();
    // Calls the parser on raw bytes, just as the set provider's fetcher does.
    auto got = (**parser)(testkit::Bytes(r.content));
    if (r.names.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find(r.error), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // Compares the order as well as the names.
    EXPECT_EQ(Names(*got), r.names);
  }
}

// Each option is set at competing levels: udp is true in the entry and false in the override, and
// dialer-proxy comes from both provider and override. The override wins both times.
TEST(ProxiesParserTest, OverrideOptionsWinOverEntryAndProvider) {
  overrideSchema o;
  ASSERT_TRUE(common::structure::Decoder(common::structure::Option{"provider", true, {}})
                  .Decode(Yaml("{udp: false, dialer-proxy: from-override, routing-mark: 7}"), &o));
  auto parser = NewProxiesParser("p", "", "", "", "from-provider", o);
  auto got =
      (**parser)(testkit::Bytes("proxies:\n  - {name: a, type: socks5, server: h, port: 1, udp: true}\n"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE((*got)[0]->SupportUDP());
  EXPECT_EQ((*got)[0]->ProxyInfo().DialerProxy, "from-override");
  EXPECT_EQ((*got)[0]->ProxyInfo().RoutingMark, 7);
  // The provider name is stamped on each proxy independently of the override.
  EXPECT_EQ((*got)[0]->ProxyInfo().ProviderName, "p");
}

// Keys ignore case, and missing, malformed or unknown fields do not stop the rest: "upload=abc;
// download=2" gives 0 and 2. Values may be written as floats, so 1.5e3 is 1500, and 1e300 is
// clamped to INT64_MAX rather than overflowing.
TEST(SubscriptionInfoTest, HeaderForms) {
  struct Row {
    std::string text;
    SubscriptionInfo want;
  } rows[] = {
      {"upload=10; download=20; total=1000; expire=1700000000", {10, 20, 1000, 1700000000}},
      {"UPLOAD=1;Total=1.5e3;junk;other=5", {1, 0, 1500, 0}},
      {"upload=abc; download=2", {0, 2, 0, 0}},
      {"total=1e300", {0, 0, INT64_MAX, 0}},
      {"", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(NewSubscriptionInfo(r.text), r.want) << r.text;
}

}  // namespace
}  // namespace adapter::provider
