/*
 * Runs Http2Transport against local servers: nghttpd for cleartext HTTP/2, nginx for TLS, and bare
 * sockets that accept and never answer. The fixture owns one io_context, which moves only while
 * Run is driving it, so transport, timers and acceptors all advance on the test's thread. Between
 * two calls of Run the open connections stand still.
 */
#include "lib/http/http2_client.h"

#include <gtest/gtest.h>

#include "component/dialer/dialer.h"
#include "lib/http/http_testutil.h"
#include "lib/http/net_addr.h"

namespace lib::http {
namespace {

namespace asio = boost::asio;
using common::Context;
using common::Result;
using common::net::Task;
using component::tls::testutil::MakeChain;

struct Http2Test : ::testing::Test {
  asio::io_context io;
  // The callable passed in lives until Run returns, so its coroutine may use what the lambda
  // captured by reference. An exception from the coroutine comes out of the future's get.
  template <typename F>
  auto Run(F&& make) {
    auto fut = asio::co_spawn(io, std::forward<F>(make)(), asio::use_future);
    // Connections keep reading in the background, so the loop runs until the result is there.
    io.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return fut.get();
  }
  Result<Response> Get(Http2Transport& t, std::string url, std::string method = "GET",
                       std::string body = "") {
    return Run([&]() -> Task<Result<Response>> {
      Request req;
      req.method = method;
      req.url = url;
      req.body = body;
      co_return co_await t.RoundTrip(Context::Background(), std::move(req));
    });
  }
};

TEST_F(Http2Test, PriorKnowledgeAgainstNghttpd) {
  testutil::Nginx dir;  // only for its world-readable directory and ports
  // At 300000 bytes the file is larger than HTTP/2's default flow-control window of 65535 bytes,
  // so one default window cannot carry it.
  dir.Write("www/a.txt", std::string(300000, 'a'));
  uint16_t port = dir.port;
  component::tls::testutil::Peer nghttpd(
      {"nghttpd", "--no-tls", "--address=127.0.0.1", "-d", dir.dir.path() + "/www", std::to_string(port)});
  // The server is a separate process, and connecting before it listens would fail the first
  // request.
  ASSERT_TRUE(testutil::WaitListening(port, std::chrono::seconds(10))) << nghttpd.Output();
  Http2Transport t;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The second round has to reuse the first connection, which the pool count of 1 after the loop
  // confirms.
  for (int i = 0; i < 2; ++i) {
    auto r = Get(t, base + "/a.txt");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->version, 20);
    EXPECT_EQ(r->body.size(), 300000u);
  }
  EXPECT_EQ(t.PooledConnections(), 1u);
  auto r = Get(t, base + "/missing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // A request body goes out (nghttpd answers a POST to a file like a GET).
  r = Get(t, base + "/a.txt", "POST", std::string(100000, 'p'));
  ASSERT_TRUE(r) << r.error().Text();
  lib::http::CloseTransport(t);
  EXPECT_EQ(t.PooledConnections(), 0u);
}

TEST_F(Http2Test, TlsAgainstNginxAndBodyLimit) {
  auto chain = MakeChain();
  testutil::Nginx nginx;
  // The client is given only the root, so the server has to send the intermediate after the leaf
  // for the chain to verify.
  nginx.Write("leaf.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
  nginx.Write("leaf.key", chain.leaf.key_pem);
  nginx.Write("www/big", std::string(200000, 'b'));
  // The /proto location echoes the protocol nginx saw, which proves from the server's side that
  // HTTP/2 was negotiated.
  ASSERT_TRUE(nginx.Start(R"(
server { listen 127.0.0.1:PORT; }
server {
  listen 127.0.0.1:TLSPORT ssl http2;
  ssl_certificate DIR/leaf.pem;
  ssl_certificate_key DIR/leaf.key;
  root DIR/www;
  location = /proto { return 200 "$server_protocol"; }
})")) << nginx.peer->Output();
  ClientOptions opts;
  opts.tls.root_cas = std::make_shared<component::tls::CertPool>();
  opts.tls.root_cas->AppendCertsFromPEM(chain.root.cert_pem);
  Http2Transport t(opts);
  std::string base = "https://127.0.0.1:" + std::to_string(nginx.tls_port);
  auto r = Get(t, base + "/proto");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "HTTP/2.0");
  r = Get(t, base + "/big");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body.size(), 200000u);

  Http2Options small;
  // The limit of 1000 is far below the 200000 bytes of /big, which the transport without this
  // limit has just read in full.
  small.max_body_bytes = 1000;
  Http2Transport limited(opts, small);
  r = Get(limited, base + "/big");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "http: response body too large");
}

TEST_F(Http2Test, CloseTransportCutsOffAStalledServer) {
  // A server that accepts and never answers, with a request waiting on it.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io);
  // The accepted socket is held open and never read, so the request can end neither with a
  // response nor with a closed connection.
  acceptor.async_accept(held, [](boost::system::error_code) {});
  Http2Transport t;
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  std::chrono::steady_clock::time_point closed_at;
  auto r = Run([&]() -> Task<Result<Response>> {
    // The timer sits in this coroutine's frame and closer uses it by reference. The frame lasts
    // long enough because RoundTrip below stays pending until closer has closed the transport.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    auto closer = [&]() -> Task<void> {
      co_await timer.async_wait(asio::use_awaitable);
      // Taken before the close, so the measured wait covers CloseTransport itself as well as the
      // wake-up of the request.
      closed_at = std::chrono::steady_clock::now();
      lib::http::CloseTransport(t);
    };
    asio::co_spawn(co_await asio::this_coro::executor, closer(), asio::detached);
    Request req;
    req.url = url;
    co_return co_await t.RoundTrip(Context::Background(), std::move(req));
  });
  auto waited = std::chrono::steady_clock::now() - closed_at;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClientConnForceClosed)) << r.error().Text();
  EXPECT_LT(waited, std::chrono::seconds(1));
  EXPECT_EQ(t.PooledConnections(), 0u);
}

}  // namespace
}  // namespace lib::http

namespace lib::http {
namespace {

TEST_F(Http2Test, UnansweredPingClosesTheConnection) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io);
  acceptor.async_accept(held, [](boost::system::error_code) {});
  Http2Options opts;
  // With 50 ms of silence before the ping and 100 ms for its answer, the request should fail after
  // roughly 150 ms instead of hanging.
  opts.read_idle_timeout = std::chrono::milliseconds(50);
  opts.ping_timeout = std::chrono::milliseconds(100);
  Http2Transport t({}, opts);
  auto r = Get(t, "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "http2: client connection lost");
}

}  // namespace
}  // namespace lib::http
