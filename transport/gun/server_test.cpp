// The gun client against the gun server: over cleartext HTTP/2, over TLS with ALPN h2, and through
// nginx's grpc_pass; what the server passes on to its fallback.
#include "transport/gun/server.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/runtime.h"
#include "common/sync/event.h"
#include "component/http/http2_client.h"
#include "component/http/http_testutil.h"
#include "component/tls/tls_conn.h"
#include "test/kit/co_assert.h"
#include "test/kit/peer.h"
#include "test/kit/run.h"
#include "test/kit/tcp_listener.h"
#include "test/kit/tcp_pair.h"
#include "test/kit/temp_dir.h"
#include "transport/gun/codec.h"
#include "transport/gun/gun.h"
#include "transport/socks5/stream.h"

namespace transport::gun {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using component::http::Request;
using component::http::Response;
using testkit::Bytes;

// Each read of up to 16 KiB goes back as one message, so the echo's boundaries need not match the
// sender's. Any read error, the end of the upload included, ends the loop; returning from here is
// what ends the response stream.
Task<void> Echo(ConnPtr c) {
  std::vector<uint8_t> b(16 * 1024);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    auto w = co_await c->Write(std::span<const uint8_t>(b.data(), *r));
    if (!w) break;
  }
  (void)c->Close();
}

// Status 418 tells this answer apart from the server's own 404 and from a gun stream's 200.
Task<Response> Fallback(Request& req) {
  Response r;
  r.status = 418;
  r.body = req.method + " " + req.url;
  co_return r;
}

// Takes the connection by value, so a detached caller keeps it alive until the read is over.
Task<Result<std::string>> ReadExactly(ConnPtr c, size_t n) {
  std::string s(n, '\0');
  const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(s.data()), n);
  auto r = co_await socks5::ReadFull(*c, into);
  if (!r) co_return common::Fail(r.error());
  co_return s;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Steps of 7 through 26 letters give a, h, o, v, c and so on, visiting each letter once before
  // repeating. Bytes lost or shifted therefore show up unless the shift is a multiple of 26.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Shared by Exercise and its detached reader through a shared_ptr, since a failed assertion can
// end Exercise while the reader still runs.
struct Got {
  Result<std::string> data = std::string();
  common::sync::Event done;
};

Task<void> ReadInto(ConnPtr c, size_t n, std::shared_ptr<Got> got) {
  // The result is stored before the event is set, because the waiter looks at `data` as soon as it
  // wakes.
  got->data = co_await ReadExactly(c, n);
  got->done.Set();
}

// Payloads around the message and window sizes echo back whole, in both directions at once for the
// large one (which outgrows every flow-control window on the way), then the stream ends cleanly.
Task<void> Exercise(ConnPtr conn) {
  // 70000 bytes exceed HTTP/2's initial window of 65535 and Echo's 16384-byte buffer, so that echo
  // comes back in at least five messages.
  for (size_t n : {size_t{1}, size_t{127}, size_t{128}, size_t{70000}}) {
    auto data = Pattern(n);
    auto w = co_await conn->Write(Bytes(data));
    if (!w) ADD_FAILURE() << w.error().Text();
    CO_ASSERT_TRUE(w);
    auto back = co_await ReadExactly(conn, n);
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*back == data) << n;
  }
  auto big = Pattern(3 << 20);
  auto ex = co_await asio::this_coro::executor;
  auto got = std::make_shared<Got>();
  // The reader has to run beside the writes. If nobody read the echo, the receive window would
  // fill, Echo would block in its write and stop reading, and the writes below would stall in
  // turn.
  asio::co_spawn(ex, ReadInto(conn, big.size(), got), asio::detached);
  // 3 MiB is 3145728 bytes: 31 pieces of 100000 and a last one of 45728, which substr cuts to what
  // is left.
  for (size_t off = 0; off < big.size(); off += 100000) {
    auto piece = std::string_view(big).substr(off, 100000);
    auto w = co_await conn->Write(Bytes(piece));
    if (!w) ADD_FAILURE() << w.error().Text();
    CO_ASSERT_TRUE(w);
  }
  const auto bg = common::Context::Background();
  (void)co_await got->done.Wait(bg);
  CO_ASSERT_TRUE(got->data);
  EXPECT_TRUE(*got->data == big);
  // Ends the upload only. Echo's next read then fails, its handler returns and the response ends,
  // which must reach this side as a plain end of stream and not as an error.
  auto cw = co_await conn->CloseWrite();
  CO_ASSERT_TRUE(cw);
  auto end = co_await testkit::ReadText(conn, 10);
  CO_ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(common::errors::ErrEOF)) << end.error().Text();
  (void)conn->Close();
}

component::http::Server NewServer(component::http::Handler fallback = {}) {
  // The same service name goes to both calls, as the handler and the options each derive the path
  // from it.
  return component::http::Server(NewServerHandler("svc", Echo, std::move(fallback)), ServerOptionsFor("svc"));
}

TEST(GunServer, ClientOverCleartextHttp2) {
  auto server = NewServer();
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    asio::co_spawn(ex, server.ServeConn(b), asio::detached);
    ConnPtr conn_a = a;
    // Hands over the prepared connection whatever address is asked for, so both streams of this
    // test have to run over that one connection.
    DialFunc dial = [conn_a](common::Context, std::string, std::string) -> Task<Result<ConnPtr>> {
      co_return conn_a;
    };
    Client client(
        [&] {
          return std::make_shared<Transport>(dial, std::nullopt, Config{"svc", "", "x.test", 0});
        },
        0, 0, 0);
    // Two streams at once share the connection.
    auto one = co_await client.Dial();
    CO_ASSERT_TRUE(one);
    auto two = co_await client.Dial();
    CO_ASSERT_TRUE(two);
    // Written before the other stream's long exchange and read only after it, so this echo waits
    // unread meanwhile: neither stream may hold up the other or take its bytes.
    auto w = co_await (*two)->Write(Bytes("second"));
    CO_ASSERT_TRUE(w);
    co_await Exercise(*one);
    auto back = co_await ReadExactly(*two, 6);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, "second");
    // The stream reports the address of the connection it runs on.
    EXPECT_EQ((*two)->RemoteAddr().String(), a->RemoteAddr().String());
    (void)(*two)->Close();
    (void)client.Close();
    server.Close();
  });
}

// `server` and `cfg` outlive the connection.
Task<void> ServeTls(component::http::Server& server, const component::tls::Config& cfg, ConnPtr raw) {
  auto t = component::tls::TlsConn::Server(raw, cfg);
  if (!t) co_return;
  auto bg = common::Context::Background();
  auto hs = co_await (*t)->Handshake(std::move(bg));
  // A failed handshake just ends the task; the test judges the outcome from the client's side.
  if (!hs) co_return;
  co_await server.ServeConn(*t);
}

TEST(GunServer, ClientOverTls) {
  auto chain = component::tls::testutil::MakeChain();
  // In the second case the client offers both protocols and the server knows only http/1.1, so
  // they agree on that and the client has to turn it down.
  struct Case {
    std::vector<std::string> server_alpn;
    std::string error;  // empty: the stream works
  } cases[] = {
      {{"h2", "http/1.1"}, ""},
      {{"http/1.1"}, "http2: unexpected ALPN protocol http/1.1, want h2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    component::tls::Config scfg;
    // The leaf comes first and the intermediate that signed it next, the order in which TLS sends
    // a chain.
    scfg.certificates = {*component::tls::Certificate::FromPEM(
        chain.leaf.cert_pem + chain.intermediate.cert_pem, chain.leaf.key_pem)};
    scfg.next_protos = c.server_alpn;
    auto server = NewServer();
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      asio::co_spawn(ex, ServeTls(server, scfg, b), asio::detached);
      ConnPtr conn_a = a;
      DialFunc dial = [conn_a](common::Context, std::string, std::string) -> Task<Result<ConnPtr>> {
        co_return conn_a;
      };
      vmess::TLSConfig tls;
      tls.Host = "localhost";
      // The client is given no root for the generated chain, so verification could not succeed.
      tls.SkipCertVerify = true;
      tls.NextProtos = {"h2", "http/1.1"};
      Transport t(dial, tls, Config{"svc", "", "localhost", 0});
      auto conn = co_await t.Dial();
      CO_ASSERT_TRUE(conn);  // failures show on the first read
      if (c.error.empty()) {
        co_await Exercise(*conn);
      } else {
        // Dial has already reported success, so a read is what brings the ALPN error to light.
        auto r = co_await testkit::ReadText(*conn, 1);
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), c.error);
        (void)(*conn)->Close();
      }
      t.Close();
      server.Close();
    });
  }
}

TEST(GunServer, ThroughNginxGrpcPass) {
  auto server = NewServer();
  // Opened before nginx starts, because its port goes into the nginx configuration below.
  auto listener = testkit::ListenLoopback();
  common::Spawn(server.Serve(listener));
  const uint16_t up = listener->ListenAddr().ToAddrPort()->Port();
  component::http::testutil::Nginx nginx;
  // client_max_body_size 0 lifts nginx's default limit of 1 MB, which the 3 MiB upload in Exercise
  // would break. The hour-long timeouts keep nginx from cutting a quiet stream.
  ASSERT_TRUE(
      nginx.Start("server { listen 127.0.0.1:PORT http2; location /svc/Tun { client_max_body_size 0; "
                  "grpc_pass grpc://127.0.0.1:" +
                  std::to_string(up) + "; grpc_read_timeout 1h; grpc_send_timeout 1h; } }"));
  testkit::RunCo([&]() -> Task<void> {
    const uint16_t port = nginx.port;
    DialFunc dial = [port](common::Context, std::string, std::string) -> Task<Result<ConnPtr>> {
      co_return co_await component::tls::testutil::Dial(port);
    };
    Transport t(dial, std::nullopt, Config{"svc", "", "127.0.0.1", 0});
    auto conn = co_await t.Dial();
    CO_ASSERT_TRUE(conn);
    co_await Exercise(*conn);
    t.Close();
  });
  listener->Close();
  server.Close();
}

// curl asks for HTTP/2 on a cleartext URL by upgrading its HTTP/1.1 request: the upload is that
// request's body, and the echo comes back as the stream 1 answer over HTTP/2.
TEST(GunServer, StreamOverH2cUpgrade) {
  auto server = NewServer();
  auto listener = testkit::ListenLoopback();
  common::Spawn(server.Serve(listener));
  const uint16_t port = listener->ListenAddr().ToAddrPort()->Port();
  testkit::TempDir dir("gun-h2c");
  std::string message, sent;
  // The empty payload in the middle checks that a message without bytes is not mistaken for the
  // end of the upload.
  for (std::string_view payload : {"hello over h2c", "", "second message"}) {
    sent.append(payload);
    std::array<uint8_t, kFrontHeadroom> head{};
    size_t hl = PutHeader(head, payload.size());
    // Only the `hl` bytes that PutHeader used are sent, not the whole array.
    message.append(reinterpret_cast<const char*>(head.data()), hl);
    message.append(payload);
  }
  const auto up = dir.Write("up", message);
  int status = 0;
  // --data-binary sends the file unchanged, where plain --data would strip line breaks. Since
  // stderr is merged into the output, a curl error shows up in `version`.
  std::string version = testkit::CommandOutput(
      "curl -sS --http2 --max-time 10 -o " + dir.File("down") +
          " -w '%{http_version} %{response_code}' -X POST -H 'Content-Type: application/grpc' "
          "--data-binary @" +
          up.string() + " http://127.0.0.1:" + std::to_string(port) + "/svc/Tun 2>&1",
      &status);
  EXPECT_EQ(status, 0) << version;
  EXPECT_EQ(version, "2 200");
  // The echo's message boundaries are its own: the payloads are compared.
  auto down = testkit::ReadFile(dir.File("down"));
  FrameReader reader;
  std::vector<uint8_t> payloads;
  ASSERT_TRUE(reader.Feed(Bytes(down), payloads));
  // No message may be cut short: Feed alone would also accept a file that stops inside a payload.
  EXPECT_TRUE(reader.AtBoundary());
  EXPECT_EQ(std::string(payloads.begin(), payloads.end()), sent);
  listener->Close();
  server.Close();
}

// Requests that are not gun streams: the fallback, or 404 without one.
TEST(GunServer, Fallback) {
  // "/svc/Tun/x" shows that the path must match in full, and "application/grpc+proto" that the
  // content type need only start right.
  struct Case {
    bool fallback;
    std::string method, path, content_type;
    int status;
  } cases[] = {
      {true, "GET", "/svc/Tun", "application/grpc", 418},
      {false, "GET", "/svc/Tun", "application/grpc", 404},
      {true, "POST", "/svc/Tun/x", "application/grpc", 418},
      {true, "POST", "/svc/Tun", "text/plain", 418},
      {true, "POST", "/svc/Tun", "application/grpc+proto", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.content_type);
    auto server = NewServer(c.fallback ? component::http::Handler(Fallback) : component::http::Handler());
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      asio::co_spawn(ex, server.ServeConn(b), asio::detached);
      auto cc = co_await component::http::ClientConn::New(a);
      CO_ASSERT_TRUE(cc);
      Request req;
      req.method = c.method;
      req.url = "http://x.test" + c.path;
      req.header.Set("Content-Type", c.content_type);
      req.version = 20;
      const auto bg = common::Context::Background();
      auto s = co_await (*cc)->OpenStream(bg, std::move(req));
      CO_ASSERT_TRUE(s);
      // Ends the upload, so that in the 200 case Echo returns and the stream can finish.
      auto cw = co_await (*s)->CloseWrite();
      CO_ASSERT_TRUE(cw);
      auto head = co_await (*s)->ResponseHead();
      CO_ASSERT_TRUE(head);
      EXPECT_EQ(head->status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(*head->header.Get("Content-Type"), "application/grpc");
        EXPECT_EQ(*head->header.Get("TE"), "trailers");
      }
      (*s)->Close();
      (*cc)->Close(common::errors::ErrClosed);
      server.Close();
    });
  }
}

}  // namespace
}  // namespace transport::gun
