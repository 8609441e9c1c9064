// VLESS and Trojan clients, each over the outbound TLS wrapper, against real servers on loopback:
// v2ray's VLESS and Trojan inbounds and Debian's trojan, relaying an HTTP request to nginx and, for
// Trojan, a DNS query to dnsmasq.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>

#include "component/http/http_testutil.h"
#include "component/tls/certificate.h"
#include "component/tls/tls_testutil.h"
#include "test/kit/co_assert.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "transport/trojan/client.h"
#include "transport/vless/client.h"
#include "transport/vmess/tls.h"

namespace transport {
namespace {

namespace tu = component::tls::testutil;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

// Runs the VLESS and Trojan clients end to end through separate server processes. The fixture
// starts nginx and writes a certificate, then each test starts the proxies it needs, dials one
// over TLS, wraps the secured stream in the proxy protocol and checks what comes back from the
// target behind it. The servers' configurations and the clients share the credentials, ports and
// certificate held here and in the fixture, so a change on one side must reach the other. Proxies
// that cannot be started lead to a skip or a shorter run, not to a failure.
constexpr std::string_view kBody = "hello from nginx";
constexpr std::string_view kFallback = "fallback page";
const std::string kUuid = "27848739-7e62-4138-9fd3-098a63964b6b";
const std::string kPassword = "peer-password";

// The shell's exit status tells whether the name resolves, with its output discarded. The name
// goes into the command unquoted, so pass plain program names only.
bool Installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Everything the request brought back, up to the end of the stream.
Task<std::string> HttpGet(ConnPtr conn) {
  // Connection: close makes nginx end the stream after its response; the read loop has no other
  // sign of the end, since it does not parse Content-Length.
  const std::string request = "GET / HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
  auto w = co_await testkit::WriteText(conn, request);
  // A failure comes back as ordinary text, so the caller's search for the body misses and the
  // reason appears in its message.
  if (!w) co_return "write failed: " + w.error().Text();
  std::string out;
  for (;;) {
    auto r = co_await testkit::ReadText(conn, 4096);
    if (!r) break;
    out += *r;
  }
  co_return out;
}

// A DNS query for peer.test, type A, id 0x4242.
std::vector<uint8_t> Query() {
  // The 12-byte header asks for recursion and announces one question and no other records. The
  // name follows as length-prefixed labels, 4 "peer" 4 "test" 0, then type 1 and class 1, 27 bytes
  // in all.
  std::vector<uint8_t> q = {0x42, 0x42, 1,   0, 0,   1,   0,   0,   0, 0, 0, 0, 4, 'p',
                            'e',  'e',  'r', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  return q;
}

// Fixture that owns the servers and their files. SetUp must come first, since both Start methods
// write its certificate paths into their configurations and StartTrojan also needs nginx's second
// port.
class ProxyPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("nginx") || !Installed("openssl")) GTEST_SKIP() << "nginx or openssl missing";
    // Two servers with different bodies let a test tell the requested origin from trojan's
    // fallback. The one on TLSPORT has no ssl in its listen line, so it speaks plain HTTP.
    ASSERT_TRUE(nginx_.Start("server { listen 127.0.0.1:PORT; location / { return 200 '" +
                             std::string(kBody) +
                             "'; } }\nserver { listen 127.0.0.1:TLSPORT; location / { return 200 '" +
                             std::string(kFallback) + "'; } }"));
    cert_ = tu::MakeCert({.common_name = "localhost", .dns_names = {"localhost"}});
    cert_file_ = dir_.Write("cert.pem", cert_.cert_pem).string();
    key_file_ = dir_.Write("key.pem", cert_.key_pem).string();
    // Every client configuration from TlsKinds carries this fingerprint, computed over the DER
    // form of the same certificate the proxies load from cert_file_.
    pin_ = component::tls::CalculateFingerprint(cert_.der);
  }

  // Starts v2ray with a VLESS and a Trojan inbound over TLS, both relaying with freedom.
  bool StartV2ray() {
    if (!Installed("v2ray")) return false;
    // The ports are picked before the process starts because the configuration must name them.
    vless_port_ = testkit::FreeLoopbackPort();
    v2_trojan_port_ = testkit::FreeLoopbackPort();
    // A single JSON member, not a whole object: it is pasted after "settings" in both inbounds, so
    // they present the same certificate.
    const std::string tls = R"("streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {
        "certificates": [{"certificateFile": ")" +
                            cert_file_ + R"(", "keyFile": ")" + key_file_ + R"("}]}})";
    const std::string conf = R"({"log": {"loglevel": "warning"}, "inbounds": [
      {"listen": "127.0.0.1", "port": )" +
                             std::to_string(vless_port_) + R"(, "protocol": "vless",
       "settings": {"clients": [{"id": ")" +
                             kUuid + R"("}], "decryption": "none"}, )" + tls + R"(},
      {"listen": "127.0.0.1", "port": )" +
                             std::to_string(v2_trojan_port_) + R"(, "protocol": "trojan",
       "settings": {"clients": [{"password": ")" +
                             kPassword + R"("}]}, )" + tls + R"(}],
      "outbounds": [{"protocol": "freedom"}]})";
    const auto path = dir_.Write("v2ray.json", conf);
    v2ray_ = std::make_unique<testkit::Peer>(std::vector<std::string>{"v2ray", "-config", path.string()},
                                             dir_.Path() / "v2ray.log");
    // Both inbounds must be listening before a client dials. A false here makes callers treat
    // v2ray as unavailable.
    return testkit::WaitListening(vless_port_) && testkit::WaitListening(v2_trojan_port_);
  }

  // Starts Debian's trojan; the stream of a client it does not know goes to the fallback server.
  bool StartTrojan() {
    if (!Installed("trojan")) return false;
    trojan_port_ = testkit::FreeLoopbackPort();
    // remote_addr and remote_port name the fallback, not the target of a proxied request, which
    // the client sends in its own header.
    const std::string conf =
        R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" + std::to_string(trojan_port_) +
        R"(, "remote_addr": "127.0.0.1", "remote_port": )" + std::to_string(nginx_.tls_port) +
        R"(, "password": [")" + kPassword + R"("], "log_level": 1, "ssl": {"cert": ")" + cert_file_ +
        R"(", "key": ")" + key_file_ +
        R"(", "key_password": "", "alpn": ["http/1.1"]}, "tcp": {"no_delay": true},
        "mysql": {"enabled": false}})";
    const auto path = dir_.Write("trojan.json", conf);
    trojan_ = std::make_unique<testkit::Peer>(std::vector<std::string>{"trojan", "-c", path.string()},
                                              dir_.Path() / "trojan.log");
    return testkit::WaitListening(trojan_port_);
  }

  std::string Logs() {
    return testkit::ReadFile(dir_.Path() / "v2ray.log") + testkit::ReadFile(dir_.Path() / "trojan.log");
  }

  // The TLS settings of each client kind the tests run through.
  std::vector<vmess::TLSConfig> TlsKinds() const {
    // The same exchange runs with two client hello settings. The second also offers http/1.1, the
    // one protocol in the alpn list of trojan's configuration.
    return {
        {.Host = "localhost", .FingerPrint = pin_, .ClientFingerprint = "none"},
        {.Host = "localhost", .FingerPrint = pin_, .ClientFingerprint = "chrome", .NextProtos = {"http/1.1"}},
    };
  }

  common::net::Socksaddr Origin() const { return common::net::Socksaddr::Parse("127.0.0.1", nginx_.port); }

  // TLS to `port` with `tls`, then `wrap` over it; the HTTP exchange's text or what failed.
  template <typename Wrap>
  std::string Through(uint16_t port, const vmess::TLSConfig& tls, Wrap wrap) {
    // The lambda captures the arguments by reference, which holds because RunCo returns only once
    // the coroutine has produced its text. Each step that fails ends it early with a prefix, "tls:
    // " or "wrap: ", that names the step.
    return testkit::RunCo([&]() -> Task<std::string> {
      ConnPtr tcp = co_await tu::Dial(port);
      auto ctx = common::Context::Background();
      auto secured = co_await vmess::StreamTLSConn(std::move(ctx), tcp, tls);
      if (!secured) co_return "tls: " + secured.error().Text();
      // Wrapping comes after the handshake, so the proxy header with the user's credentials
      // travels inside TLS.
      Result<ConnPtr> conn = wrap(*secured);
      if (!conn) co_return "wrap: " + conn.error().Text();
      auto text = co_await HttpGet(*conn);
      (void)(*conn)->Close();
      co_return text;
    });
  }

  // Members are destroyed in reverse order: the proxy processes' objects go first, then the
  // directory with their configurations and logs, and nginx last.
  component::http::testutil::Nginx nginx_;
  testkit::TempDir dir_;
  tu::TestCert cert_;
  std::string cert_file_, key_file_, pin_;
  // Each port stays 0 until the Start method that serves it has run.
  uint16_t vless_port_ = 0, v2_trojan_port_ = 0, trojan_port_ = 0;
  std::unique_ptr<testkit::Peer> v2ray_, trojan_;
};

TEST_F(ProxyPeers, VlessToV2ray) {
  if (!StartV2ray()) GTEST_SKIP() << "v2ray not available: " << Logs();
  for (const auto& tls : TlsKinds()) {
    auto client = *vless::NewClient(kUuid);
    auto dst = *vless::DstAddrOf(Origin());
    const std::string got =
        Through(vless_port_, tls, [&](ConnPtr c) { return vless::newConn(std::move(c), client, dst); });
    EXPECT_NE(got.find("200 OK"), std::string::npos) << tls.ClientFingerprint << ": " << got << Logs();
    EXPECT_NE(got.find(kBody), std::string::npos) << tls.ClientFingerprint;
  }
  // An unknown user gets nothing through.
  auto stranger = *vless::NewClient("someone else");
  auto dst = *vless::DstAddrOf(Origin());
  const std::string refused = Through(vless_port_, TlsKinds()[0],
                                      [&](ConnPtr c) { return vless::newConn(std::move(c), stranger, dst); });
  // Only the absence of the origin's body is checked, since a refusal may show as an empty reply
  // or as an error text.
  EXPECT_EQ(refused.find(kBody), std::string::npos) << refused;
}

TEST_F(ProxyPeers, TrojanToTrojanAndV2ray) {
  // Both are tried before deciding to skip, so either server alone is enough to run the test.
  const bool trojan = StartTrojan();
  const bool v2ray = StartV2ray();
  if (!trojan && !v2ray) GTEST_SKIP() << "neither trojan nor v2ray available";
  const auto origin = *socks5::ParseAddr(Origin().String());
  std::vector<std::pair<std::string, uint16_t>> servers;
  if (trojan) servers.emplace_back("trojan", trojan_port_);
  if (v2ray) servers.emplace_back("v2ray", v2_trojan_port_);
  for (const auto& [name, port] : servers) {
    for (const auto& tls : TlsKinds()) {
      const std::string got = Through(port, tls, [&](ConnPtr c) -> Result<ConnPtr> {
        return trojan::NewConn(std::move(c), trojan::Key(kPassword), trojan::kCommandTCP, origin);
      });
      EXPECT_NE(got.find(kBody), std::string::npos)
          << name << " " << tls.ClientFingerprint << ": " << got << Logs();
    }
  }
  // Only trojan's configuration names a fallback, so this part does not apply to v2ray.
  if (trojan) {
    // trojan hands a wrong password to its fallback rather than to the requested target.
    const std::string wrong = Through(trojan_port_, TlsKinds()[0], [&](ConnPtr c) -> Result<ConnPtr> {
      return trojan::NewConn(std::move(c), trojan::Key("not the password"), trojan::kCommandTCP, origin);
    });
    EXPECT_EQ(wrong.find(kBody), std::string::npos) << wrong;
    // Requires a real reply from the fallback: the missing body alone would also fit a failed
    // handshake. nginx got the Trojan header as its request line.
    EXPECT_NE(wrong.find("400 Bad Request"), std::string::npos) << wrong;  // the header is no HTTP
  }
}

TEST_F(ProxyPeers, TrojanUdpToDnsmasq) {
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
  testkit::Dnsmasq dns("10.1.2.3 peer.test\n");
  ASSERT_TRUE(dns.Started() && dns.WaitReady());
  const bool trojan = StartTrojan();
  const bool v2ray = StartV2ray();
  if (!trojan && !v2ray) GTEST_SKIP() << "neither trojan nor v2ray available";
  std::vector<uint16_t> ports;
  if (trojan) ports.push_back(trojan_port_);
  if (v2ray) ports.push_back(v2_trojan_port_);
  const auto server = common::net::Socksaddr::Parse("127.0.0.1", dns.Port());
  const vmess::TLSConfig tls = TlsKinds()[0];
  for (uint16_t port : ports) {
    testkit::RunCo([&]() -> Task<void> {
      ConnPtr tcp = co_await tu::Dial(port);
      auto ctx = common::Context::Background();
      auto secured = co_await vmess::StreamTLSConn(std::move(ctx), tcp, tls);
      // The plain ASSERT macros leave with a return statement, which a coroutine may not contain,
      // hence the CO_ variants here.
      CO_ASSERT_TRUE(secured);
      auto stream = trojan::NewConn(*secured, trojan::Key(kPassword), trojan::kCommandUDP,
                                    *trojan::SocksAddrOf(server));
      auto pc = std::make_shared<trojan::PacketConn>(stream);
      for (int i = 0; i < 2; ++i) {  // the second query rides the same association
        const std::vector<uint8_t> query = Query();
        // The destination goes with each packet as well as into the header that opened the
        // association.
        auto w = co_await pc->WriteTo(query, server);
        CO_ASSERT_TRUE(w);
        std::vector<uint8_t> buf(1024);
        auto r = co_await pc->ReadFrom(buf);
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(r->from.String(), server.String()) << port;
        // A reply must be longer than the 12-byte DNS header; this also keeps n - 4 below from
        // reaching before the buffer's start.
        CO_ASSERT_TRUE(r->n > 12);
        EXPECT_EQ(buf[0], 0x42);
        EXPECT_EQ(buf[1], 0x42);
        // The address record ends the reply, so its last four bytes are the IPv4 address.
        const std::vector<uint8_t> tail(buf.begin() + r->n - 4, buf.begin() + r->n);
        EXPECT_EQ(tail, (std::vector<uint8_t>{10, 1, 2, 3})) << port;
      }
      (void)pc->Close();
    });
  }
}

}  // namespace
}  // namespace transport
