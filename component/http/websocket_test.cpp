#include "component/http/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/tcp_conn.h"
#include "common/runtime.h"

namespace component::http {
namespace {

namespace asio = boost::asio;
using common::Context;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An echo server for path /ws that accepts one connection; what it saw is recorded.
struct EchoPeer {
  asio::ip::tcp::acceptor acceptor;
  std::string token;
  std::string error;

  explicit EchoPeer(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  uint16_t Port() { return acceptor.local_endpoint().port(); }

  Task<void> Run(WebSocketOptions opts) {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    auto check = [](const Request& r) { return r.url == "/ws"; };
    auto background = Context::Background();
    auto conn = common::net::TcpConn::New(std::move(sock));
    auto ws = co_await AcceptWebSocket(std::move(background), std::move(conn), check, opts);
    if (!ws) {
      error = ws.error().Text();
      co_return;
    }
    token = std::string(ws->request.header.Get("X-Token").value_or(""));
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await ws->conn->Read(buf);
      if (!n) {
        error = n.error().Text();
        ws->conn->Close();
        co_return;
      }
      auto w = co_await ws->conn->Write(std::span<const uint8_t>(buf.data(), *n));
      if (!w) co_return;
    }
  }
};

Task<ConnPtr> DialTcp(uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(to, asio::use_awaitable);
  co_return common::net::TcpConn::New(std::move(s));
}

template <typename F>
auto RunLoop(asio::io_context& io, F&& make) {
  auto fut = asio::co_spawn(io, std::forward<F>(make)(), asio::use_future);
  io.run();
  return fut.get();
}

TEST(WebSocket, HandshakeAndEchoWithConcurrentReader) {
  asio::io_context io;
  EchoPeer peer(io);
  common::SpawnOn(io, peer.Run({}));
  std::string got;
  RunLoop(io, [&]() -> Task<void> {
    Header h;
    h.Set("X-Token", "t1");
    WebSocketHandshake hs;
    auto background = Context::Background();
    auto tcp = co_await DialTcp(peer.Port());
    std::string host = "127.0.0.1:" + std::to_string(peer.Port());
    WebSocketOptions defaults;
    auto ws = co_await DialWebSocket(std::move(background), std::move(tcp), std::move(host), "/ws", h,
                                     std::move(defaults), &hs);
    EXPECT_TRUE(ws) << ws.error().Text();
    if (!ws) co_return;
    EXPECT_EQ(hs.status, 101);
    ConnPtr c = *ws;
    // A reader in its own task while this one writes.
    std::string want;
    for (int i = 0; i < 200; ++i) want += fmt::format("message {};", i);
    auto reader = [c, &got, size = want.size()]() -> Task<void> {
      std::vector<uint8_t> buf(100);
      while (got.size() < size) {
        auto n = co_await c->Read(buf);
        if (!n) co_return;
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
    };
    common::SpawnOn(co_await asio::this_coro::executor, reader());
    for (int i = 0; i < 200; ++i) {
      std::string m = fmt::format("message {};", i);
      auto w = co_await c->Write(Bytes(m));
      EXPECT_TRUE(w);
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    while (got.size() < want.size()) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(got, want);
    c->Close();
  });
  EXPECT_EQ(peer.token, "t1");
}

TEST(WebSocket, RefusalsAndLimits) {
  {
    asio::io_context io;
    EchoPeer peer(io);
    common::SpawnOn(io, peer.Run({}));
    auto r = RunLoop(io, [&]() -> Task<Result<ConnPtr>> {
      auto background = Context::Background();
      auto tcp = co_await DialTcp(peer.Port());
      co_return co_await DialWebSocket(std::move(background), std::move(tcp), "h", "/other");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "websocket: bad handshake (status 403)");
    EXPECT_EQ(peer.error, "websocket: request refused");
  }
  {
    // A message over the peer's limit ends the connection on its side.
    asio::io_context io;
    EchoPeer peer(io);
    WebSocketOptions small;
    small.max_message_bytes = 1024;
    common::SpawnOn(io, peer.Run(small));
    RunLoop(io, [&]() -> Task<void> {
      auto background = Context::Background();
      auto tcp = co_await DialTcp(peer.Port());
      auto ws = co_await DialWebSocket(std::move(background), std::move(tcp), "h", "/ws");
      EXPECT_TRUE(ws);
      if (!ws) co_return;
      std::string big(2000, 'x');
      co_await (*ws)->Write(Bytes(big));
      std::vector<uint8_t> buf(4096);
      auto n = co_await (*ws)->Read(buf);
      EXPECT_FALSE(n);
    });
    EXPECT_EQ(peer.error, "websocket: message too big");
  }
}

}  // namespace
}  // namespace component::http
