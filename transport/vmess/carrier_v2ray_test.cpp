// The carriers against v2ray 4.34 on loopback: VLESS rides each carrier to v2ray, which connects to
// an echo server.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>

#include "common/net/tcp_conn.h"
#include "component/tls/tls_testutil.h"
#include "test/kit/co_assert.h"
#include "test/kit/echo_server.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"
#include "transport/socks5/stream.h"
#include "transport/vless/client.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/http.h"
#include "transport/vmess/websocket.h"

namespace transport::vmess {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using testkit::Bytes;

// The same id goes into the server's client list in Start and into NewClient in Exchange, so the
// two ends agree on the user.
const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// v2ray with one VLESS inbound whose stream settings are `stream` (JSON), and a freedom outbound.
struct V2ray {
  // Declared before `peer`, so it is destroyed after it: the config, key and log files outlast the
  // process handle that uses them.
  testkit::TempDir dir;
  // Picked when the struct is built, then used three times with the same value: in the config, in
  // WaitListening and by the test's Dial.
  uint16_t port = testkit::FreeLoopbackPort();
  std::unique_ptr<testkit::Peer> peer;
  component::tls::testutil::TestCert cert = component::tls::testutil::MakeCert(
      {.common_name = "localhost", .dns_names = {"localhost"}, .ips = {"127.0.0.1"}});

  // Takes `stream` by value because the CERT and KEY markers are replaced in place before it is
  // spliced into the config. The result is whether v2ray came up listening; on false, Log() holds
  // what it printed.
  bool Start(std::string stream) {
    // Each temporary ofstream closes at the end of its statement, so the files are complete on
    // disk before v2ray is launched to read them.
    std::ofstream(dir.Path() / "cert.pem") << cert.cert_pem;
    std::ofstream(dir.Path() / "key.pem") << cert.key_pem;
    for (auto [from, to] : {std::pair<std::string, std::string>{"CERT", (dir.Path() / "cert.pem").string()},
                            {"KEY", (dir.Path() / "key.pem").string()}}) {
      // The search is case-sensitive, so "certificateFile" and "keyFile" stay as they are. It
      // restarts at the beginning after each replacement, so an inserted path must not contain its
      // own marker.
      for (size_t p; (p = stream.find(from)) != std::string::npos;) stream.replace(p, from.size(), to);
    }
    std::string conf = R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                       std::to_string(port) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kId +
                       R"("}],"decryption":"none"},"streamSettings":)" + stream +
                       R"(}],"outbounds":[{"protocol":"freedom"}]})";
    std::ofstream(dir.Path() / "config.json") << conf;
    peer = std::make_unique<testkit::Peer>(
        std::vector<std::string>{"v2ray", "-config", (dir.Path() / "config.json").string()},
        dir.Path() / "log");
    // Without this wait, the Dial that follows could reach the port before v2ray has bound it.
    return testkit::WaitListening(port);
  }
  std::string Log() const { return testkit::ReadFile(dir.Path() / "log"); }
};

// Takes the connection by value, so this coroutine holds a reference to it across the suspension.
// The string gets its full size first because ReadFull writes straight into its storage.
Task<Result<std::string>> ReadExactly(ConnPtr c, size_t n) {
  std::string s(n, '\0');
  const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(s.data()), n);
  auto r = co_await socks5::ReadFull(*c, into);
  if (!r) co_return common::Fail(r.error());
  co_return s;
}

// VLESS to the echo server over `carrier`; a first write, a large one, both echoed.
Task<void> Exchange(ConnPtr carrier, uint16_t echo_port) {
  auto client = transport::vless::NewClient(kId);
  CO_ASSERT_TRUE(client);
  auto dst = transport::vless::DstAddrOf(common::net::Socksaddr::Parse("127.0.0.1", echo_port));
  CO_ASSERT_TRUE(dst);
  auto conn = transport::vless::newConn(carrier, *client, *dst);
  CO_ASSERT_TRUE(conn);
  const std::string hello = "hello through the carrier";
  // This small write is also what starts the lazy carriers: H2Conn opens its request here, and
  // HTTPConn puts its request head in front of these bytes.
  auto w = co_await (*conn)->Write(Bytes(hello));
  CO_ASSERT_TRUE(w);
  auto back = co_await ReadExactly(*conn, hello.size());
  // Reported before the assertion, which ends the coroutine, so that the error text gets into the
  // output.
  if (!back) ADD_FAILURE() << back.error().Text();
  CO_ASSERT_TRUE(back);
  EXPECT_EQ(*back, hello);
  std::string big(300000, 'q');
  // Varies the fill so that lost or reordered pieces show up: offset 0 gets 'a', offset 997 gets
  // 'j' (997 % 26 = 9), offset 1994 gets 's' (18).
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  auto w2 = co_await (*conn)->Write(Bytes(big));
  CO_ASSERT_TRUE(w2);
  auto back2 = co_await ReadExactly(*conn, big.size());
  CO_ASSERT_TRUE(back2);
  // A plain comparison inside EXPECT_TRUE keeps two 300000-byte strings out of the failure
  // message.
  EXPECT_TRUE(*back2 == big);
  (void)(*conn)->Close();
}

Task<ConnPtr> Dial(uint16_t port) { co_return co_await component::tls::testutil::Dial(port); }

TEST(CarrierV2ray, Websocket) {
  struct Case {
    const char* name;
    std::string stream;
    std::string path;
    bool tls;
    // Both cases keep the default, so neither asks for early data.
    int max_early = 0;
  } cases[] = {
      {"plain", R"({"network":"ws","wsSettings":{"path":"/ws"}})", "/ws", false},
      {"tls",
       R"({"network":"ws","security":"tls","tlsSettings":{"certificates":[{"certificateFile":"CERT","keyFile":"KEY"}]},)"
       R"("wsSettings":{"path":"/ws"}})",
       "/ws", true},
  };
  testkit::EchoServer echo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, with its own port, directory and certificate; the echo server is
    // shared by both.
    V2ray v2ray;
    ASSERT_TRUE(v2ray.Start(c.stream)) << v2ray.Log();
    testkit::RunCo([&]() -> Task<void> {
      auto raw = co_await Dial(v2ray.port);
      WebsocketConfig cfg;
      cfg.Host = "localhost";
      cfg.Port = std::to_string(v2ray.port);
      cfg.Path = c.path;
      cfg.TLS = c.tls;
      cfg.MaxEarlyData = c.max_early;
      if (c.tls) {
        TLSConfig tls;
        tls.Host = "localhost";
        // The certificate was generated for this run by MakeCert, so there is no installed root to
        // check it against.
        tls.SkipCertVerify = true;
        tls.ClientFingerprint = "none";
        // The WebSocket upgrade used here is an HTTP/1.1 request, so TLS must not negotiate h2.
        tls.NextProtos = {"http/1.1"};
        cfg.TLSConfig = tls;
      }
      auto bg = common::Context::Background();
      auto carrier = co_await StreamWebsocketConn(bg, raw, cfg);
      CO_ASSERT_TRUE(carrier);
      co_await Exchange(*carrier, echo.Port());
      // Exchange returns nothing, so a failure inside it is visible here only through HasFailure;
      // the server's log is then added to explain it.
      if (::testing::Test::HasFailure()) ADD_FAILURE() << v2ray.Log();
    });
  }
}

// Builds the layers by hand from the bottom up: TCP, then TLS, then HTTP/2 over the TLS
// connection. StreamH2Conn does no TLS itself.
TEST(CarrierV2ray, Http2OverTLS) {
  testkit::EchoServer echo;
  V2ray v2ray;
  ASSERT_TRUE(v2ray.Start(
      R"({"network":"http","security":"tls","tlsSettings":{"certificates":[{"certificateFile":"CERT","keyFile":"KEY"}]},)"
      R"("httpSettings":{"host":["a.test","b.test"],"path":"/h2"}})"))
      << v2ray.Log();
  testkit::RunCo([&]() -> Task<void> {
    auto raw = co_await Dial(v2ray.port);
    TLSConfig tls;
    tls.Host = "localhost";
    tls.SkipCertVerify = true;
    tls.ClientFingerprint = "none";
    // HTTP/2 over TLS is chosen through ALPN, so "h2" has to be offered in the handshake.
    tls.NextProtos = {"h2"};
    auto bg = common::Context::Background();
    auto t = co_await StreamTLSConn(bg, raw, tls);
    CO_ASSERT_TRUE(t);
    H2Config h2;
    // The carrier picks one of these at random for its request, so the server's list holds both;
    // the path must match the server's as well.
    h2.Hosts = {"a.test", "b.test"};
    h2.Path = "/h2";
    auto carrier = co_await StreamH2Conn(bg, *t, h2);
    CO_ASSERT_TRUE(carrier);
    co_await Exchange(*carrier, echo.Port());
    if (::testing::Test::HasFailure()) ADD_FAILURE() << v2ray.Log();
  });
}

TEST(CarrierV2ray, HTTPHeader) {
  testkit::EchoServer echo;
  V2ray v2ray;
  ASSERT_TRUE(v2ray.Start(
      R"({"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/a","/b"]}}}})"))
      << v2ray.Log();
  testkit::RunCo([&]() -> Task<void> {
    auto raw = co_await Dial(v2ray.port);
    // The empty method becomes GET, and with no "Host" header entry the second field supplies the
    // host. "/a" is one of the two paths the server is configured with. Nothing is sent yet: the
    // head leaves with the first write in Exchange.
    auto carrier = NewHTTPConn(raw, {"", "www.example.test", {"/a"}, {{"Accept", {"*/*"}}}});
    co_await Exchange(carrier, echo.Port());
  });
}

}  // namespace
}  // namespace transport::vmess
