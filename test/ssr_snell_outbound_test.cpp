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
#include "test/outbound_e2e_testutil.h"
#include "transport/snell/server_testutil.h"
#include "transport/ssr/server_testutil.h"

namespace {

using outbound_e2e::GlobalTunnel;
using outbound_e2e::Installed;

using listener::testutil::Curl;
using listener::testutil::RunTask;

// The engine's mixed port and a UDP port forward to dnsmasq, both through the GLOBAL proxy.
class SsrSnellOutbound : public outbound_e2e::MixedPortFixture {
 protected:
  void SetUp() override {
    for (const char* p : {"curl", "kdig"})
      if (!Installed(p)) GTEST_SKIP() << p << " missing";
    if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
    StartFront("10.1.2.3 peer.test\n");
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

  testkit::TempDir dir_{"ssrsnell"};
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
