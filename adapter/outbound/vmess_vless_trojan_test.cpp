// Dial errors of the VMess, VLESS and Trojan outbounds: the texts a user sees when the server is not
// there, does not speak TLS, or REALITY lacks its fingerprint; and a long host refused before any
// byte reaches the server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/outbound/peer_testutil.h"
#include "adapter/outbound/trojan.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/vmess.h"
#include "component/http/server.h"
#include "component/tls/tls_testutil.h"
#include "test/kit/co_assert.h"
#include "test/kit/echo_server.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/tcp_listener.h"
#include "transport/gun/codec.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/socks5/stream.h"
#include "transport/trojan/codec.h"
#include "transport/vless/server.h"
#include "transport/vmess/websocket.h"
#include "transport/xhttp/server.h"

namespace adapter::outbound {
namespace {

using adapter::testutil::Await;

// Shared by the clients and, where it matters, by the servers in this test, so each request names
// the same user.
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Sets a host name and no address, so the outbounds take their by-name branch and the servers can
// record the name they were sent.
MetadataPtr To(std::string host, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  m->DstPort = port;
  return m;
}

// Each kind of outbound to `port`, with `tls` where the kind lets it be off, and REALITY when asked.
std::vector<std::pair<std::string, ProxyAdapterPtr>> Outbounds(uint16_t port, bool tls, bool reality) {
  // It has to be well formed, because the New functions parse the REALITY options and return an
  // error for a key they cannot read.
  const std::string key = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
  VmessOption vm;
  vm.Name = "vm";
  vm.Server = "127.0.0.1";
  vm.Port = port;
  vm.UUID = kUuid;
  vm.Cipher = "auto";
  vm.TLS = tls;
  VlessOption vl;
  vl.Name = "vl";
  vl.Server = "127.0.0.1";
  vl.Port = port;
  vl.UUID = kUuid;
  vl.TLS = tls;
  // No TLS flag is set for Trojan: its outbound goes through TLS even when tls is false.
  TrojanOption tj;
  tj.Name = "tj";
  tj.Server = "127.0.0.1";
  tj.Port = port;
  tj.Password = "pw";
  if (reality) {
    vm.RealityOpts.PublicKey = vl.RealityOpts.PublicKey = tj.RealityOpts.PublicKey = key;
  }
  std::vector<std::pair<std::string, ProxyAdapterPtr>> out;
  auto a = NewVmess(vm);
  auto b = NewVless(vl);
  auto c = NewTrojan(tj);
  // A failed construction is reported here and left out of the list, so the loops over the result
  // never meet a null adapter.
  EXPECT_TRUE(a && b && c);
  if (a) out.emplace_back("vmess", *a);
  if (b) out.emplace_back("vless", *b);
  if (c) out.emplace_back("trojan", *c);
  return out;
}

// Runs every kind of outbound against each row. The address prefix is checked separately from the
// cause, so the user can tell which server the message is about whatever went wrong.
TEST(VmessVlessTrojanDial, ErrorTexts) {
  // A port that was free a moment ago, so that connecting to it is refused.
  const uint16_t closed = testkit::FreeLoopbackPort();
  testkit::EchoServer plain;  // answers TLS with its own bytes: no handshake completes
  struct Case {
    const char* name;
    uint16_t port;
    bool tls;
    bool reality;
    std::string want;  // a part of the text
  } cases[] = {
      {"nothing listens", closed, false, false, "connection refused"},
      {"no TLS server", plain.Port(), true, false, ""},
      {"REALITY without fingerprint", plain.Port(), true, true,
       "REALITY is based on the fingerprinting TLS client: set a client-fingerprint to use it"},
  };
  for (const auto& c : cases) {
    for (auto& [kind, ob] : Outbounds(c.port, c.tls, c.reality)) {
      auto r = Await(ob->DialContext(Context::Background(), To("example.com", 80)));
      ASSERT_FALSE(r) << c.name << " " << kind;
      const std::string text = r.error().Text();
      const std::string prefix = "127.0.0.1:" + std::to_string(c.port) + " connect error: ";
      // rfind with position 0 looks at the start of the text alone, which makes this a starts-with
      // test.
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << c.name << " " << kind << ": " << text;
      // An empty want is found in any text, so the "no TLS server" row checks the prefix alone.
      EXPECT_NE(text.find(c.want), std::string::npos) << c.name << " " << kind << ": " << text;
    }
  }
}

// A host over 255 bytes fails the dial itself, so nothing reaches the server.
TEST(VmessVlessTrojanDial, LongHostIsRefusedBeforeAnythingIsWritten) {
  testkit::EchoServer echo;
  const std::map<std::string, std::string> want = {
      {"vmess", "vmess: destination host longer than 255 bytes"},
      {"vless", "vless: domain name too long"},
      {"trojan", ""},  // TLS fails first against the echo server; the address check is shared with SOCKS5
  };
  for (auto& [kind, ob] : Outbounds(echo.Port(), false, false)) {
    // 256 is one more than a single length byte can express, the smallest length that has to be
    // refused.
    auto r = Await(ob->DialContext(Context::Background(), To(std::string(256, 'a'), 80)));
    ASSERT_FALSE(r) << kind;
    // at throws for a kind missing from the map, so a new kind in Outbounds also needs an entry
    // here.
    EXPECT_NE(r.error().Text().find(want.at(kind)), std::string::npos) << kind << ": " << r.error().Text();
  }
}

// The VLESS server end behind the engine's XHTTP handler: reads the request, records its
// destination, answers and echoes.
struct VlessEchoServer {
  // One entry for each request that could be read, in order of arrival; "?" stands for a
  // destination that could not be converted.
  std::vector<std::string> destinations;
  std::unique_ptr<component::http::Server> http;
  uint16_t port = 0;

  Task<void> Serve(common::net::ConnPtr c) {
    auto req = co_await transport::vless::ReadRequest(*c);
    if (req) {
      auto dst = transport::vless::SocksaddrOf(req->dst);
      destinations.push_back(dst ? dst->String() : "?");
      // The response has to go out before any echoed byte, since the client expects it at the head
      // of the downstream.
      auto w = co_await c->Write(transport::vless::kResponse);
      std::vector<uint8_t> b(16 * 1024);
      // w carries the state of the latest write: the loop stops when a write failed, and a failed
      // read, which includes the end of the stream, breaks out of it.
      while (w) {
        auto r = co_await c->Read(b);
        if (!r) break;
        w = co_await c->Write(std::span<const uint8_t>(b.data(), *r));
      }
    }
    (void)c->Close();
  }

  Task<void> Start(transport::xhttp::Config cfg) {
    // The handler keeps a pointer to this object, so the object must stay in place and outlive
    // http.
    auto h = transport::xhttp::NewServerHandler(std::move(cfg),
                                                [this](common::net::ConnPtr c) { return Serve(c); });
    CO_ASSERT_TRUE(h);
    http = std::make_unique<component::http::Server>(*h);
    auto l = testkit::ListenLoopback();
    // The listener picks the port, so the member is 0 until Start has run and the client options
    // can be filled in only afterwards.
    port = l->ListenAddr().Endpoint().port;
    auto ex = co_await boost::asio::this_coro::executor;
    // Detached: Start returns at once while the server goes on accepting until it is closed.
    boost::asio::co_spawn(ex, http->Serve(l), boost::asio::detached);
  }
};

Task<Result<std::string>> ReadExactly(common::net::Conn& c, size_t n) {
  // Sized in advance because ReadFull fills the span in place. A stream that ends before n bytes
  // gives an error, not a shorter string.
  std::string s(n, '\0');
  auto r =
      co_await transport::socks5::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  if (!r) co_return common::Fail(r.error());
  co_return s;
}

// Sends a VLESS stream through the XHTTP tunnel and expects the bytes back unchanged. Client and
// server are given the same host and path, which the handler needs to recognise the tunnel.
TEST(VlessXhttp, StreamThroughTheEngineServer) {
  VlessEchoServer server;
  testkit::RunCo([&]() -> Task<void> {
    transport::xhttp::Config cfg;
    cfg.Host = "xh.test";
    cfg.Path = "/tunnel";
    co_await server.Start(cfg);
    // Ends the server on every way out, so the loop runs dry.
    struct Closer {
      VlessEchoServer& s;
      ~Closer() {
        // http is still null if Start gave up early: its assertion leaves Start but not this test
        // body.
        if (s.http) s.http->Close();
      }
    } closer{server};
    VlessOption o;
    o.Name = "vl";
    o.Server = "127.0.0.1";
    o.Port = server.port;
    o.UUID = kUuid;
    o.Network = "xhttp";
    o.XHTTPOpts.Host = "xh.test";
    o.XHTTPOpts.Path = "/tunnel";
    // With 3000 bytes to send and at most 1000 in a post, an upload made of posts cannot fit into
    // one, so their order and joining are tested too.
    o.XHTTPOpts.ScMaxEachPostBytes = "1000";
    // No keep-alive pings, whose timer would hold the loop past the test.
    o.XHTTPOpts.ReuseSettings = XHTTPReuseSettings{.HKeepAlivePeriod = -1};
    auto ob = NewVless(o);
    if (!ob) ADD_FAILURE() << ob.error().Text();
    CO_ASSERT_TRUE(ob);
    auto bg = Context::Background();
    auto dst = To("echo.test", 80);
    auto c = co_await (*ob)->DialContext(bg, dst);
    CO_ASSERT_TRUE(c);
    std::string data(3000, 'x');
    // The alphabet repeats every 26 bytes, while the posts break at 1000, which is not a multiple
    // of 26; pieces put together in the wrong order would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    auto w = co_await (*c)->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    CO_ASSERT_TRUE(w);
    auto back = co_await ReadExactly(**c, data.size());
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*back == data);
    (void)(*c)->Close();
    // Closed while the loop still runs, so that work belonging to the outbound can finish there.
    EXPECT_TRUE((*ob)->Close());
  });
  // A single entry shows that the whole exchange used one VLESS request, however many HTTP
  // requests carried it.
  EXPECT_EQ(server.destinations, std::vector<std::string>{"echo.test:80"});
}

// What a dial over XHTTP says when its HTTP version cannot be had.
TEST(VlessXhttp, DialErrors) {
  // One closed port serves all rows: the HTTP/3 rows must fail for their own reason, and the last
  // one is the row that has to report the refused connection.
  const uint16_t closed = testkit::FreeLoopbackPort();
  struct Case {
    const char* name;
    std::vector<std::string> alpn;
    bool tls;
    bool reality;
    std::string want;
  } cases[] = {
      {"HTTP/3 without TLS", {"h3"}, false, false, "xhttp HTTP/3 requires TLS"},
      {"HTTP/3 with REALITY", {"h3"}, true, true, "xhttp HTTP/3 does not support reality"},
      {"HTTP/3", {"h3"}, true, false, transport::xhttp::ErrHTTP3NotBuilt.Text()},
      {"HTTP/2, nothing listens", {}, false, false, "connection refused"},
  };
  for (const auto& c : cases) {
    VlessOption o;
    o.Name = "vl";
    o.Server = "127.0.0.1";
    o.Port = closed;
    o.UUID = kUuid;
    o.Network = "xhttp";
    o.ALPN = c.alpn;
    o.TLS = c.tls;
    o.XHTTPOpts.Mode = "packet-up";
    // The fingerprint is set along with REALITY because without one the dial would end with the
    // fingerprint message seen in ErrorTexts and never reach the HTTP/3 check.
    if (c.reality) {
      o.RealityOpts.PublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
      o.ClientFingerprint = "chrome";
    }
    auto ob = NewVless(o);
    // Building the outbound has to succeed in every row; these errors belong to the dial or to the
    // first exchange.
    ASSERT_TRUE(ob) << c.name << ": " << ob.error().Text();
    const std::string text = testkit::RunCo([&]() -> Task<std::string> {
      auto bg = Context::Background();
      auto dst = To("echo.test", 80);
      auto conn = co_await (*ob)->DialContext(bg, dst);
      if (!conn) co_return conn.error().Text();
      // The tunnel may be handed out first; its first exchange then fails.
      auto w = co_await (*conn)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2));
      std::vector<uint8_t> b(16);
      auto r = co_await (*conn)->Read(b);
      (void)(*conn)->Close();
      // The earliest error wins: a dial error has returned above, then the write's, then the
      // read's. If all three succeed, "no error" contains none of the wanted texts and the row
      // fails.
      co_return !w ? w.error().Text() : !r ? r.error().Text() : std::string("no error");
    });
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
    (void)(*ob)->Close();
  }
}

// The Trojan server end inside a Shadowsocks layer, behind socat's TLS: decrypts, reads the
// request, records its destination and key, and echoes what follows.
struct TrojanSSServer {
  // cipher and listener must be set before Accept is started, since Serve and Accept use them
  // without a check.
  transport::shadowsocks::core::CipherPtr cipher = nullptr;
  std::vector<std::string> destinations = {};
  std::vector<bool> key_ok = {};
  uint16_t port = 0;
  common::net::ListenerPtr listener = nullptr;

  // Reads until the Trojan header is complete, then echoes. The header can arrive in pieces, so
  // have collects the decrypted bytes and is decoded again from its start after each read.
  Task<void> Serve(common::net::ConnPtr raw) {
    auto c = cipher->StreamConn(raw);
    std::vector<uint8_t> have;
    for (;;) {
      // Three outcomes: an error ends the connection, a value means the header is complete, and
      // neither means that need bytes are required in total.
      auto d = transport::trojan::DecodeHeader(have);
      if (!d) break;
      if (d->value) {
        destinations.push_back(d->value->addr.String());
        key_ok.push_back(d->value->key == transport::trojan::Key("pw"));
        // An empty write would send an empty chunk, which readers take as an error.
        Result<size_t> w = size_t{0};
        // The read that completed the header may have brought payload with it. With 70 bytes in
        // have and 60 consumed, the last 10 are echoed before anything new is read, or the client
        // would miss them.
        if (have.size() > d->consumed)
          w = co_await c->Write(std::span<const uint8_t>(have).subspan(d->consumed));
        std::vector<uint8_t> b(16 * 1024);
        while (w) {
          auto r = co_await c->Read(b);
          if (!r) break;
          w = co_await c->Write(std::span<const uint8_t>(b.data(), *r));
        }
        // The inner loop ends when the stream does, so nothing is left for the outer one to
        // decode.
        break;
      }
      const size_t at = have.size();
      // need is the total length, not the missing part. Taking at least at + 1 keeps the read span
      // from being empty: with 5 bytes held and a need of 5, one more is asked for.
      have.resize(std::max(d->need, at + 1));
      auto r = co_await c->Read(std::span<uint8_t>(have).subspan(at));
      if (!r) break;
      // Cut back to what really arrived, so that the decoder never takes the zero bytes added by
      // the resize for input.
      have.resize(at + *r);
    }
    (void)c->Close();
  }
  // Gives each connection a coroutine of its own and ends when the listener is closed, which is
  // what Closer does in the test.
  Task<void> Accept() {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, Serve(*c), boost::asio::detached);
    }
  }
};

// The layers from the outside are TLS, ended by socat, then Shadowsocks, then the Trojan request,
// both handled by TrojanSSServer. A mistake in their order would leave the server unable to decode
// the header.
TEST(TrojanSSOpts, ShadowsocksLayerInsideTLS) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat missing";
  testkit::TempDir dir;
  const std::string pin = adapter::testutil::MakeCertificate(dir, "localhost");
  ASSERT_FALSE(pin.empty());
  // A method in lower case is found: the cipher table compares names in upper case.
  for (const char* method : {"", "aes-256-gcm", "CHACHA20-IETF-POLY1305"}) {
    SCOPED_TRACE(method);
    // The empty method is replaced on the server side alone, while the client gets it as it is;
    // the row passes when the client's default is AES-128-GCM.
    auto cipher = transport::shadowsocks::core::PickCipher(*method ? method : "AES-128-GCM", {}, "secret");
    ASSERT_TRUE(cipher);
    TrojanSSServer server{.cipher = *cipher};
    const uint16_t tls_port = testkit::FreeLoopbackPort();
    // Declared outside the coroutine so that the process lives until the loop has finished.
    std::unique_ptr<testkit::Peer> socat;
    testkit::RunCo([&]() -> Task<void> {
      // Opened before socat is started, because socat's command line needs the port to forward to.
      server.listener = testkit::ListenLoopback();
      server.port = server.listener->ListenAddr().Endpoint().port;
      socat = std::make_unique<testkit::Peer>(
          std::vector<std::string>{
              "socat",
              "openssl-listen:" + std::to_string(tls_port) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                  (dir.Path() / "cert.pem").string() + ",key=" + (dir.Path() / "key.pem").string(),
              "tcp:127.0.0.1:" + std::to_string(server.port)},
          dir.Path() / "socat.log");
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, server.Accept(), boost::asio::detached);
      struct Closer {
        TrojanSSServer& s;
        ~Closer() { (void)s.listener->Close(); }
      } closer{server};
      // The process takes a moment to open its port, and dialling sooner would be refused.
      CO_ASSERT_TRUE(testkit::WaitListening(tls_port));
      TrojanOption o;
      o.Name = "tj";
      o.Server = "127.0.0.1";
      o.Port = tls_port;
      o.Password = "pw";
      o.SNI = "localhost";
      // The client accepts the test's own certificate by this pinned fingerprint.
      o.Fingerprint = pin;
      o.SSOpts = {.Enabled = true, .Method = method, .Password = "secret"};
      auto ob = NewTrojan(o);
      if (!ob) ADD_FAILURE() << ob.error().Text();
      CO_ASSERT_TRUE(ob);
      auto bg = Context::Background();
      auto dst = To("echo.test", 80);
      auto c = co_await (*ob)->DialContext(bg, dst);
      if (!c) ADD_FAILURE() << c.error().Text();
      CO_ASSERT_TRUE(c);
      // A Shadowsocks AEAD chunk holds at most 16383 bytes, so 40000 bytes need at least three and
      // the test crosses chunk borders in both directions.
      const std::string data(40000, 'z');
      auto w = co_await (*c)->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      CO_ASSERT_TRUE(w);
      auto back = co_await ReadExactly(**c, data.size());
      // The TLS side of a failure is visible in socat's log alone, so the log is added to the
      // message.
      if (!back) ADD_FAILURE() << back.error().Text() << "\n" << testkit::ReadFile(dir.Path() / "socat.log");
      CO_ASSERT_TRUE(back);
      EXPECT_TRUE(*back == data);
      (void)(*c)->Close();
    });
    EXPECT_EQ(server.destinations, std::vector<std::string>{"echo.test:80"});
    // One element, and true: exactly one header was decoded and its key matched the password "pw".
    EXPECT_EQ(server.key_ok, std::vector<bool>{true});
  }
}

// A gun server end over cleartext HTTP/2 that takes each upload whole: the VLESS request in its
// gun messages is read, and the answer is the VLESS response and the payload echoed back.
struct GunVlessServer {
  // Copies of the requests, kept so that the test can look at path and host after the exchange.
  std::vector<component::http::Request> requests;
  std::vector<std::string> destinations;
  int connections = 0;
  common::net::ListenerPtr listener;
  // The handler captures this, so the struct must not be copied or moved once made. It answers
  // after the entire body has arrived, which is why the client has to close its writing side
  // first.
  component::http::Server http{[this](component::http::Request& req) -> Task<component::http::Response> {
    requests.push_back(req);
    transport::gun::FrameReader reader;
    std::vector<uint8_t> up;
    component::http::Response res;
    res.status = 200;
    res.header.Set("Content-Type", "application/grpc");
    // Feed strips the gun message framing and collects the payload in up; a body it cannot parse
    // gets status 400.
    if (!reader.Feed(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size()),
            up)) {
      res.status = 400;
      co_return res;
    }
    auto d = transport::vless::DecodeRequest(up);
    // A request without a value is incomplete, and since the body is already whole no more bytes
    // can follow, so that is refused like a malformed one.
    if (!d || !d->value) {
      res.status = 400;
      co_return res;
    }
    auto dst = transport::vless::SocksaddrOf(d->value->dst);
    destinations.push_back(dst ? dst->String() : "?");
    std::string down(transport::vless::kResponse.begin(), transport::vless::kResponse.end());
    // Everything after the consumed bytes is payload. Response and payload go back joined in a
    // single gun message.
    down.append(up.begin() + static_cast<std::ptrdiff_t>(d->consumed), up.end());
    std::vector<uint8_t> msg(transport::gun::HeaderLen(down.size()));
    // The buffer gets the length HeaderLen gives, then is cut to what PutHeader says it wrote, so
    // no stray bytes stand before the payload.
    msg.resize(transport::gun::PutHeader(msg, down.size()));
    res.body.assign(msg.begin(), msg.end());
    res.body += down;
    co_return res;
  }};

  Task<void> Accept() {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      // Counts TCP connections, not streams; the test compares this with the number of requests to
      // see the pooling.
      ++connections;
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, http.ServeConn(*c), boost::asio::detached);
    }
  }
};

// VLESS over gun without TLS: the request shape, the pool's single connection for two streams, and
// the data both ways.
TEST(VlessGrpc, StreamsShareOnePooledConnection) {
  GunVlessServer server;
  uint16_t port = 0;
  testkit::RunCo([&]() -> Task<void> {
    server.listener = testkit::ListenLoopback();
    port = server.listener->ListenAddr().Endpoint().port;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, server.Accept(), boost::asio::detached);
    struct Closer {
      GunVlessServer& s;
      // The listener is closed first, so no new connection comes in while the server is shutting
      // down the existing ones.
      ~Closer() {
        (void)s.listener->Close();
        s.http.Close();
      }
    } closer{server};
    VlessOption o;
    o.Name = "vl";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UUID = kUuid;
    o.Network = "grpc";
    o.GrpcOpts.GrpcServiceName = "svc";
    auto ob = NewVless(o);
    CO_ASSERT_TRUE(ob);
    // The streams run one after the other through the same outbound, so the second one must find
    // the first one's connection still open in the pool.
    for (const std::string host : {"one.test", "two.test"}) {
      auto bg = Context::Background();
      auto dst = To(host, 443);
      auto c = co_await (*ob)->DialContext(bg, dst);
      if (!c) ADD_FAILURE() << c.error().Text();
      CO_ASSERT_TRUE(c);
      const std::string data = "through gun to " + host;
      auto w = co_await (*c)->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      CO_ASSERT_TRUE(w);
      // Ends the upload. The server above answers once the body is complete, so without this the
      // read below would wait for ever.
      auto cw = co_await (*c)->CloseWrite();
      if (!cw) ADD_FAILURE() << cw.error().Text();
      auto back = co_await ReadExactly(**c, data.size());
      if (!back) ADD_FAILURE() << back.error().Text();
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(*back, data);
      (void)(*c)->Close();
    }
    EXPECT_TRUE((*ob)->Close());
  });
  EXPECT_EQ(server.destinations, (std::vector<std::string>{"one.test:443", "two.test:443"}));
  EXPECT_EQ(server.connections, 1);  // no limits: one HTTP/2 connection carries every stream
  // Stops the test before the indexing below if a request is missing.
  ASSERT_EQ(server.requests.size(), 2u);
  // The path is built from GrpcServiceName "svc" and the method name Tun.
  EXPECT_EQ(server.requests[0].url, "/svc/Tun");
  // Without servername the gun host is the whole server address.
  EXPECT_EQ(server.requests[0].host, "127.0.0.1:" + std::to_string(port));
}

// VLESS over the engine's own WebSocket server end: each request's head is kept, the stream served
// by the VLESS echo.
struct WsVlessServer {
  // Lends its Serve coroutine and its list of destinations; its own HTTP server is never started.
  VlessEchoServer vless;
  std::vector<component::http::Request> requests;
  common::net::ListenerPtr listener;
  component::http::Server http{[this](component::http::Request& req) -> Task<component::http::Response> {
    // Stored before the upgrade is tried, so a refused request can be inspected as well.
    requests.push_back(req);
    // After the upgrade the connection is handed to the VLESS echo, which then speaks raw VLESS
    // inside the WebSocket frames or, for the HTTP-upgrade forms, on the bare stream.
    auto res = transport::vmess::StreamUpgradedWebsocketConn(
        req, [this](common::net::ConnPtr c) -> Task<void> { return vless.Serve(c); });
    if (!res) {
      component::http::Response bad;
      bad.status = 400;
      co_return bad;
    }
    co_return std::move(*res);
  }};
  Task<void> Accept() {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, http.ServeConn(*c), boost::asio::detached);
    }
  }
};

// Early data (by path and by header), the HTTP-upgrade forms and the plain request's disguise.
TEST(VlessWebsocket, FormsAgainstTheEngineServer) {
  struct Case {
    const char* name;
    WSOptions ws;
    // What the upgrade request shows: its Host, whether it carries early data and a WebSocket key,
    // and whether the user agent is a browser's.
    std::string host;  // empty: a random host (not the server address)
    bool early;
    bool key;
    bool browser;
  } cases[] = {
      {"plain", {.Path = "/ws"}, "", false, true, true},
      {"Host header", {.Path = "/ws", .Headers = {{"HOST", "h.test"}}}, "h.test", false, true, false},
      {"early data by path", {.Path = "/ws?ed=2048"}, "", true, true, true},
      {"early data in a header",
       {.Path = "/ws", .MaxEarlyData = 2048, .EarlyDataHeaderName = "Sec-WebSocket-Protocol"},
       "",
       true,
       true,
       true},
      {"http upgrade", {.Path = "/up", .V2rayHttpUpgrade = true}, "", false, false, true},
      {"http upgrade, fast open",
       {.Path = "/up", .V2rayHttpUpgrade = true, .V2rayHttpUpgradeFastOpen = true},
       "",
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps the recorded requests and destinations apart.
    WsVlessServer server;
    testkit::RunCo([&]() -> Task<void> {
      server.listener = testkit::ListenLoopback();
      const uint16_t port = server.listener->ListenAddr().Endpoint().port;
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, server.Accept(), boost::asio::detached);
      struct Closer {
        WsVlessServer& s;
        ~Closer() {
          (void)s.listener->Close();
          s.http.Close();
        }
      } closer{server};
      VlessOption o;
      o.Name = "vl";
      o.Server = "127.0.0.1";
      o.Port = port;
      o.UUID = kUuid;
      o.Network = "ws";
      o.WSOpts = c.ws;
      auto ob = NewVless(o);
      CO_ASSERT_TRUE(ob);
      auto bg = Context::Background();
      auto dst = To("echo.test", 80);
      auto conn = co_await (*ob)->DialContext(bg, dst);
      if (!conn) ADD_FAILURE() << conn.error().Text();
      CO_ASSERT_TRUE(conn);
      // Short enough to fit, together with the VLESS header, into the 2048 bytes of early data, so
      // those rows can carry the entire first write in the upgrade request.
      const std::string data = "over the websocket";
      auto w = co_await (*conn)->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      CO_ASSERT_TRUE(w);
      auto back = co_await ReadExactly(**conn, data.size());
      if (!back) ADD_FAILURE() << back.error().Text();
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(*back, data);
      (void)(*conn)->Close();
    });
    EXPECT_EQ(server.vless.destinations, std::vector<std::string>{"echo.test:80"});
    // One request also when early data is used: the data rides in the upgrade itself and not in a
    // second request.
    ASSERT_EQ(server.requests.size(), 1u);
    const auto& req = server.requests[0];
    if (c.host.empty()) {
      EXPECT_NE(req.host.find('.'), std::string::npos) << req.host;
      EXPECT_EQ(req.host.find("127.0.0.1"), std::string::npos) << req.host;
    } else {
      EXPECT_EQ(req.host, c.host);
    }
    // The ed=2048 path form ends up in the same header as the form that names it, so both rows
    // expect it. The HTTP-upgrade rows expect no key, as they skip the WebSocket handshake.
    EXPECT_EQ(req.header.Has("Sec-WebSocket-Protocol"), c.early);
    EXPECT_EQ(req.header.Has("Sec-WebSocket-Key"), c.key);
    const std::string agent(req.header.Get("User-Agent").value_or(""));
    // Giving a Host header, in any letter case, turns off both the random host and the browser
    // agent, which is why the "HOST" row expects false.
    EXPECT_EQ(agent.rfind("Mozilla/", 0) == 0, c.browser) << agent;
  }
}

// The server name and the protocols of the first ClientHello in openssl's trace; empty when none.
std::pair<std::string, std::vector<std::string>> HelloOf(const std::string& trace) {
  std::pair<std::string, std::vector<std::string>> out;
  const size_t hello = trace.find("ClientHello");
  if (hello == std::string::npos) return out;
  // Searched from the ClientHello on, so that extensions printed earlier in the trace are not
  // picked up.
  if (size_t sni = trace.find("extension_type=server_name", hello); sni != std::string::npos) {
    const size_t line = trace.find('\n', sni) + 1;
    const size_t end = trace.find('\n', line);
    const std::string dump = trace.substr(line, end - line);
    // The ASCII column after the hex: the two length fields and the type byte come first.
    const size_t ascii = dump.find_last_of(' ') + 1;
    // For sni.test the column has 13 characters: 2 for the list length, 1 for the type, 2 for the
    // name length, then the 8 of the name. One dump line is read, so test names have to be short
    // enough to fit on it.
    out.first = dump.substr(ascii + 5);
  }
  if (size_t alpn = trace.find("application_layer_protocol_negotiation", hello); alpn != std::string::npos) {
    size_t line = trace.find('\n', alpn) + 1;
    for (;;) {
      const size_t end = trace.find('\n', line);
      std::string l = trace.substr(line, end - line);
      // The protocols stand one to a line until the next extension begins. A last line without its
      // line break is dropped, as it may be half printed.
      if (l.find("extension_type=") != std::string::npos || end == std::string::npos) break;
      l.erase(0, l.find_first_not_of(' '));
      out.second.push_back(l);
      line = end + 1;
    }
  }
  return out;
}

// The TLS server name and protocols each carrier offers, seen by openssl s_server.
TEST(CarrierTLS, ServerNameAndProtocols) {
  // Each row dials a real TLS server and reads the offered name and protocols from its trace.
  // Nothing past the handshake matters, as openssl does not speak the proxy protocols.
  testkit::TempDir dir;
  ASSERT_FALSE(adapter::testutil::MakeCertificate(dir, "localhost").empty());
  const std::string cert = (dir.Path() / "cert.pem").string(), key = (dir.Path() / "key.pem").string();
  struct Case {
    const char* name;
    std::function<Result<ProxyAdapterPtr>(uint16_t port)> make;
    std::string sni;
    std::vector<std::string> alpn;
  };
  // Returns the general adapter pointer, so that rows for both kinds fit the same make function.
  auto vmess = [](uint16_t port, std::string network, std::string servername, std::vector<std::string> alpn,
                  std::map<std::string, std::string> ws_headers) -> Result<ProxyAdapterPtr> {
    VmessOption o;
    o.Name = "vm";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UUID = kUuid;
    o.Cipher = "auto";
    o.TLS = true;
    o.SkipCertVerify = true;
    o.Network = std::move(network);
    o.ServerName = std::move(servername);
    o.ALPN = std::move(alpn);
    o.WSOpts.Headers = std::move(ws_headers);
    auto r = NewVmess(o);
    if (!r) return common::Fail(r.error());
    return ProxyAdapterPtr(*r);
  };
  auto trojan = [](uint16_t port, std::string network,
                   std::vector<std::string> alpn) -> Result<ProxyAdapterPtr> {
    TrojanOption o;
    o.Name = "tj";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = "pw";
    o.SNI = "sni.test";
    o.SkipCertVerify = true;
    o.Network = std::move(network);
    o.ALPN = std::move(alpn);
    auto r = NewTrojan(o);
    if (!r) return common::Fail(r.error());
    return ProxyAdapterPtr(*r);
  };
  const std::vector<Case> cases = {
      {"trojan plain TLS", [&](uint16_t p) { return trojan(p, "", {}); }, "sni.test", {"h2", "http/1.1"}},
      {"trojan h2 is plain TLS",
       [&](uint16_t p) { return trojan(p, "h2", {}); },
       "sni.test",
       {"h2", "http/1.1"}},
      {"trojan ws", [&](uint16_t p) { return trojan(p, "ws", {}); }, "sni.test", {"http/1.1"}},
      {"trojan ws with alpn", [&](uint16_t p) { return trojan(p, "ws", {"x"}); }, "sni.test", {"x"}},
      {"trojan grpc", [&](uint16_t p) { return trojan(p, "grpc", {"x"}); }, "sni.test", {"h2"}},
      {"vmess tcp with alpn",
       [&](uint16_t p) {
         // x and y are no real protocol names, so finding them in the hello proves that they came
         // from the option and in which order.
         return vmess(p, "tcp", "a.test", {"x", "y"}, {});
       },
       "a.test",
       {"x", "y"}},
      {"vmess xhttp is plain TCP",
       [&](uint16_t p) { return vmess(p, "xhttp", "a.test", {"x"}, {}); },
       "a.test",
       {"x"}},
      {"vmess h2 offers h2 alone",
       [&](uint16_t p) { return vmess(p, "h2", "a.test", {"x"}, {}); },
       "a.test",
       {"h2"}},
      {"vmess ws: the Host header names the server",
       [&](uint16_t p) {
         // The header key is in lower case here and capitalised in the next row; both must be
         // recognised. The x is dropped, since VMess over WebSocket offers http/1.1 alone, while
         // the Trojan row above keeps it.
         return vmess(p, "ws", "", {"x"}, {{"host", "h.test"}});
       },
       "h.test",
       {"http/1.1"}},
      {"vmess ws: servername wins",
       [&](uint16_t p) {
         // With both a servername and a Host header given, the TLS name follows the first.
         return vmess(p, "ws", "a.test", {}, {{"Host", "h.test"}});
       },
       "a.test",
       {"http/1.1"}},
      {"vmess grpc", [&](uint16_t p) { return vmess(p, "grpc", "a.test", {"x"}, {}); }, "a.test", {"h2"}},
  };
  for (const auto& c : cases) {
    // The -trace flag makes openssl print the hello that HelloOf reads. A fresh server for each
    // row means the first hello in its output belongs to that row.
    component::tls::testutil::OpenSslServer server({"-cert", cert, "-key", key, "-trace"});
    ASSERT_NE(server.port, 0) << c.name;
    auto ob = c.make(server.port);
    ASSERT_TRUE(ob) << c.name << ": " << ob.error().Text();
    testkit::RunCo([&]() -> Task<void> {
      // The peer never answers the proxy request, so the dial may not end by itself; the context
      // is there to stop it once the hello has been seen.
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      auto ex = co_await boost::asio::this_coro::executor;
      // Captures nothing and takes its arguments by value: they are copied into the coroutine's
      // frame, while captures would be lost if the lambda went away before the detached coroutine.
      auto dial = [](ProxyAdapterPtr o, Context ctx) -> Task<void> {
        auto dst = To("example.com", 80);
        auto c = co_await o->DialContext(ctx, dst);
        if (!c) co_return;
        // A gun or ws stream starts with its first write.
        auto w = co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2));
        (void)w;
        (void)(*c)->Close();
      };
      boost::asio::co_spawn(ex, dial(*ob, ctx), boost::asio::detached);
      // Until openssl has printed the whole hello; the bound only keeps a broken dial from hanging.
      for (int i = 0; i < 400 && server.peer->Output().find(
                                     "extension_type=", server.peer->Output().find("application_layer")) ==
                                     std::string::npos;
           ++i) {
        // 400 waits of 25 ms make 10 seconds at most. The loop looks for an extension printed
        // after the protocols, because that shows their list is complete; while they are missing,
        // the inner find returns npos and so does the outer one.
        co_await testkit::Sleep(std::chrono::milliseconds(25));
      }
      // Releases a dial that is still waiting, so that the loop can run out of work and RunCo
      // return.
      cancel();
      (void)(*ob)->Close();
    });
    const auto [sni, alpn] = HelloOf(server.peer->Output());
    EXPECT_EQ(sni, c.sni) << c.name;
    EXPECT_EQ(alpn, c.alpn) << c.name;
  }
}

}  // namespace
}  // namespace adapter::outbound
