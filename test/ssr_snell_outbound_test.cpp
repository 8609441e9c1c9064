// The ShadowsocksR and Snell outbounds as a user meets them: curl through the mixed port and kdig
// through a UDP port forward, the dispatcher in global mode and a proxy entry, with nginx as the
// origin and dnsmasq for UDP. Debian packages no server of either protocol: the servers are the test
// ones of the transports (ss-server stands in where ShadowsocksR's wire is classic Shadowsocks, and
// obfs-server strips simple-obfs in front of the Snell server).
#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "listener/inbound/tunnel.h"
#include "listener/mixed/mixed.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "transport/snell/server_testutil.h"
#include "transport/ssr/server_testutil.h"

namespace {

using listener::testutil::Curl;
using listener::testutil::RunTask;

bool Installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

tunnel::Tunnel& GlobalTunnel() {
  static tunnel::Tunnel* t = [] {
    auto* manager = new tunnel::statistic::Manager;
    tunnel::Options o;
    o.manager = manager;
    auto* tun = new tunnel::Tunnel(o);
    tun->SetMode(tunnel::TunnelMode::Global);
    tun->SetStatus(tunnel::TunnelStatus::Running);
    return tun;
  }();
  return *t;
}

// The engine's mixed port and a UDP port forward to dnsmasq, both through the GLOBAL proxy.
class SsrSnellOutbound : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"curl", "kdig"})
      if (!Installed(p)) GTEST_SKIP() << p << " missing";
    if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
    dns_ = std::make_unique<testkit::Dnsmasq>("10.1.2.3 peer.test\n");
    ASSERT_TRUE(dns_->Started() && dns_->WaitReady());
    nginx_ = listener::testutil::SharedNginx();
    ASSERT_TRUE(nginx_);
    listener::config::AuthServer cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = listener::auth::NilAuthStore();
    auto mixed = RunTask(listener::mixed::NewWithConfig(cfg, GlobalTunnel()));
    ASSERT_TRUE(mixed) << mixed.error().Text();
    mixed_ = std::move(*mixed);
    port_ = mixed_->Address().substr(mixed_->Address().rfind(':') + 1);
    dns_fwd_ = testkit::FreeLoopbackPort();
    listener::inbound::TunnelOption fo;
    fo.NameStr = "fwd";
    fo.Listen = "127.0.0.1";
    fo.Port = std::to_string(dns_fwd_);
    fo.Network = {"udp"};
    fo.Target = "127.0.0.1:" + std::to_string(dns_->Port());
    fwd_ = *listener::inbound::NewTunnel(fo);
    ASSERT_TRUE(RunTask(fwd_->Listen(GlobalTunnel())));
  }
  void TearDown() override {
    if (fwd_) (void)fwd_->Close();
    if (mixed_) (void)mixed_->Close();
  }

  // `entry` as the GLOBAL proxy: two HTTP fetches through the mixed port (an address, then a name the
  // server resolves) and, with `udp`, a DNS query.
  void Check(const std::string& entry, bool udp, const std::string& log = {}) {
    SCOPED_TRACE(entry);
    auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(entry));
    ASSERT_TRUE(proxy) << proxy.error().Text();
    RunTask(GlobalTunnel().UpdateProxies({{"GLOBAL", *proxy}}, {}));
    EXPECT_EQ(Curl("-x http://127.0.0.1:" + port_ + " " + nginx_->Url("/hello")), "hello from nginx\n")
        << log;
    EXPECT_EQ(Curl("--socks5-hostname 127.0.0.1:" + port_ +
                   " http://localhost:" + std::to_string(nginx_->port) + "/big"),
              std::string(300000, 'b'))
        << log;
    if (udp) {
      EXPECT_EQ(listener::testutil::Run("kdig +short +time=5 +retry=0 @127.0.0.1 -p " +
                                        std::to_string(dns_fwd_) + " peer.test A"),
                "10.1.2.3\n")
          << log;
    }
  }

  listener::testutil::LoopbackLan lan_;
  testkit::TempDir dir_{"ssrsnell"};
  std::unique_ptr<testkit::Dnsmasq> dns_;
  std::shared_ptr<component::http::testutil::Nginx> nginx_;
  std::string port_;
  uint16_t dns_fwd_ = 0;
  std::unique_ptr<listener::mixed::Listener> mixed_;
  std::shared_ptr<listener::inbound::Tunnel> fwd_;
};

// Every obfs and every protocol at least once, with ciphers of each family, over TCP and UDP.
TEST_F(SsrSnellOutbound, ShadowsocksRThroughTheTestServer) {
  struct Case {
    const char* cipher;
    const char* obfs;
    const char* protocol;
    const char* obfs_param;
  } cases[] = {
      {"none", "plain", "origin", ""},
      {"aes-256-cfb", "http_simple", "auth_sha1_v4", "cdn.test,img.test"},
      {"chacha20-ietf", "http_post", "auth_aes128_md5", ""},
      {"rc4-md5", "random_head", "auth_aes128_sha1", ""},
      {"aes-128-ctr", "tls1.2_ticket_auth", "auth_chain_a", ""},
      {"xchacha20", "tls1.2_ticket_fastauth", "auth_chain_b", ""},
  };
  for (const auto& c : cases) {
    transport::ssr::testutil::ServerOptions s;
    s.cipher = c.cipher;
    s.obfs = c.obfs;
    s.obfs_param = c.obfs_param;
    s.protocol = c.protocol;
    transport::ssr::testutil::Server server(s);
    ASSERT_TRUE(server.Ready());
    Check(fmt::format(
              "{{name: r, type: ssr, server: 127.0.0.1, port: {}, password: '{}', cipher: {}, obfs: {}, "
              "obfs-param: '{}', protocol: {}, udp: true}}",
              server.Port(), s.password, c.cipher, c.obfs, c.obfs_param, c.protocol),
          true, server.LastError());
  }
}

// Stream cipher, plain obfs and origin: ss-server (shadowsocks-libev) is the server.
TEST_F(SsrSnellOutbound, ShadowsocksRPlainOriginThroughSsServer) {
  if (!Installed("ss-server")) GTEST_SKIP() << "ss-server missing";
  const uint16_t port = testkit::FreeLoopbackPort();
  testkit::Peer peer(
      {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m", "aes-128-cfb", "-u"},
      dir_.Path() / "ss-server.log");
  ASSERT_TRUE(testkit::WaitListening(port)) << testkit::ReadFile(dir_.Path() / "ss-server.log");
  Check(fmt::format("{{name: r, type: ssr, server: 127.0.0.1, port: {}, password: pw, cipher: aes-128-cfb, "
                    "obfs: plain, protocol: origin, udp: true}}",
                    port),
        true, testkit::ReadFile(dir_.Path() / "ss-server.log"));
}

// Versions 1 to 3, UDP with version 3, and simple-obfs through obfs-server.
TEST_F(SsrSnellOutbound, SnellThroughTheTestServer) {
  for (int version : {1, 2, 3}) {
    transport::snell::testutil::Server server("psk-" + std::to_string(version), version);
    ASSERT_TRUE(server.Ready());
    Check(fmt::format(
              "{{name: s, type: snell, server: 127.0.0.1, port: {}, psk: psk-{}, version: {}, udp: {}}}",
              server.Port(), version, version, version == 3),
          version == 3);
    if (!Installed("obfs-server")) continue;
    const char* mode = version == 2 ? "tls" : "http";
    const uint16_t port = testkit::FreeLoopbackPort();
    testkit::Peer obfs({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
                        "127.0.0.1:" + std::to_string(server.Port())},
                       dir_.Path() / "obfs.log");
    ASSERT_TRUE(testkit::WaitListening(port)) << testkit::ReadFile(dir_.Path() / "obfs.log");
    Check(
        fmt::format("{{name: s, type: snell, server: 127.0.0.1, port: {}, psk: psk-{}, version: {}, udp: {}, "
                    "obfs-opts: {{mode: {}}}}}",
                    port, version, version, version == 3, mode),
        version == 3, testkit::ReadFile(dir_.Path() / "obfs.log"));
  }
}

}  // namespace
