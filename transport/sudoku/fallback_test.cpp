// A sudoku server that hands every peer failing the handshake to nginx, replaying the bytes it read: curl
// aimed at the sudoku port gets nginx's own answer. Sudoku clients on the same port still get through.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "component/http/http_testutil.h"
#include "test/kit/peer.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/seed.h"

namespace transport::sudoku {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Handles one accepted connection. `raw` is taken by value so the coroutine frame keeps the stream
// alive, while `cfg` is a reference and must outlive every session. A handshake error without the
// `Suspicious` detail just closes the stream.
asio::awaitable<void> Serve(common::net::ConnPtr raw, const ProtocolConfig& cfg, uint16_t fallback_port) {
  auto hs = co_await ServerHandshake(raw, cfg);
  if (hs) {
    // An echo of the client's first bytes proves the session.
    std::vector<uint8_t> buf(4);
    auto n = co_await hs->conn->Read(buf);
    if (n) (void)co_await hs->conn->Write(std::span(buf).first(*n));
    (void)hs->conn->Close();
    co_return;
  }
  const Suspicious* s = hs.error().As<Suspicious>();
  if (s == nullptr) {
    (void)raw->Close();
    co_return;
  }
  const std::vector<uint8_t> replay = s->recorded;
  common::net::TcpSocket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fallback_port),
                              asio::use_awaitable);
  auto upstream = common::net::TcpConn::New(std::move(sock));
  // The recorded bytes are already off `raw`, so they must reach nginx before the relay starts, or
  // nginx would see a request with its beginning missing.
  auto w = co_await upstream->Write(replay);
  if (!w) co_return;
  co_await common::net::Relay(raw, upstream);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, const ProtocolConfig& cfg, uint16_t fallback_port) {
  for (;;) {
    common::net::TcpSocket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // `redirect_error` turns a failed accept into `ec` instead of an exception, which lets closing
    // the acceptor end this loop quietly.
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Each session runs on its own, so a slow peer does not hold up the next accept.
    asio::co_spawn(acceptor.get_executor(),
                   Serve(common::net::TcpConn::New(std::move(sock)), cfg, fallback_port), asio::detached);
  }
}

TEST(SudokuFallback, CurlGetsNginxsAnswer) {
  component::http::testutil::Nginx nginx;
  nginx.Write("www/hello", "hello from nginx\n");
  nginx.Write("www/big", std::string(200000, 'b'));
  ASSERT_TRUE(nginx.Start("server { listen 127.0.0.1:PORT; root DIR/www; }"));

  ProtocolConfig cfg;
  cfg.Key = "fallback test key";
  cfg.AEADMethod = "aes-128-gcm";
  // With the mask off, curl's request goes straight to the table probe and is refused there, not
  // by the HTTP head scan.
  cfg.DisableHTTPMask = true;
  cfg.Tables = {*NewTableWithCustom(ServerAEADSeed(cfg.Key), "prefer_ascii", ""),
                *NewTableWithCustom(ServerAEADSeed(cfg.Key), "prefer_entropy", "")};

  asio::io_context io;
  // Port 0 asks the system for a free port, which is read back below.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  // Spawned before `run()` starts, since a context without work would return at once.
  asio::co_spawn(io, Accept(acceptor, cfg, nginx.port), asio::detached);
  std::thread loop([&io] { io.run(); });

  for (const char* path : {"/hello", "/big", "/missing"}) {
    // curl appends the status and body size to the body, so "/hello" gives "hello from nginx\n200
    // 17". "/missing" has no file behind it and compares nginx's error answer.
    const std::string direct = testkit::CommandOutput(
        fmt::format("curl -s -o - -w '%{{http_code}} %{{size_download}}' --max-time 10 {}", nginx.Url(path)));
    const std::string via = testkit::CommandOutput(
        fmt::format("curl -s -o - -w '%{{http_code}} %{{size_download}}' --max-time 10 http://127.0.0.1:{}{}",
                    port, path));
    EXPECT_EQ(via, direct) << path;
    EXPECT_FALSE(direct.empty());
  }

  // The close is posted so that the acceptor is touched on the loop's thread. The pending accept
  // then fails, and `run()` returns once the remaining sessions are done.
  asio::post(io, [&acceptor] { acceptor.close(); });
  loop.join();
}

}  // namespace
}  // namespace transport::sudoku
