// The applier against the engine's process-wide state: the file reads, the sections it installs, and
// provider loads that finish after the apply.
#include "hub/executor/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outboundgroup/proxy_group.h"
#include "common/runtime.h"
#include "component/http/http_testutil.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resolver/resolver.h"
#include "config/general.h"
#include "constant/path.h"
#include "dns/enhancer.h"
#include "dns/server.h"
#include "listener/auth/auth.h"
#include "listener/auth/client_filter.h"
#include "listener/manager.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"
#include "tunnel/tunnel.h"

namespace hub::executor {
namespace {

TEST(ParseWithPath, ReadsDecodesAndParsesOrSaysWhy) {
  testkit::TempDir dir("korvex-executor");
  auto missing = ParseWithPath((dir.Path() / "none.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("No such file or directory"), std::string::npos)
      << missing.error().Text();
  auto folder = ParseWithPath(dir.Path().string());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().Text().find("Is a directory"), std::string::npos) << folder.error().Text();
  const auto empty = dir.Write("empty.yaml", "").string();
  auto e = ParseWithPath(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "configuration file " + empty + " is empty");
  auto bad = ParseWithPath(dir.Write("bad.yaml", "port: [1]\n").string());
  EXPECT_FALSE(bad);
  auto good = ParseWithPath(dir.Write("good.yaml", "mode: global\n").string());
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ((*good)->General.Mode, tunnel::TunnelMode::Global);
}

std::shared_ptr<const config::Config> Parsed(const std::string& yaml) {
  auto cfg = config::Parse(yaml);
  EXPECT_TRUE(cfg) << cfg.error().Text();
  return cfg ? *cfg : nullptr;
}

TEST(ApplyConfig, InstallsSectionsAndLoadsProvidersAfterReturning) {
  testkit::TempDir home("korvex-executor-home");
  constant::Path().SetHomeDir(home.Path().string());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> loaded;
  SetProviderLoadedHook([&](const std::string& name) {
    std::lock_guard lock(mu);
    loaded.push_back(name);
    cv.notify_all();
  });
  const uint16_t dns_port = component::http::testutil::FreePort();
  auto first = Parsed(
      "mode: global\nauthentication: ['u:p']\n"
      "dns: {enable: true, listen: '127.0.0.1:" +
      std::to_string(dns_port) +
      "', nameserver: ['127.0.0.1:1']}\n"
      "proxy-providers:\n"
      "  good: {type: inline, payload: [{name: q1, type: socks5, server: 127.0.0.1, port: 2}]}\n"
      "  broken: {type: file, path: ./missing.yaml}\n");
  ASSERT_TRUE(first);
  for (bool force : {false, true}) {
    testkit::RunTask(ApplyConfig(first, force));
    EXPECT_EQ(tunnel::Default().Mode(), tunnel::TunnelMode::Global);
    EXPECT_EQ(tunnel::Default().Status(), tunnel::TunnelStatus::Running);
    EXPECT_NE(listener::auth::DefaultAuthStore()->Authenticator(), nullptr);
    EXPECT_NE(component::resolver::DefaultResolver.load(), nullptr);
    EXPECT_EQ(dns::ServerAddress(), "127.0.0.1:" + std::to_string(dns_port));
    std::unique_lock lock(mu);
    // The GLOBAL group's own list is a provider too; the broken one never reports.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return loaded.size() == 2; }));
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, (std::vector<std::string>{"default", "good"}));
    loaded.clear();
  }

  // Authentication and DNS taken away again: no authenticator, no resolver, no local DNS server.
  auto second = Parsed("mode: direct\n");
  ASSERT_TRUE(second);
  testkit::RunTask(ApplyConfig(second, true));
  EXPECT_EQ(tunnel::Default().Mode(), tunnel::TunnelMode::Direct);
  EXPECT_EQ(listener::auth::DefaultAuthStore()->Authenticator(), nullptr);
  EXPECT_EQ(component::resolver::DefaultResolver.load(), nullptr);
  EXPECT_EQ(component::resolver::DefaultService.load(), nullptr);
  EXPECT_EQ(dns::ServerAddress(), "");
  SetProviderLoadedHook(nullptr);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), "broken"), 0);
  }
}

// Stored selections come back with store-selected on, and the cache is not read with it off.
TEST(ApplyConfig, RestoresStoredSelections) {
  testkit::TempDir home("korvex-executor-selected");
  constant::Path().SetHomeDir(home.Path().string());
  testkit::RunTask(component::profile::cachefile::DefaultCacheFile().SetSelected("sel", "b"));
  const std::string doc =
      "proxies:\n"
      "  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n"
      "  - {name: b, type: socks5, server: 127.0.0.1, port: 2}\n"
      "proxy-groups: [{name: sel, type: select, proxies: [a, b]}]\n";
  for (const auto& [store, want] : {std::pair{"true", "b"}, std::pair{"false", "a"}}) {
    auto cfg = Parsed(std::string("profile: {store-selected: ") + store + "}\n" + doc);
    ASSERT_TRUE(cfg);
    testkit::RunTask(ApplyConfig(cfg, true));
    auto* group = adapter::outboundgroup::AsProxyGroup(cfg->Proxies.at("sel")->Adapter().get());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->Now(), want) << "store-selected " << store;
  }
}

// Many providers load at once, over HTTP through the engine itself, while a second apply replaces
// them. The first apply's loads may be refused while the second one holds the dispatcher suspended;
// the providers installed last all load and report.
TEST(ApplyConfig, LoadsManyProvidersAtOnceAcrossReapplies) {
  component::http::testutil::Nginx nginx;
  constexpr int kEach = 6;
  for (int i = 0; i < kEach; ++i) {
    nginx.Write("www/p" + std::to_string(i) + ".yaml", "proxies:\n  - {name: n" + std::to_string(i) +
                                                           ", type: socks5, server: 127.0.0.1, port: 1}\n");
    nginx.Write("www/r" + std::to_string(i) + ".yaml",
                "payload:\n  - 'r" + std::to_string(i) + ".example'\n");
  }
  ASSERT_TRUE(nginx.Start("server { listen 127.0.0.1:PORT; root DIR/www; }\n"));
  testkit::TempDir home("korvex-executor-many");
  constant::Path().SetHomeDir(home.Path().string());
  // Shared with the hook: loads of the first round may still report after the test has ended.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> loaded;
  };
  auto seen = std::make_shared<Seen>();
  SetProviderLoadedHook([seen](const std::string& name) {
    std::lock_guard lock(seen->mu);
    ++seen->loaded[name];
    seen->cv.notify_all();
  });
  struct Unhook {
    ~Unhook() { SetProviderLoadedHook(nullptr); }
  } unhook;
  const std::string origin = "http://127.0.0.1:" + std::to_string(nginx.port) + "/";
  std::string doc = "proxy-providers:\n";
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    doc += "  p" + n + ": {type: http, url: '" + origin + "p" + n + ".yaml', path: ./p" + n + ".yaml}\n";
  }
  doc += "rule-providers:\n";
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    doc += "  r" + n + ": {type: http, behavior: domain, url: '" + origin + "r" + n + ".yaml', path: ./r" +
           n + ".yaml}\n";
  }
  doc += "rules:\n  - RULE-SET,r0,DIRECT\n  - MATCH,DIRECT\n";
  std::shared_ptr<const config::Config> last;
  for (int round = 0; round < 2; ++round) {
    last = Parsed(doc);
    ASSERT_TRUE(last);
    testkit::RunTask(ApplyConfig(last, true));
  }
  {
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(30), [&] {
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(i);
        // The hook reports a load after the provider holds its entries.
        if (last->Providers.at("p" + n)->Count() != 1 || last->RuleProviders.at("r" + n)->Count() != 1 ||
            seen->loaded["p" + n] < 1 || seen->loaded["r" + n] < 1) {
          return false;
        }
      }
      return true;
    }));
  }
}

// A configuration applied again with the same fake-IP range keeps the pool's pairs and position.
TEST(ApplyConfig, ReapplyKeepsTheFakeIPPool) {
  testkit::TempDir home("korvex-executor-fakeip");
  constant::Path().SetHomeDir(home.Path().string());
  const std::string doc =
      "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/16, "
      "nameserver: ['127.0.0.1:1']}\n";
  auto pool = [] {
    auto e = std::dynamic_pointer_cast<dns::ResolverEnhancer>(component::resolver::DefaultEnhancer.load());
    return e ? e->FakeIPPool() : nullptr;
  };
  auto first = Parsed(doc);
  ASSERT_TRUE(first);
  testkit::RunTask(ApplyConfig(first, true));
  ASSERT_NE(pool(), nullptr);
  const common::IP a = pool()->Lookup("a.example");
  const common::IP b = pool()->Lookup("b.example");
  auto again = Parsed(doc);
  ASSERT_TRUE(again);
  testkit::RunTask(ApplyConfig(again, true));
  EXPECT_EQ(pool()->LookBack(a), "a.example");
  EXPECT_EQ(pool()->Lookup("b.example"), b);
  const common::IP c = pool()->Lookup("c.example");
  EXPECT_NE(c, a);
  EXPECT_EQ(c, b.Next());
  testkit::RunTask(ApplyConfig(Parsed("mode: rule\n"), true));
}

// Runs `task` on the engine's runtime, where the listeners it starts keep running.
void OnEngine(common::net::Task<void> task) {
  auto done =
      boost::asio::co_spawn(common::CurrentLoop().get_executor(), std::move(task), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  done.get();
}

// The general settings in force report the default listeners as the listener manager runs them.
TEST(GeneralSettings, ReportTheRunningListeners) {
  listener::Manager& listeners = listener::DefaultManager();
  const uint16_t mixed = component::http::testutil::FreePort();
  listeners.SetAllowLan(true);
  listeners.SetBindAddress("127.0.0.1");
  OnEngine(listeners.ReCreateMixed(mixed, tunnel::Default()));
  config::General general = config::GetGeneral();
  EXPECT_EQ(general.MixedPort, mixed);
  EXPECT_EQ(general.Port, 0);
  EXPECT_TRUE(general.AllowLan);
  EXPECT_EQ(general.BindAddress, "127.0.0.1");
  EXPECT_FALSE(general.TuicServer.Enable);
  EXPECT_EQ(config::ToJson(general)["mixed-port"], mixed);

  OnEngine(listeners.ReCreateMixed(0, tunnel::Default()));
  listeners.SetAllowLan(false);
  listeners.SetBindAddress("*");
  general = config::GetGeneral();
  EXPECT_EQ(general.MixedPort, 0);
  EXPECT_FALSE(general.AllowLan);
}

// What curl receives from http://127.0.0.1:`port`/ sent through the SOCKS5 side of the mixed port
// `mixed` with `host` in its Host header; "" when the connection ends without an answer.
std::string CurlThroughSocks(uint16_t mixed, uint16_t port, const std::string& host) {
  const std::string cmd = "curl -s --max-time 20 --noproxy '' --socks5 127.0.0.1:" + std::to_string(mixed) +
                          " -H 'Host: " + host + "' http://127.0.0.1:" + std::to_string(port) +
                          "/ 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, p)) > 0;) out.append(b, n);
    ::pclose(p);
  }
  return out;
}

// An applied sniffer section takes effect: a request to a bare address is matched by the name its Host
// header gives and dialled by that name, and the general settings report the sniffing switch.
TEST(ApplyConfig, InstallsAWorkingSniffer) {
  component::http::testutil::Nginx nginx;
  nginx.Write("www/index.html", "reached\n");
  ASSERT_TRUE(nginx.Start("server { listen 127.0.0.1:PORT; root DIR/www; }\n"));
  testkit::TempDir home("korvex-executor-sniffer");
  constant::Path().SetHomeDir(home.Path().string());
  listener::Manager& listeners = listener::DefaultManager();
  const uint16_t mixed = component::http::testutil::FreePort();
  OnEngine(listeners.ReCreateMixed(mixed, tunnel::Default()));
  listener::auth::SetAllowedIPs({*common::Prefix::Parse("127.0.0.0/8")});
  for (bool enable : {false, true, false}) {
    auto cfg = Parsed(std::string("sniffer: {enable: ") + (enable ? "true" : "false") +
                      ", sniff: {HTTP: {ports: [" + std::to_string(nginx.port) +
                      "]}}}\nhosts: {other.example: 127.0.0.1}\n"
                      "rules: ['DOMAIN,blocked.example,REJECT', 'MATCH,DIRECT']\n");
    ASSERT_TRUE(cfg);
    testkit::RunTask(ApplyConfig(cfg, true));
    EXPECT_EQ(config::GetGeneral().Sniffing, enable);
    EXPECT_EQ(config::ToJson(config::GetGeneral())["sniffing"], enable);
    EXPECT_EQ(CurlThroughSocks(mixed, nginx.port, "blocked.example"), enable ? "" : "reached\n")
        << "sniffer enable " << enable;
    EXPECT_EQ(CurlThroughSocks(mixed, nginx.port, "other.example"), "reached\n") << enable;
  }
  listener::auth::SetAllowedIPs({});
  OnEngine(listeners.ReCreateMixed(0, tunnel::Default()));
}

}  // namespace
}  // namespace hub::executor
