// The VMess client against v2ray's VMess inbound on loopback, plain and over TLS, with the AEAD and
// the legacy header and every body security, relaying an HTTP request to nginx and a DNS query to
// dnsmasq.
#include <gtest/gtest.h>

#include "component/http/http_testutil.h"
#include "component/tls/certificate.h"
#include "component/tls/tls_testutil.h"
#include "test/kit/co_assert.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/vmess_client.h"

namespace transport {
namespace {

namespace tu = component::tls::testutil;
using common::net::ConnPtr;
using common::net::Task;

// The tests search the raw reply for this text, so status line and headers need no parsing. It is
// also spliced into the nginx config between single quotes, so it must not contain one.
constexpr std::string_view kBody = "hello from nginx";
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The shell's exit status is 0 only when it finds the program; the output is discarded.
bool Installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns the whole reply, headers included. A failed write comes back as text too, so the
// caller's search for kBody misses and the reason appears in the assertion message.
Task<std::string> HttpGet(ConnPtr conn) {
  // "Connection: close" makes nginx end the connection after the reply, and that end is what stops
  // the read loop below.
  const std::string request = "GET / HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
  auto w = co_await testkit::WriteText(conn, request);
  if (!w) co_return "write failed: " + w.error().Text();
  std::string out;
  for (;;) {
    auto r = co_await testkit::ReadText(conn, 4096);
    // End of stream and a read error both stop the loop, and what has arrived so far is returned.
    // A reply cut short is therefore noticed through the missing kBody.
    if (!r) break;
    out += *r;
  }
  co_return out;
}

// SetUp runs nginx as the origin and one v2ray with two VMess inbounds, plain and TLS, that share
// a user. gtest builds a new fixture for each test, so tests share no process, port or directory.
class VmessPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps gtest from running the test body.
    if (!Installed("nginx") || !Installed("v2ray") || !Installed("openssl"))
      GTEST_SKIP() << "nginx, v2ray or openssl missing";
    ASSERT_TRUE(nginx_.Start("server { listen 127.0.0.1:PORT; location / { return 200 '" +
                             std::string(kBody) + "'; } }"));
    cert_ = tu::MakeCert({.common_name = "localhost", .dns_names = {"localhost"}});
    const auto cert_file = dir_.Write("cert.pem", cert_.cert_pem).string();
    const auto key_file = dir_.Write("key.pem", cert_.key_pem).string();
    // Computed from the DER form of the certificate that v2ray loads as PEM, so that Carrier can
    // give the client the fingerprint to expect.
    pin_ = component::tls::CalculateFingerprint(cert_.der);
    // Both ports are picked first because the config text needs their numbers before v2ray starts.
    plain_port_ = testkit::FreeLoopbackPort();
    tls_port_ = testkit::FreeLoopbackPort();
    // One user with alter ids serves both header forms.
    const std::string settings = R"("settings": {"clients": [{"id": ")" + kUuid + R"(", "alterId": 4}]})";
    // The raw string is closed and reopened around each spliced value. The "freedom" outbound
    // connects to whatever destination the request names, which is how nginx and dnsmasq on
    // loopback are reached.
    const std::string conf = R"({"log": {"loglevel": "warning"}, "inbounds": [
      {"listen": "127.0.0.1", "port": )" +
                             std::to_string(plain_port_) + R"(, "protocol": "vmess", )" + settings + R"(},
      {"listen": "127.0.0.1", "port": )" +
                             std::to_string(tls_port_) + R"(, "protocol": "vmess", )" + settings +
                             R"(, "streamSettings": {"network": "tcp", "security": "tls",
        "tlsSettings": {"certificates": [{"certificateFile": ")" +
                             cert_file + R"(", "keyFile": ")" + key_file + R"("}]}}}],
      "outbounds": [{"protocol": "freedom"}]})";
    const auto path = dir_.Write("v2ray.json", conf);
    v2ray_ = std::make_unique<testkit::Peer>(std::vector<std::string>{"v2ray", "-config", path.string()},
                                             dir_.Path() / "v2ray.log");
    // The tests dial at once, so both inbounds must be listening before SetUp returns.
    ASSERT_TRUE(testkit::WaitListening(plain_port_) && testkit::WaitListening(tls_port_)) << Logs();
  }

  // gtest evaluates streamed operands only when an assertion fails, so the log is read at that
  // moment and not on success.
  std::string Logs() { return testkit::ReadFile(dir_.Path() / "v2ray.log"); }

  // The carrier to v2ray: TCP, then TLS when asked.
  Task<common::Result<ConnPtr>> Carrier(bool tls) {
    const uint16_t port = tls ? tls_port_ : plain_port_;
    ConnPtr tcp = co_await tu::Dial(port);
    if (!tls) co_return tcp;
    // Host matches the name the certificate was made for in SetUp.
    const vmess::TLSConfig config{.Host = "localhost", .FingerPrint = pin_, .ClientFingerprint = "none"};
    auto ctx = common::Context::Background();
    co_return co_await vmess::StreamTLSConn(std::move(ctx), tcp, config);
  }

  component::http::testutil::Nginx nginx_;
  testkit::TempDir dir_;
  tu::TestCert cert_;
  std::string pin_;
  uint16_t plain_port_ = 0, tls_port_ = 0;
  // Declared last and so destroyed first, while the directory with its certificate, config and log
  // still exists.
  std::unique_ptr<testkit::Peer> v2ray_;
};

// Runs 6 securities x 2 alter ids x 2 paddings = 24 clients, each used for one plain and one TLS
// request, 48 in all. A client is reused, but every request gets a new carrier.
TEST_F(VmessPeer, EverySecurityAndHeaderOverTcpAndTls) {
  const auto origin = common::net::Socksaddr::Parse("127.0.0.1", nginx_.port);
  for (const char* security : {"auto", "none", "zero", "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"}) {
    for (int alter_id : {0, 4}) {
      for (bool padding : {false, true}) {
        auto client = vmess::Client::Make(kUuid, security, alter_id, {.global_padding = padding});
        ASSERT_TRUE(client) << client.error().Text();
        for (bool tls : {false, true}) {
          // Each failing step returns its own prefix instead of asserting, so the one check below
          // both fails and tells which step broke.
          const std::string got = testkit::RunCo([&]() -> Task<std::string> {
            auto carrier = co_await Carrier(tls);
            if (!carrier) co_return "carrier: " + carrier.error().Text();
            auto conn = co_await (*client)->DialConn(*carrier, origin);
            if (!conn) co_return "dial: " + conn.error().Text();
            auto text = co_await HttpGet(*conn);
            (void)(*conn)->Close();
            co_return text;
          });
          // EXPECT and not ASSERT, so that one bad combination does not hide the results of the
          // rest.
          EXPECT_NE(got.find(kBody), std::string::npos) << security << " alterId " << alter_id << " padding "
                                                        << padding << " tls " << tls << ": " << got << Logs();
        }
      }
    }
  }
}

// Only the absence of kBody is checked: a failed dial, a failed write and a wait ended by the
// deadline all satisfy it.
TEST_F(VmessPeer, WrongUserGetsNothing) {
  const auto origin = common::net::Socksaddr::Parse("127.0.0.1", nginx_.port);
  auto client = *vmess::Client::Make("someone else", "aes-128-gcm", 0, {});
  const std::string got = testkit::RunCo([&]() -> Task<std::string> {
    auto carrier = co_await Carrier(false);
    // The server keeps a stranger's stream open without an answer; the deadline only ends the wait.
    (void)(*carrier)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    auto conn = co_await client->DialConn(*carrier, origin);
    if (!conn) co_return "dial: " + conn.error().Text();
    co_return co_await HttpGet(*conn);
  });
  EXPECT_EQ(got.find(kBody), std::string::npos) << got;
}

// Each of the 8 combinations sends the same query twice through one PacketConn, so the second
// round shows that the stream still works after an answer.
TEST_F(VmessPeer, UdpToDnsmasq) {
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
  testkit::Dnsmasq dns("10.1.2.3 peer.test\n");
  ASSERT_TRUE(dns.Started() && dns.WaitReady());
  const auto server = common::net::Socksaddr::Parse("127.0.0.1", dns.Port());
  for (const char* security : {"aes-128-gcm", "chacha20-poly1305", "none", "aes-128-cfb"}) {
    for (int alter_id : {0, 4}) {
      auto client = *vmess::Client::Make(kUuid, security, alter_id, {});
      testkit::RunCo([&]() -> Task<void> {
        auto carrier = co_await Carrier(false);
        CO_ASSERT_TRUE(carrier);
        auto stream = client->DialEarlyConn(*carrier, vmess::kCommandUDP, server);
        CO_ASSERT_TRUE(stream);
        // The cast is not checked at run time; it relies on DialEarlyConn handing back a
        // vmess::Conn, which PacketConn needs.
        auto vc = std::static_pointer_cast<vmess::Conn>(*stream);
        auto pc = std::make_shared<vmess::PacketConn>(vc, server);
        for (int i = 0; i < 2; ++i) {
          const std::vector<uint8_t> query = {0x42, 0x42, 1,   0, 0,   1,   0,   0,   0, 0, 0, 0, 4, 'p',
                                              'e',  'e',  'r', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
          auto w = co_await pc->WriteTo(query, server);
          CO_ASSERT_TRUE(w);
          std::vector<uint8_t> buf(1024);
          auto r = co_await pc->ReadFrom(buf);
          CO_ASSERT_TRUE(r);
          // A DNS header alone takes 12 bytes. The check also keeps the four-byte tail below
          // inside the received data.
          CO_ASSERT_TRUE(r->n > 12);
          // A DNS reply repeats the id of its query, so the first byte must match the one sent.
          EXPECT_EQ(buf[0], 0x42);
          // An A record ends with its address, so with one answer at the end of the message the
          // last four bytes are that address: offsets 39 to 42 in a reply of 43 bytes.
          const std::vector<uint8_t> tail(buf.begin() + r->n - 4, buf.begin() + r->n);
          EXPECT_EQ(tail, (std::vector<uint8_t>{10, 1, 2, 3})) << security << " " << alter_id;
        }
        (void)pc->Close();
      });
    }
  }
}

}  // namespace
}  // namespace transport
