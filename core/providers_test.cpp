// The provider and geo-data actions in this process, over a link to a Unix socket the test listens on.
#include "core/providers.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "component/geodata/loader/geodat_testutil.h"
#include "component/http/http_testutil.h"
#include "config/config.h"
#include "constant/path.h"
#include "core/link.h"
#include "core/state.h"
#include "inner/geodata/geodata.h"
#include "test/kit/peer.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"
#include "tunnel/tunnel.h"

namespace core {
namespace {

// The control program's end of the link, joined to this process's Link.
class InProcessLink {
 public:
  // The order matters: the socket must be listening before the Link connects, and the handlers
  // must be registered before Serve starts reading actions.
  explicit InProcessLink(const std::filesystem::path& dir) {
    const std::string path = (dir / "ctl.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(listener_, 1);
    RegisterActions();
    Link& link = Link::Get();
    // Runs the connect on the link's executor and blocks the test thread until it ends. It can
    // complete before accept is called, because the kernel queues the connection in the listen
    // backlog.
    auto connected =
        boost::asio::co_spawn(link.Executor(), link.Connect(path), boost::asio::use_future).get();
    EXPECT_TRUE(connected) << connected.error().Text();
    conn_ = ::accept(listener_, nullptr, nullptr);
    // Serve runs on the link's executor in the background while Ask writes and reads from the test
    // thread.
    boost::asio::co_spawn(link.Executor(), link.Serve(), boost::asio::detached);
  }
  ~InProcessLink() {
    ::close(conn_);
    ::close(listener_);
  }

  // The data of the reply to the action; null when none comes within `ms`. Pushes are skipped.
  nlohmann::json Ask(const std::string& method, const nlohmann::json& data = nullptr, int ms = 5000) {
    // Each action gets a new id, so a late reply to an earlier Ask that timed out cannot be taken
    // for the answer to this one.
    nlohmann::json action{{"id", std::to_string(++id_)}, {"method", method}};
    // With null data the member is left out of the action altogether, as for getExternalProviders.
    if (!data.is_null()) action["data"] = data;
    // One action per line. dump() without indentation escapes line breaks inside strings, so the
    // newline added here is the only one.
    const std::string out = action.dump() + "\n";
    EXPECT_EQ(::write(conn_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    while (true) {
      // A read can bring part of a line or several lines at once, so bytes are collected in buf_
      // and whatever follows the first newline is kept for the next round or the next Ask.
      auto nl = buf_.find('\n');
      if (nl == std::string::npos) {
        pollfd p{conn_, POLLIN, 0};
        // The limit applies to each wait and not to the whole call: any bytes that arrive start a
        // new wait of `ms`.
        if (::poll(&p, 1, ms) != 1) return nullptr;
        char b[65536];
        ssize_t n = ::read(conn_, b, sizeof b);
        // End of stream and read errors look like a timeout to the caller, which gets null.
        if (n <= 0) return nullptr;
        buf_.append(b, static_cast<size_t>(n));
        continue;
      }
      auto reply = nlohmann::json::parse(buf_.substr(0, nl));
      buf_.erase(0, nl + 1);
      // A line without an id reads as null here, which never equals the text of id_, so the loop
      // goes on to the next line.
      if (reply["id"] == std::to_string(id_)) return reply["data"];
    }
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
  int id_ = 0;
  std::string buf_;
};

// A file that cannot be opened reads as "", so comparing with non-empty text also checks that the
// file exists.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A proxy provider and a rule provider named "both", a file proxy provider, a file rule provider and
// inline providers of both kinds, in the dispatcher's tables and loaded.
class ProviderActions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the config is parsed, because the relative provider paths below are resolved
    // against the home directory.
    constant::Path().SetHomeDir(home_.Path().string());
    home_.Write("both-proxies.yaml", "proxies:\n  - {name: b1, type: socks5, server: 127.0.0.1, port: 1}\n");
    home_.Write("pp.yaml",
                "proxies:\n  - {name: x1, type: socks5, server: 127.0.0.1, port: 1}\n"
                "  - {name: x2, type: socks5, server: 127.0.0.1, port: 2}\n");
    home_.Write("both-rules.yaml", "payload:\n  - both.test\n");
    home_.Write("rs.yaml", "payload:\n  - a.test\n  - b.test\n");
    // "both" is defined in each section to create the name clash, and "inl" and "rinl" have no
    // file behind them.
    auto cfg = config::Parse(R"(
proxy-providers:
  both: {type: file, path: ./both-proxies.yaml}
  pp: {type: file, path: ./pp.yaml}
  inl: {type: inline, payload: [{name: i1, type: socks5, server: 127.0.0.1, port: 3}]}
rule-providers:
  both: {type: file, behavior: domain, path: ./both-rules.yaml}
  rs: {type: file, behavior: domain, path: ./rs.yaml}
  rinl: {type: inline, behavior: domain, payload: [c.test]}
rules:
  - RULE-SET,rs,DIRECT
  - MATCH,DIRECT
)");
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // Each provider is loaded before it is installed, so the tests see real counts and update
    // times from their first request.
    for (const auto& [name, p] : (*cfg)->Providers) {
      auto r = testkit::RunTask(p->Initial());
      ASSERT_TRUE(r) << name << ": " << r.error().Text();
    }
    for (const auto& [name, p] : (*cfg)->RuleProviders) {
      auto r = testkit::RunTask(p->Initial());
      ASSERT_TRUE(r) << name << ": " << r.error().Text();
    }
    testkit::RunTask(tunnel::Default().UpdateProxies((*cfg)->Proxies, (*cfg)->Providers));
    testkit::RunTask(tunnel::Default().UpdateRules((*cfg)->Rules, (*cfg)->SubRules, (*cfg)->RuleProviders));
  }
  void TearDown() override {
    // The dispatcher is process-wide and outlives the fixture, so its tables are emptied before
    // the next test and before the files in home_ go away.
    testkit::RunTask(tunnel::Default().UpdateRules({}, nullptr, {}));
    testkit::RunTask(tunnel::Default().UpdateProxies({}, {}));
  }

  // Resolves names the way the code under test does, so that paths can be compared as exact text.
  std::string Home(const std::string& name) const { return constant::Path().Resolve(name); }

  testkit::TempDir home_{"korvex-core-providers"};
};

// Provider replies carry JSON as text inside the reply's data, so they need a second parse. Both
// "" and a timed-out Ask give null.
nlohmann::json Provider(const nlohmann::json& text) {
  if (!text.is_string() || text.get<std::string>().empty()) return nullptr;
  return nlohmann::json::parse(text.get<std::string>());
}

// The steps build on each other: empty cache, listing, lookups, side-loads that change counts and
// files, then an update.
TEST_F(ProviderActions, ListsLooksUpSideLoadsAndUpdatesTheCachedProviders) {
  testkit::TempDir dir("korvex-core-providers-link");
  InProcessLink link(dir.Path());

  // The cache is filled only by the listing.
  EXPECT_EQ(link.Ask("getExternalProvider", "rs"), "");
  // The cache is process-wide too, so these first checks rely on no earlier test in the process
  // having asked for the listing.
  EXPECT_EQ(link.Ask("updateExternalProvider", "rs"), "external provider is not exist");
  // The content would be valid for "rs", so the missing cache entry is what causes this refusal.
  EXPECT_EQ(link.Ask("sideLoadExternalProvider", R"({"providerName":"rs","data":"payload: []"})"),
            "external provider is not exist");

  auto list = Provider(link.Ask("getExternalProviders"));
  ASSERT_TRUE(list.is_array()) << list;
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p["name"]);
  // Six providers are configured. The shared name "both" leaves one entry instead of two and the
  // two inline ones are dropped, which makes three, sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"both", "pp", "rs"}));
  // Type and path together show that the rule provider took the name "both" from the proxy
  // provider.
  EXPECT_EQ(list[0]["type"], "Rule");
  EXPECT_EQ(list[0]["path"], Home("both-rules.yaml"));

  const auto pp = list[1];
  EXPECT_EQ(pp["type"], "Proxy");
  EXPECT_EQ(pp["vehicle-type"], "File");
  EXPECT_EQ(pp["count"], 2);
  EXPECT_EQ(pp["path"], Home("pp.yaml"));
  // Checked apart from the null test below, because the key has to be present and not merely read
  // as null.
  EXPECT_TRUE(pp.contains("subscription-info"));
  EXPECT_TRUE(pp["subscription-info"].is_null());
  // Loaded now: a real time, not the never-loaded one; RFC 3339 with no trailing fraction zeros.
  const std::string at = pp["update-at"];
  EXPECT_NE(at, "0001-01-01T00:00:00Z");
  // Twenty characters is the shortest form: ten for the date, "T", eight for the time and "Z".
  EXPECT_GE(at.size(), 20u) << at;
  EXPECT_EQ(at[4], '-') << at;
  EXPECT_EQ(at[10], 'T') << at;
  if (auto dot = at.find('.'); dot != std::string::npos) {
    // Finds where the fraction stops. In "05.25Z" that is the "Z", and the character before it is
    // 5; a fraction of ".250" would fail the check below.
    const auto end = at.find_first_of("Z+-", dot);
    ASSERT_NE(end, std::string::npos) << at;
    EXPECT_NE(at[end - 1], '0') << at;
  }
  const std::vector<std::string> keys = {"name", "type",      "vehicle-type",     "count",
                                         "path", "update-at", "subscription-info"};
  std::vector<std::string> got;
  // Parsed as ordered_json and not through Provider, whose plain json sorts its keys and would
  // hide the order being tested.
  auto one = nlohmann::ordered_json::parse(link.Ask("getExternalProvider", "pp").get<std::string>());
  for (auto it = one.begin(); it != one.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);

  const auto rs = Provider(link.Ask("getExternalProvider", "rs"));
  EXPECT_EQ(rs["type"], "Rule");
  EXPECT_EQ(rs["count"], 2);
  EXPECT_TRUE(rs["subscription-info"].is_null());
  // "inl" is in the cache but has no record, while "nope" is not cached at all; the reply is the
  // same.
  EXPECT_EQ(link.Ask("getExternalProvider", "inl"), "");
  EXPECT_EQ(link.Ask("getExternalProvider", "nope"), "");

  // Side-loaded content replaces the rules and the file; content that does not parse changes nothing.
  const std::string rules = "payload:\n  - x.test\n  - y.test\n  - z.test\n";
  EXPECT_EQ(
      link.Ask("sideLoadExternalProvider", nlohmann::json{{"providerName", "rs"}, {"data", rules}}.dump()),
      "");
  // The count goes from 2 to 3 without a new listing, because the cache shares the provider object
  // that was changed.
  EXPECT_EQ(Provider(link.Ask("getExternalProvider", "rs"))["count"], 3);
  EXPECT_EQ(ReadFile(Home("rs.yaml")), rules);
  // The flow mapping is never closed, so this is not valid YAML. The count and file checks that
  // follow show the earlier content still in place.
  const auto bad = link.Ask("sideLoadExternalProvider",
                            nlohmann::json{{"providerName", "rs"}, {"data", "payload: {"}}.dump());
  EXPECT_NE(bad, "");
  EXPECT_EQ(Provider(link.Ask("getExternalProvider", "rs"))["count"], 3);
  EXPECT_EQ(ReadFile(Home("rs.yaml")), rules);

  // A proxy set takes side-loaded content too.
  const std::string proxies = "proxies:\n  - {name: y1, type: socks5, server: 127.0.0.1, port: 4}\n";
  EXPECT_EQ(
      link.Ask("sideLoadExternalProvider", nlohmann::json{{"providerName", "pp"}, {"data", proxies}}.dump()),
      "");
  EXPECT_EQ(Provider(link.Ask("getExternalProvider", "pp"))["count"], 1);
  // The new proxy is visible through the dispatcher itself, not just in the provider's record.
  EXPECT_TRUE(tunnel::Default().ProxiesWithProviders().contains("y1"));

  // Data that is not an object of texts is refused before any lookup.
  for (const char* data : {"not json", "[1]", R"({"providerName":1})"}) {
    const auto reply = link.Ask("sideLoadExternalProvider", data);
    // Rules out a timeout, which would give null and pass the two inequality checks below.
    ASSERT_TRUE(reply.is_string()) << data;
    EXPECT_NE(reply, "") << data;
    EXPECT_NE(reply, "external provider is not exist") << data;
  }

  EXPECT_EQ(link.Ask("updateExternalProvider", "nope"), "external provider is not exist");
  // The file still holds the rules side-loaded above, so the update has valid content to read.
  EXPECT_EQ(link.Ask("updateExternalProvider", "rs"), "");
}

// Calls the functions directly, without a link. The inline providers pass the vehicle filter of
// the raw map and are refused only by the later conversion and side-load.
TEST_F(ProviderActions, InlineProvidersAreNotExternal) {
  auto raw = getExternalProvidersRaw();
  ASSERT_TRUE(raw.contains("inl"));
  ASSERT_TRUE(raw.contains("rinl"));
  for (const char* name : {"inl", "rinl"}) {
    auto record = toExternalProvider(raw.at(name));
    ASSERT_FALSE(record) << name;
    EXPECT_EQ(record.error().Text(), "not external provider");
    const std::string bytes = "payload: []";
    auto side = sideUpdateExternalProvider(
        raw.at(name), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(side) << name;
    EXPECT_EQ(side.error().Text(), "not external provider");
  }
  EXPECT_EQ(raw.at("both")->Type(), constant::ProviderType::Rule);
}

namespace gt = component::geodata::loader::testutil;

TEST(GeoDataAction, DownloadsOneDatabaseToTheGivenPath) {
  testkit::TempDir home("korvex-core-geo");
  constant::Path().SetHomeDir(home.Path().string());
  // Created up front because a download does not make missing directories, as the "no-such-dir"
  // case below shows.
  std::filesystem::create_directories(home.Path() / "sub");
  component::http::testutil::Nginx nginx;
  using component::geodata::loader::Domain;
  nginx.Write("www/GeoSite.dat", gt::EncodeGeoSiteList({{"CN", {Domain{Domain::Type::Domain, "a.cn", {}}}}}));
  nginx.Write("www/garbage", "<html>not a database</html>");
  ASSERT_TRUE(nginx.Start(R"(
server {
  listen 127.0.0.1:PORT;
  root DIR/www;
})")) << nginx.peer->Output();
  // Each URL gives a different outcome: a valid database, a body that is not a database, and a
  // file the server does not have.
  inner::geodata::SetGeoSiteUrl(nginx.Url("/GeoSite.dat"));
  inner::geodata::SetMmdbUrl(nginx.Url("/garbage"));
  inner::geodata::SetASNUrl(nginx.Url("/missing"));

  testkit::TempDir dir("korvex-core-geo-link");
  InProcessLink link(dir.Path());
  // Waits up to 30 seconds instead of the default 5, since the reply comes only after the download
  // has ended.
  auto geo = [&](const std::string& type, const std::string& name) {
    return link.Ask("updateGeoData", nlohmann::json{{"geo-type", type}, {"geo-name", name}}.dump(), 30000);
  };

  EXPECT_EQ(geo("GEOSITE", "sub/site.dat"), "");
  EXPECT_EQ(ReadFile(home.Path() / "sub/site.dat"), ReadFile(nginx.dir.File("www/GeoSite.dat")));
  // An absolute path is accepted as long as it lies inside the home directory.
  EXPECT_EQ(geo("GEOSITE", (home.Path() / "abs.dat").string()), "");
  EXPECT_TRUE(std::filesystem::exists(home.Path() / "abs.dat"));

  // Unknown types (case matters) do nothing; failures name the database and stage; unsafe paths are
  // refused; nothing is left behind.
  testkit::TempDir outside("korvex-core-geo-outside");
  // An empty reply_prefix means that the reply must be exactly "", not that any reply will do.
  const struct {
    std::string type, name, reply_prefix;
  } cases[] = {
      {"mmdb", "lower.mmdb", ""},
      {"", "none.mmdb", ""},
      {"MMDB", "bad.mmdb", "invalid MMDB database file: "},
      {"ASN", "asn.mmdb", "can't download ASN database file: "},
      {"GEOSITE", "no-such-dir/site.dat", "can't save GeoSite database file: "},
      {"GEOSITE", (outside.Path() / "site.dat").string(), "path is not subpath of home directory"},
      {"GEOSITE", "../escape.dat", "path is not subpath of home directory"},
  };
  for (const auto& c : cases) {
    const auto reply = geo(c.type, c.name);
    ASSERT_TRUE(reply.is_string()) << c.type << " " << c.name;
    if (c.reply_prefix.empty()) {
      EXPECT_EQ(reply, "") << c.type << " " << c.name;
    } else {
      // Despite the field's name, the text may occur anywhere in the reply, because only its
      // absence fails.
      EXPECT_NE(reply.get<std::string>().find(c.reply_prefix), std::string::npos) << reply;
    }
  }
  std::vector<std::string> files;
  // Walks directories as well as files, which is why "sub" is expected. The iteration order is
  // unspecified, hence the sort.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.Path())) {
    files.push_back(std::filesystem::relative(e.path(), home.Path()).string());
  }
  std::sort(files.begin(), files.end());
  // Only the two successful downloads remain, so the failed ones left neither partial nor
  // temporary files under the home directory.
  EXPECT_EQ(files, (std::vector<std::string>{"abs.dat", "sub", "sub/site.dat"}));
  EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
  for (const char* data : {"[]", "not json", R"({"geo-type":1})"}) {
    const auto reply = link.Ask("updateGeoData", data);
    // A null from a timeout would satisfy the inequality below, so the reply must first be shown
    // to be text.
    ASSERT_TRUE(reply.is_string()) << data;
    EXPECT_NE(reply, "") << data;
  }
}

}  // namespace
}  // namespace core
