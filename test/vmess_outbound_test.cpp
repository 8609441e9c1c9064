// The VMess outbound as a user meets it: curl through the mixed port and kdig through a port-forward
// inbound, the dispatcher in global mode and a `vmess` proxy entry, with v2ray as the VMess server,
// nginx as the origin and dnsmasq for UDP.
#include <gtest/gtest.h>

#include "adapter/outbound/peer_testutil.h"
#include "adapter/parser.h"
#include "common/structure/value.h"
#include "listener/inbound/tunnel.h"
#include "listener/mixed/mixed.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/ports.h"

namespace {

using listener::testutil::Curl;
using listener::testutil::RunTask;

// The v2ray configuration and the proxy entries are built from this one constant, because a VMess
// server accepts only the ids it lists.
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The shell's exit status gives the answer: `command -v` returns 0 only for a program it can find.
// The name goes into the shell line unquoted, so pass plain program names.
bool Installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Built on the first call and never deleted, so both listeners of the test refer to the same
// tunnel for the whole process. It stays in global mode; the test switches the outbound by
// replacing the proxy called GLOBAL.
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

TEST(VmessOutbound, CurlAndKdigThroughV2ray) {
  for (const char* p : {"v2ray", "curl", "kdig", "openssl"})
    if (!Installed(p)) GTEST_SKIP() << p << " missing";
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
  // The line is in hosts-file form; its address is what kdig must print at the end of each case.
  testkit::Dnsmasq dns("10.1.2.3 peer.test\n");
  ASSERT_TRUE(dns.Started() && dns.WaitReady());
  auto nginx = listener::testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  testkit::TempDir dir;
  // The returned pin becomes the `fingerprint` of the "aead tls" case, while the certificate and
  // key files in `dir` are what v2ray serves.
  const std::string pin = adapter::testutil::MakeCertificate(dir, "localhost");
  ASSERT_FALSE(pin.empty());
  // Both ports are chosen before v2ray starts because its configuration has to name them.
  const uint16_t plain = testkit::FreeLoopbackPort(), tls = testkit::FreeLoopbackPort();
  // One client entry with alterId 2 serves both kinds of case: those that connect with alterId 0
  // and those that connect with alterId 2.
  const std::string settings = R"("settings": {"clients": [{"id": ")" + kUuid + R"(", "alterId": 2}]})";
  const std::string conf = R"({"log": {"loglevel": "warning"}, "inbounds": [
    {"listen": "127.0.0.1", "port": )" +
                           std::to_string(plain) + R"(, "protocol": "vmess", )" + settings + R"(},
    {"listen": "127.0.0.1", "port": )" +
                           std::to_string(tls) + R"(, "protocol": "vmess", )" + settings +
                           R"(, "streamSettings": {"security": "tls", "tlsSettings": {"certificates": [
      {"certificateFile": ")" +
                           (dir.Path() / "cert.pem").string() + R"(", "keyFile": ")" +
                           (dir.Path() / "key.pem").string() + R"("}]}}}],
    "outbounds": [{"protocol": "freedom"}]})";
  const auto path = dir.Write("v2ray.json", conf);
  testkit::Peer v2ray({"v2ray", "-config", path.string()}, dir.Path() / "v2ray.log");
  // Both inbounds must be listening before the first curl, or a case could fail only because v2ray
  // was still starting.
  ASSERT_TRUE(testkit::WaitListening(plain) && testkit::WaitListening(tls));

  listener::testutil::LoopbackLan lan;
  listener::config::AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = listener::auth::NilAuthStore();
  auto mixed = RunTask(listener::mixed::NewWithConfig(cfg, GlobalTunnel()));
  ASSERT_TRUE(mixed) << mixed.error().Text();
  const std::string port = (*mixed)->Address().substr((*mixed)->Address().rfind(':') + 1);
  const uint16_t dns_fwd = testkit::FreeLoopbackPort();
  listener::inbound::TunnelOption fo;
  fo.NameStr = "fwd";
  fo.Listen = "127.0.0.1";
  fo.Port = std::to_string(dns_fwd);
  fo.Network = {"udp"};
  // kdig talks to the forwarder's own port, and the forwarder names dnsmasq as the destination, so
  // the query crosses the tunnel and the VMess outbound as UDP.
  fo.Target = "127.0.0.1:" + std::to_string(dns.Port());
  auto fwd = *listener::inbound::NewTunnel(fo);
  ASSERT_TRUE(RunTask(fwd->Listen(GlobalTunnel())));

  struct Case {
    const char* name;
    // A YAML flow map holding only what differs between the cases; the loop puts the common fields
    // in front.
    std::string entry;
  } cases[] = {
      {"aead tcp", fmt::format("{{port: {}, alterId: 0, cipher: AES-128-GCM}}", plain)},
      {"legacy tcp", fmt::format("{{port: {}, alterId: 2, cipher: chacha20-poly1305}}", plain)},
      {"aead tls", fmt::format("{{port: {}, alterId: 0, cipher: auto, tls: true, servername: localhost, "
                               "fingerprint: '{}'}}",
                               tls, pin)},
      {"legacy tls", fmt::format("{{port: {}, alterId: 2, cipher: aes-128-cfb, tls: true, "
                                 "servername: localhost, skip-cert-verify: true, global-padding: true}}",
                                 tls)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry loses its opening brace and its closing one ends the merged map: "{port: 5000,
    // alterId: 0}" becomes "{name: vm, ..., udp: true, port: 5000, alterId: 0}".
    auto merged = *common::structure::ParseYaml(fmt::format(
        "{{name: vm, type: vmess, server: 127.0.0.1, uuid: {}, udp: true, {}", kUuid, c.entry.substr(1)));
    auto proxy = adapter::ParseProxy(merged);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    // The listeners stay up between cases. Each curl and kdig run is a new process with new
    // connections, so it meets the proxy installed here.
    RunTask(GlobalTunnel().UpdateProxies({{"GLOBAL", *proxy}}, {}));
    EXPECT_EQ(Curl("-x http://127.0.0.1:" + port + " " + nginx->Url("/hello")), "hello from nginx\n")
        << testkit::ReadFile(dir.Path() / "v2ray.log");
    // With --socks5-hostname curl leaves "localhost" unresolved, so a name rather than an address
    // reaches the outbound. The 300000 bytes exceed what a 16-bit chunk length can hold, so the
    // reply must be joined from several chunks.
    EXPECT_EQ(Curl("--socks5-hostname 127.0.0.1:" + port +
                   " http://localhost:" + std::to_string(nginx->port) + "/big"),
              std::string(300000, 'b'));
    // With no retry, a single lost datagram fails the case instead of being hidden by a second
    // query.
    EXPECT_EQ(listener::testutil::Run("kdig +short +time=5 +retry=0 @127.0.0.1 -p " +
                                      std::to_string(dns_fwd) + " peer.test A"),
              "10.1.2.3\n");
  }
  (void)fwd->Close();
  (void)(*mixed)->Close();
}

// Nothing listens for these entries and none is needed: the checks look only at what ParseProxy
// returns.
TEST(VmessOutbound, ConstructionErrors) {
  struct Case {
    const char* entry;
    const char* want;
  } cases[] = {
      {"{cipher: des}", "unknown security type: des"},
      {"{cipher: auto, network: ws}", "network ws: this carrier is not available in this build"},
      {"{cipher: auto, network: grpc}", "network grpc: this carrier is not available in this build"},
      {"{cipher: auto, authenticated-length: true}", "vmess: authenticated length is not supported"},
  };
  for (const auto& c : cases) {
    auto v = *common::structure::ParseYaml(
        fmt::format("{{name: vm, type: vmess, server: 127.0.0.1, port: 1, uuid: {}, alterId: 0, {}", kUuid,
                    std::string(c.entry).substr(1)));
    auto proxy = adapter::ParseProxy(v);
    ASSERT_FALSE(proxy) << c.entry;
    // The wanted text is searched for as a part, so the parser may put context around it.
    EXPECT_NE(proxy.error().Text().find(c.want), std::string::npos) << proxy.error().Text();
  }
  // alterId is required; 0 is valid, as are "tcp" and "quic" (plain TCP) and a cipher in capitals.
  auto missing = *common::structure::ParseYaml(
      fmt::format("{{name: vm, type: vmess, server: 127.0.0.1, port: 1, uuid: {}, cipher: auto}}", kUuid));
  EXPECT_FALSE(adapter::ParseProxy(missing));
  for (const char* extra :
       {"cipher: auto, network: tcp", "cipher: auto, network: quic", "cipher: CHACHA20-POLY1305"}) {
    // These extras have no braces of their own, so the "}}" after the last placeholder prints the
    // brace that closes the map.
    auto ok = *common::structure::ParseYaml(fmt::format(
        "{{name: vm, type: vmess, server: 127.0.0.1, port: 1, uuid: {}, alterId: 0, {}}}", kUuid, extra));
    EXPECT_TRUE(adapter::ParseProxy(ok)) << extra;
  }
}

}  // namespace
