// The geo updater against nginx on loopback, with databases and lists the test kit writes.
#include "hub/updater/geo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "component/geodata/loader/geodat_testutil.h"
#include "component/http/http_testutil.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/mmdb_testutil.h"
#include "hub/route/route.h"
#include "hub/updater/updater_testutil.h"
#include "inner/geodata/geodata.h"
#include "test/kit/run.h"

namespace hub::updater {
namespace {

namespace geodata = inner::geodata;
namespace gt = component::geodata::loader::testutil;
using component::geodata::loader::Domain;
using component::mmdb::testutil::Value;
using component::mmdb::testutil::Writer;
using testutil::Listing;
using testutil::Slurp;

std::string SiteList(const std::string& cn_domain) {
  return gt::EncodeGeoSiteList({{"CN", {Domain{Domain::Type::Domain, cn_domain, {}}}}});
}

std::string CountryDB(const std::string& code) {
  Writer w("GeoLite2-Country");
  w.Insert({127, 0, 0, 0}, 8, Value::Map({{"country", Value::Map({{"iso_code", Value::Str(code)}})}}));
  return w.Bytes();
}

std::string ASNDB(uint32_t asn) {
  Writer w(component::mmdb::kGeoLite2ASNType);
  w.Insert({127, 0, 0, 0}, 8,
           Value::Map({{"autonomous_system_number", Value::U32(asn)},
                       {"autonomous_system_organization", Value::Str("Example Net")}}));
  return w.Bytes();
}

std::string Country() {
  auto reader = component::mmdb::IPInstance();
  if (!reader) return "<" + reader.error().Text() + ">";
  const uint8_t ip[4] = {127, 0, 0, 1};
  auto codes = (*reader)->LookupCode(ip);
  return codes.empty() ? "" : codes[0];
}

std::string Error(const common::Result<void>& r) { return r ? "" : r.error().Text(); }

timespec MTime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

void SetOldMTime(const std::string& path) {
  timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// nginx's entity tag is the file's time and size: every version served gets a time of its own.
void Serve(component::http::testutil::Nginx& nginx, const std::string& name, const std::string& bytes) {
  static time_t next = 1500000000;
  nginx.Write("www/" + name, bytes);
  timespec times[2] = {{next, 0}, {next, 0}};
  ++next;
  ::utimensat(AT_FDCWD, nginx.dir.File("www/" + name).c_str(), times, 0);
}

// The home directory's files, the cache file left out.
std::vector<std::string> HomeFiles(const std::string& home) {
  std::vector<std::string> names;
  for (auto& n : Listing(home))
    if (n.rfind("cache.db", 0) != 0) names.push_back(n);
  return names;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// The engine's use of the databases is recorded for the whole process, so the paths are walked in
// one sequence: the GeoSite list alone first, then the country and ASN databases too.
TEST(GeoUpdater, RefreshesWhatTheEngineUsesAndNeverBreaksTheOldFile) {
  if (geodata::GeoIpEnable() || geodata::ASNEnable()) GTEST_SKIP() << "geo data already used in this process";
  testutil::DirectDownloads direct;
  gt::TempHome home;
  component::http::testutil::Nginx nginx;
  Serve(nginx, "GeoSite.dat", SiteList("new.cn"));
  Serve(nginx, "Country.mmdb", CountryDB("JP"));
  Serve(nginx, "ASN.mmdb", ASNDB(64500));
  nginx.Write("www/nocn.dat", gt::EncodeGeoIPList({{"JP", {gt::V4(10, 0, 0, 0, 8)}, false}}));
  nginx.Write("www/garbage", "<html>not a database</html>");
  nginx.Write("www/empty", "");
  ASSERT_TRUE(nginx.Start(R"(
server { listen 127.0.0.1:PORT; root DIR/www; access_log DIR/access.log; })"))
      << nginx.peer->Output();
  geodata::SetGeodataMode(false);
  geodata::SetGeoSiteUrl(nginx.Url("/GeoSite.dat"));
  geodata::SetMmdbUrl(nginx.Url("/Country.mmdb"));
  geodata::SetASNUrl(nginx.Url("/ASN.mmdb"));
  geodata::SetGeoIpUrl(nginx.Url("/nocn.dat"));
  const std::string site = home.Write("GeoSite.dat", SiteList("old.cn"));
  ASSERT_TRUE(geodata::InitGeoSite());

  // Only the GeoSite list is in use: it alone is fetched.
  EXPECT_EQ(Error(testkit::RunTask(UpdateGeoDatabases())), "");
  EXPECT_EQ(Slurp(site), SiteList("new.cn"));
  EXPECT_EQ(HomeFiles(home.path()), (std::vector<std::string>{"GeoSite.dat"}));

  // Unchanged on the server: answered 304 to the stored tag, the file keeps its bytes and time.
  SetOldMTime(site);
  const timespec before = MTime(site);
  EXPECT_EQ(Error(testkit::RunTask(UpdateGeoDatabases())), "");
  EXPECT_EQ(Slurp(site), SiteList("new.cn"));
  EXPECT_EQ(MTime(site).tv_sec, before.tv_sec);
  // nginx logs a request once its answer is out: the line may come a moment later.
  EXPECT_TRUE(testkit::Eventually(
      [&] { return Count(Slurp(nginx.dir.File("access.log")), "\"GET /GeoSite.dat HTTP/1.1\" 304") == 1; },
      std::chrono::seconds(10)))
      << Slurp(nginx.dir.File("access.log"));

  // With the geodata mode off, GeoIP rules use the country database.
  const std::string country = home.Write("Country.mmdb", CountryDB("CN"));
  const std::string asn = home.Write("ASN.mmdb", ASNDB(13335));
  ASSERT_TRUE(geodata::InitGeoIP());
  ASSERT_TRUE(geodata::InitASN());
  EXPECT_EQ(Country(), "cn");
  EXPECT_EQ(Error(testkit::RunTask(UpdateGeoDatabases())), "");
  EXPECT_EQ(Country(), "jp");
  EXPECT_EQ(Slurp(asn), ASNDB(64500));
  EXPECT_EQ(HomeFiles(home.path()), (std::vector<std::string>{"ASN.mmdb", "Country.mmdb", "GeoSite.dat"}));

  // Refused downloads leave the old database answering and no file behind.
  const struct {
    void (*set_url)(std::string);
    std::string path;
    common::net::Task<common::Result<void>> (*update)();
    std::string error;  // its beginning
  } refused[] = {
      {geodata::SetMmdbUrl, "/garbage", UpdateMMDB, "invalid MMDB database file: not a MaxMind database"},
      {geodata::SetASNUrl, "/garbage", UpdateASN, "invalid ASN database file: "},
      {geodata::SetMmdbUrl, "/empty", UpdateMMDB, "can't download MMDB database file: no data"},
      {geodata::SetGeoIpUrl, "/nocn.dat", UpdateGeoIp, "invalid GeoIP database file: "},
      {geodata::SetGeoSiteUrl, "/garbage", UpdateGeoSite, "invalid GeoSite database file: "},
      {geodata::SetGeoSiteUrl, "/missing", UpdateGeoSite,
       "can't download GeoSite database file: 404 Not Found"},
  };
  for (const auto& c : refused) {
    c.set_url(nginx.Url(c.path));
    auto err = Error(testkit::RunTask(c.update()));
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.path << ": " << err;
  }
  EXPECT_EQ(Country(), "jp");
  EXPECT_EQ(Slurp(country), CountryDB("JP"));
  EXPECT_EQ(Slurp(asn), ASNDB(64500));
  EXPECT_EQ(Slurp(site), SiteList("new.cn"));
  EXPECT_EQ(HomeFiles(home.path()), (std::vector<std::string>{"ASN.mmdb", "Country.mmdb", "GeoSite.dat"}));

  // A folder that takes no new file: the save fails and the old database still opens.
  geodata::SetMmdbUrl(nginx.Url("/Country.mmdb"));
  Serve(nginx, "Country.mmdb", CountryDB("KR"));
  if (testutil::Immutable frozen(home.path()); frozen.Ok()) {
    auto err = Error(testkit::RunTask(UpdateMMDB()));
    EXPECT_EQ(err.rfind("can't save MMDB database file: open ", 0), 0u) << err;
    EXPECT_EQ(Country(), "jp");
  } else {
    std::fprintf(stderr, "the file system cannot make the folder immutable: that case is left out\n");
  }
  EXPECT_EQ(Error(testkit::RunTask(UpdateMMDB())), "");
  EXPECT_EQ(Country(), "kr");

  // Two runs at once: one does the work, the other is refused at once.
  Serve(nginx, "Country.mmdb", CountryDB("DE"));
  geodata::SetGeoSiteUrl(nginx.Url("/GeoSite.dat"));
  geodata::SetASNUrl(nginx.Url("/ASN.mmdb"));
  boost::asio::io_context io;
  auto first = boost::asio::co_spawn(io, UpdateGeoDatabases(), boost::asio::use_future);
  auto second = boost::asio::co_spawn(io, UpdateGeoDatabases(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(Error(first.get()), "");
  EXPECT_EQ(Error(second.get()), kErrGeoUpdating);
  EXPECT_EQ(Country(), "de");

  // With the geodata mode on, GeoIP rules use the GeoIP list instead of the country database.
  const std::string list =
      home.Write("GeoIP.dat", gt::EncodeGeoIPList({{"CN", {gt::V4(127, 0, 0, 0, 8)}, false}}));
  const std::string next_list = gt::EncodeGeoIPList({{"CN", {gt::V4(1, 0, 0, 0, 8)}, false}});
  Serve(nginx, "GeoIP.dat", next_list);
  Serve(nginx, "Country.mmdb", CountryDB("FR"));
  geodata::SetGeoIpUrl(nginx.Url("/GeoIP.dat"));
  geodata::SetGeodataMode(true);
  auto kept = geodata::LoadGeoIPMatcher("cn");
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_TRUE((*kept)->Match(*common::IP::Parse("127.0.0.1")));
  EXPECT_EQ(Error(testkit::RunTask(UpdateGeoDatabases())), "");
  EXPECT_EQ(Slurp(list), next_list);
  auto cn = geodata::LoadGeoIPMatcher("cn");
  ASSERT_TRUE(cn) << cn.error().Text();
  // The kept matchers were forgotten: the new list decides.
  EXPECT_TRUE((*cn)->Match(*common::IP::Parse("1.2.3.4")));
  EXPECT_FALSE((*cn)->Match(*common::IP::Parse("127.0.0.1")));
  EXPECT_EQ(Country(), "de");
  geodata::SetGeodataMode(false);

  // The REST routes: 204, or 500 with the error.
  auto router = route::NewRouter(false, "", "", {});
  auto call = [&router](const char* path) {
    component::http::Request req;
    req.method = "POST";
    req.url = path;
    return testkit::RunTask(router(req));
  };
  EXPECT_EQ(call("/configs/geo").status, 204);
  EXPECT_EQ(call("/upgrade/geo").status, 204);
  geodata::SetGeoSiteUrl(nginx.Url("/missing"));
  auto failed = call("/upgrade/geo");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"message\":\"can't download GeoSite database file: 404 Not Found\"}\n");
}

}  // namespace
}  // namespace hub::updater
