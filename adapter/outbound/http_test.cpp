/*
 * Tests the HTTP proxy client at two levels. The HttpClientTest cases mostly run StreamConnContext
 * over an in-memory pipe, where the test plays the proxy and can check the exact request and error
 * texts. The TinyproxyTest cases dial a real tinyproxy process, once directly and once through
 * stunnel for TLS, and send bytes to an echo server behind it. Since a pipe write waits for its
 * reader, the two ends of a pipe have to run at the same time, one of them as a spawned task.
 */
#include "adapter/outbound/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/outbound/peer_testutil.h"
#include "common/net/pipe.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"

namespace adapter::outbound {
namespace {

using adapter::testutil::Await;
using adapter::testutil::Bytes;
using adapter::testutil::ReadN;
using adapter::testutil::ReadUntil;
namespace net = common::net;

// The smallest usable settings. Tests that work over a pipe pass port 1, which is not dialed
// there.
HttpOption Option(uint16_t port) {
  HttpOption o;
  o.Name = "http";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

MetadataPtr To(std::string host, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  // An address literal becomes DstIP and other text becomes Host, so one helper covers both kinds
  // of destination.
  if (auto ip = common::IP::Parse(host)) {
    m->DstIP = *ip;
  } else {
    m->Host = std::move(host);
  }
  m->DstPort = port;
  return m;
}

// Runs the CONNECT exchange over a pipe whose far end answers `response` and records the request.
struct Exchange {
  std::string request;
  // The placeholder error gives the result a value until the exchange has run.
  Result<net::ConnPtr> tunnel = common::Fail("not run");
  // Kept so that a test can go on using the proxy's end after the handshake.
  net::ConnPtr far;
};
Exchange RunExchange(const HttpOption& opt, MetadataPtr m, std::string response) {
  auto http = NewHttp(opt);
  EXPECT_TRUE(http) << http.error().Text();
  auto [a, z] = net::Pipe();
  Exchange ex;
  ex.far = z;
  // The proxy side is spawned before the client starts, because the client's request cannot cross
  // the pipe until someone reads it.
  auto server = boost::asio::co_spawn(
      common::CurrentLoop().get_executor(),
      [](net::ConnPtr c, std::string res) -> Task<std::string> {
        auto req = co_await ReadUntil(c, "\r\n\r\n");
        if (!req) co_return std::string();
        (void)co_await c->Write(Bytes(res));
        co_return *req;
      }(z, std::move(response)),
      boost::asio::use_future);
  ex.tunnel = Await((*http)->StreamConnContext(Context::Background(), a, *m));
  // Collected after the client has finished; an empty string means that the end of a request head
  // was not seen.
  ex.request = server.get();
  return ex;
}

TEST(HttpClientTest, RequestHead) {
  HttpOption opt = Option(1);
  opt.UserName = "user";
  opt.Password = "pa:ss";
  // The map compares keys by exact case, so Host and host are two entries and both are expected in
  // the request.
  opt.Headers = {{"Host", "front.example"}, {"host", "second"}, {"X-Extra", "1"}};
  auto ex = RunExchange(opt, To("::1", 443), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(ex.tunnel) << ex.tunnel.error().Text();
  EXPECT_TRUE(ex.request.starts_with("CONNECT [::1]:443 HTTP/1.1\r\n")) << ex.request;
  EXPECT_NE(ex.request.find("\r\nHost: front.example\r\n"), std::string::npos) << ex.request;
  EXPECT_NE(ex.request.find("\r\nhost: second\r\n"), std::string::npos) << ex.request;
  EXPECT_NE(ex.request.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos);
  // Basic credentials join user and password with a colon, so this password checks that a further
  // colon does no harm.
  EXPECT_NE(ex.request.find("\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n"), std::string::npos);

  // A user without password sends no credentials.
  opt.Password.clear();
  ex = RunExchange(opt, To("example.com", 80), "HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(ex.tunnel);
  EXPECT_EQ(ex.request.find("Proxy-Authorization"), std::string::npos);
  EXPECT_TRUE(ex.request.starts_with("CONNECT example.com:80 HTTP/1.1\r\n"));
}

TEST(HttpClientTest, ProxyAnswers) {
  // In this table 407 and 405 have messages of their own, 204 and 302 report the bare number, and
  // 503 repeats the proxy's status text. The 204 case shows that a success status other than 200
  // does not open a tunnel.
  struct Case {
    std::string response;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
      {"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", "can not connect remote err code: 302"},
      {"HTTP/1.0 503 Try Later\r\n\r\n", "503 Try Later"},
      {"SSH-2.0-x\r\n\r\n", "malformed HTTP response \"SSH-2.0-x\""},
  };
  for (const auto& c : cases) {
    auto ex = RunExchange(Option(1), To("example.com", 443), c.response);
    ASSERT_FALSE(ex.tunnel) << c.response;
    EXPECT_EQ(ex.tunnel.error().Text(), c.error);
  }
}

TEST(HttpClientTest, TunnelBytesInTheResponsePacketAreKept) {
  // The proxy's answer and the first tunnel bytes come in one write, so the client may read past
  // the blank line. Those 11 bytes must come out of the returned stream.
  auto ex = RunExchange(Option(1), To("example.com", 443), "HTTP/1.1 200 OK\r\nVia: x\r\n\r\nearly-bytes");
  ASSERT_TRUE(ex.tunnel);
  EXPECT_EQ(*Await(ReadN(*ex.tunnel, 11)), "early-bytes");
  // Pipe writes wait for their reader.
  auto up =
      boost::asio::co_spawn(common::CurrentLoop().get_executor(), ReadN(ex.far, 2), boost::asio::use_future);
  ASSERT_TRUE(Await((*ex.tunnel)->Write(Bytes("up"))));
  // The far end sees the two bytes as written, with nothing added around them.
  EXPECT_EQ(*up.get(), "up");
}

TEST(HttpClientTest, HeaderInjectionIsRefused) {
  HttpOption opt = Option(1);
  // Sent as it is, this value would put a second header line into the request.
  opt.Headers = {{"X-A", "v\r\nX-Injected: 1"}};
  EXPECT_EQ(NewHttp(opt).error().Text(), "invalid header field \"X-A\"");
  // The length is given because the name contains a NUL; without it the string would end after
  // "X-" and pass the check.
  opt.Headers = {{std::string("X-\0B", 4), "v"}};
  EXPECT_FALSE(NewHttp(opt));

  // A destination name carrying a line break fails the dial and nothing is written.
  auto http = NewHttp(Option(1));
  auto [a, z] = net::Pipe();
  // The destination is known only per dial, so it is checked when the request is made and not in
  // NewHttp.
  auto r = Await((*http)->StreamConnContext(Context::Background(), a, *To("a.example\r\nInjected", 80)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid destination \"a.example\\r\\nInjected:80\"");
  (void)a->Close();
  std::array<uint8_t, 8> buf;
  // With the near end closed, a failing read shows that no bytes were left for the proxy.
  EXPECT_FALSE(Await(z->Read(buf)));
  // The client carries TCP only, so asking for a packet connection fails.
  EXPECT_EQ(Await(NewHttp(Option(1)).value()->ListenPacketContext(Context::Background(), To("x", 1)))
                .error()
                .Text(),
            "no support");
}

TEST(HttpClientTest, AnEndingContextEndsASilentProxy) {
  auto http = NewHttp(Option(1)).value();
  auto [a, z] = net::Pipe();
  // Reading the request lets the client's write finish, so the context ends while the client waits
  // for the answer.
  auto drain = boost::asio::co_spawn(common::CurrentLoop().get_executor(), ReadUntil(z, "\r\n\r\n"),
                                     boost::asio::use_future);
  // Long enough for the request to cross the pipe on a loaded machine; the proxy never answers.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  auto r = Await(http->StreamConnContext(ctx, a, *To("example.com", 443)));
  cancel();
  ASSERT_FALSE(r);
  // The caller sees the deadline and not the closed stream it caused, because the watch replaces
  // the error.
  EXPECT_TRUE(r.error().Is(common::errors::ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_TRUE(drain.get());
}

// tinyproxy with basic auth, plain and behind stunnel for TLS.
class TinyproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Systems without the proxy binary skip these tests instead of failing them.
    if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy missing";
    // Chosen before the configuration is written, since the file has to name the port.
    port_ = testkit::FreeLoopbackPort();
    const std::string d = dir_.Path().string();
    dir_.Write("tinyproxy.conf",
               fmt::format("User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\nTimeout 30\n"
                           "LogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n"
                           "BasicAuth tester s3cret\n",
                           port_));
    // The -d flag keeps tinyproxy in the foreground, so the started process is the proxy itself.
    proxy_.emplace(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", d + "/tinyproxy.conf"},
                   dir_.Path() / "tinyproxy.log");
    // A dial made before the proxy listens would be refused. The log is printed because it usually
    // tells why a start failed.
    ASSERT_TRUE(testkit::WaitListening(port_)) << testkit::ReadFile(dir_.Path() / "tinyproxy.log");
  }

  // Dials the echo server through `opt` and checks the tunnel carries bytes both ways.
  void ExpectTunnel(const HttpOption& opt) {
    auto http = NewHttp(opt);
    ASSERT_TRUE(http) << http.error().Text();
    auto c = Await((*http)->DialContext(Context::Background(), To("127.0.0.1", echo_.Port())));
    ASSERT_TRUE(c) << c.error().Text();
    // The connection records the outbound's name, which Option sets to http.
    EXPECT_EQ((*c)->Chains(), constant::Chain({"http"}));
    ASSERT_TRUE(Await((*c)->Write(Bytes("through the proxy"))));
    EXPECT_EQ(*Await(ReadN(*c, 17)), "through the proxy");
    (void)(*c)->Close();
  }

  // Declared first and so destroyed last, after the proxy whose configuration and log are in this
  // directory.
  testkit::TempDir dir_{"korvex-tinyproxy"};
  adapter::testutil::EchoServer echo_;
  // Optional because the process can start only when SetUp has a port and a configuration file.
  std::optional<testkit::Peer> proxy_;
  uint16_t port_ = 0;
};

TEST_F(TinyproxyTest, BasicAuth) {
  HttpOption opt = Option(port_);
  opt.UserName = "tester";
  opt.Password = "s3cret";
  ExpectTunnel(opt);

  opt.Password = "wrong";
  auto bad = Await(NewHttp(opt).value()->DialContext(Context::Background(), To("127.0.0.1", echo_.Port())));
  ASSERT_FALSE(bad);
  // tinyproxy answers a wrong login with 401, not 407.
  EXPECT_EQ(bad.error().Text(), "can not connect remote err code: 401");

  // Nothing listens on a freshly picked port, so the connection itself fails. The error must name
  // the proxy's address and not the destination.
  auto refused = Await(
      NewHttp(Option(testkit::FreeLoopbackPort())).value()->DialContext(Context::Background(), To("x", 1)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("127.0.0.1:")) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find(" connect error: "), std::string::npos);
}

TEST_F(TinyproxyTest, TlsWithAPinnedSelfSignedCertificate) {
  if (access("/usr/bin/stunnel4", X_OK) != 0) GTEST_SKIP() << "stunnel4 missing";
  const std::string fp = adapter::testutil::MakeCertificate(dir_, "proxy.test");
  ASSERT_FALSE(fp.empty()) << "openssl could not make a certificate";
  const uint16_t tls_port = testkit::FreeLoopbackPort();
  const std::string d = dir_.Path().string();
  // stunnel ends TLS on its own port and passes the plain bytes to tinyproxy. An empty pid setting
  // turns the pid file off.
  dir_.Write("stunnel.conf", fmt::format("foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:{}\n"
                                         "connect = 127.0.0.1:{}\ncert = {}/cert.pem\nkey = {}/key.pem\n",
                                         tls_port, port_, d, d));
  testkit::Peer stunnel({"/usr/bin/stunnel4", d + "/stunnel.conf"}, dir_.Path() / "stunnel.log");
  ASSERT_TRUE(testkit::WaitListening(tls_port)) << testkit::ReadFile(dir_.Path() / "stunnel.log");

  HttpOption opt = Option(tls_port);
  opt.TLS = true;
  opt.SNI = "proxy.test";
  opt.UserName = "tester";
  opt.Password = "s3cret";
  // The pin alone makes this self-signed certificate acceptable; the loop below repeats the dial
  // without it.
  opt.Fingerprint = fp;
  ExpectTunnel(opt);

  // Without the pin the self-signed certificate is not trusted; a wrong pin fails too.
  for (std::string pin : {std::string(), std::string(64, 'a')}) {
    opt.Fingerprint = pin;
    auto http = NewHttp(opt);
    // Both pins are accepted when the outbound is created, so the failure has to come from the
    // handshake during the dial.
    ASSERT_TRUE(http) << http.error().Text();
    auto c = Await((*http)->DialContext(Context::Background(), To("127.0.0.1", echo_.Port())));
    ASSERT_FALSE(c) << pin;
    EXPECT_TRUE(c.error().Text().starts_with(fmt::format("127.0.0.1:{} connect error: ", tls_port)))
        << c.error().Text();
  }
}

}  // namespace
}  // namespace adapter::outbound
