/*
 * Tests the binding between protocol settings and HTTP tunnel, along with the address rules and
 * the in-memory pipe that the tunnel relies on. The server front is driven over connection pairs
 * by a hand-written request, and the client by a dial function that refuses, so no sudoku
 * handshake takes place. The asynchronous tests share one pattern: the peer's side is spawned on
 * the io_context first, then RunTask drives the side under test to its result.
 */
#include "transport/sudoku/httpmask_tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/net/tcp_conn.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/sudoku/half_pipe.h"
#include "transport/sudoku/seed.h"
#include "transport/sudoku/tunnel_http.h"

namespace transport::sudoku {
namespace {

namespace asio = boost::asio;
using common::net::ConnPtr;

// The timeout of 10 s lies below the 15 s floor for tunnel streams, so a raised value can be told
// from an untouched one. The table is built from the server seed of the same key.
ProtocolConfig Config(std::string mode) {
  ProtocolConfig c;
  c.Key = "binding key";
  c.AEADMethod = "aes-128-gcm";
  c.Table = *NewTableWithCustom(ServerAEADSeed(c.Key), "prefer_entropy", "");
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  c.EnablePureDownlink = true;
  c.HandshakeTimeoutSeconds = 10;
  c.HTTPMaskMode = std::move(mode);
  return c;
}

TEST(SudokuHTTPMaskBinding, ServerFront) {
  // Two modes without a tunnel and three with one; the odd case and spaces show that the mode is
  // normalised before it is compared.
  for (const char* mode : {"", "legacy", "  WS ", "stream", "Auto"}) {
    SCOPED_TRACE(mode);
    auto front = newHTTPMaskTunnelServer(Config(mode), false);
    const bool tunnel = IsTunnelMode(mode);
    // Fatal on a mismatch, because the next step dereferences Server().
    ASSERT_EQ(front->Server() != nullptr, tunnel);
    if (tunnel) {
      EXPECT_EQ(front->Server()->Mode(), tunnel::normalizeTunnelMode(mode));
    }
  }
  // A tunnel stream gets a copy of the settings with the mask off and at least 15 s to handshake.
  asio::io_context io;
  const ProtocolConfig cfg = Config("stream");
  auto front = newHTTPMaskTunnelServer(cfg, false);
  auto [client, server] = testkit::ConnPair(io);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The front takes the same seed as its token key. The mode, method and path signed here must
  // match the request below, and the time must be the real one, since the server checks it against
  // its own clock.
  const std::string token =
      httpmask::TunnelAuth::New(ServerAEADSeed(cfg.Key))->token("stream", "GET", "/session", now);
  // No path root is configured, so "/session" stands without a prefix.
  const std::string request =
      "GET /session HTTP/1.1\r\nHost: a\r\nX-Sudoku-Tunnel: stream\r\nAuthorization: Bearer " + token +
      "\r\n\r\n";
  // The lambda has no captures on purpose: the lambda object is gone before the coroutine ends,
  // while parameters live in the coroutine frame.
  asio::co_spawn(
      io,
      [](ConnPtr c, std::string r) -> common::net::Task<void> {
        (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
      }(client, request),
      asio::detached);
  auto w = testkit::RunTask(io, front->WrapConn(server));
  ASSERT_FALSE(w.error);
  EXPECT_FALSE(w.handled);
  ASSERT_TRUE(w.cfg);
  EXPECT_TRUE(w.cfg->DisableHTTPMask);
  EXPECT_EQ(w.cfg->HandshakeTimeoutSeconds, 15);
  // The caller's settings must stay as they were; only the returned copy is changed.
  EXPECT_EQ(cfg.HandshakeTimeoutSeconds, 10);
  EXPECT_FALSE(cfg.DisableHTTPMask);
  // A connection that is no tunnel request comes back with the listener's own settings.
  auto [c2, s2] = testkit::ConnPair(io);
  asio::co_spawn(
      io,
      [](ConnPtr c) -> common::net::Task<void> {
        // "SSH-" does not start an HTTP method, so the front has to pass the connection on instead
        // of treating it as a tunnel.
        const std::string hi = "SSH-2.0-x\r\n";
        (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(hi.data()), hi.size()));
      }(c2),
      asio::detached);
  auto passed = testkit::RunTask(io, front->WrapConn(s2));
  ASSERT_TRUE(passed.cfg);
  EXPECT_FALSE(passed.cfg->DisableHTTPMask);
  EXPECT_EQ(passed.cfg->HandshakeTimeoutSeconds, 10);
}

TEST(SudokuHTTPMaskBinding, ClientErrors) {
  asio::io_context io;
  // Refuses each dial and puts the address in the error. A case that ends in "connection refused"
  // therefore got past the settings checks, while the others were stopped before dialling.
  tunnel::DialFunc dial = [](common::Context, std::string,
                             std::string address) -> common::net::Task<common::Result<ConnPtr>> {
    co_return std::unexpected(common::Error("dial " + address + ": connection refused"));
  };
  struct Case {
    std::string mode;
    bool disable;
    const char* error;
  };
  // In "auto" mode a refused stream is followed by a poll attempt, and the final error joins both
  // reasons in that order.
  const Case cases[] = {
      {"legacy", false, "http-mask-mode=\"legacy\" does not use http tunnel"},
      {"", false, "http-mask-mode=\"\" does not use http tunnel"},
      {"stream", true, "http mask is disabled"},
      {"stream", false, "dial 127.0.0.1:9: connection refused"},
      {"auto", false,
       "auto tunnel failed: stream: dial 127.0.0.1:9: connection refused; poll: dial 127.0.0.1:9: connection "
       "refused"},
  };
  for (const Case& c : cases) {
    auto cfg = Config(c.mode);
    cfg.DisableHTTPMask = c.disable;
    // The null upgrade means that no early handshake is prepared, so the errors come from the
    // settings or the dial alone.
    auto r = testkit::RunTask(
        io, DialHTTPMaskTunnel(common::Context::Background(), "127.0.0.1:9", cfg, dial, nullptr));
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(SudokuHTTPMaskBinding, DialTargets) {
  struct Case {
    const char* server;
    bool tls;
    const char* host;
    const char* url_host;
    const char* header_host;
    const char* server_name;
    const char* dial;
  };
  // A host override changes the URL, the Host header and the TLS server name, but the dial address
  // remains the real server. The header leaves out the default port, 443 with TLS or 80 without,
  // and keeps others such as 8080. IPv6 brackets stay in URL and header but not in the server
  // name.
  const Case cases[] = {
      {"203.0.113.5:443", true, "N", "N:443", "N", "N", "203.0.113.5:443"},
      {"203.0.113.5:443", true, "N:8443", "N:8443", "N:8443", "N", "203.0.113.5:443"},
      {"[2001:db8::1]:80", false, "", "[2001:db8::1]:80", "[2001:db8::1]", "2001:db8::1", "[2001:db8::1]:80"},
      {"example.com:8080", false, "", "example.com:8080", "example.com:8080", "example.com",
       "example.com:8080"},
  };
  for (const Case& c : cases) {
    auto t = tunnel::normalizeHTTPDialTarget(c.server, c.tls, c.host);
    ASSERT_TRUE(t) << c.server;
    EXPECT_EQ(t->url_host, c.url_host);
    EXPECT_EQ(t->header_host, c.header_host);
    EXPECT_EQ(t->server_name, c.server_name);
    EXPECT_EQ(t->dial_address, c.dial);
  }
  // A server address without a port is an error; no default is filled in.
  auto bad = tunnel::normalizeHTTPDialTarget("example.com", false, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid server address \"example.com\": "))
      << bad.error().Text();
  EXPECT_EQ(tunnel::normalizeTunnelMode(" Stream "), "stream");
  EXPECT_EQ(tunnel::normalizeTunnelMode("POLL"), "poll");
  // An unknown mode falls back to "legacy" and is not reported as an error.
  EXPECT_EQ(tunnel::normalizeTunnelMode("h2"), "legacy");
}

TEST(SudokuHalfPipe, HalfCloseAndDeadlines) {
  asio::io_context io;
  auto [a, b] = NewHalfPipe();
  auto run = [](ConnPtr a, ConnPtr b) -> common::net::Task<std::string> {
    std::string log;
    // Writing runs as its own coroutine so that the loop below can drain the pipe while the write
    // is still pending.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](ConnPtr w) -> common::net::Task<void> {
          const std::string ten = "0123456789";
          (void)co_await w->Write(std::span(reinterpret_cast<const uint8_t*>(ten.data()), ten.size()));
          (void)co_await w->CloseWrite();
        }(a),
        asio::detached);
    // Smaller than the 10 bytes written, so the data arrives in pieces of 4, 4 and 2; the
    // half-close shows up as end of stream only after the last of them.
    std::vector<uint8_t> buf(4);
    for (;;) {
      auto n = co_await b->Read(buf);
      if (!n) {
        log += n.error().Is(common::errors::ErrEOF) ? "eof" : n.error().Text();
        break;
      }
      log += std::to_string(*n) + ",";
    }
    // After a's half-close, b still writes to a.
    const std::string back = "back";
    auto w = co_await b->Write(std::span(reinterpret_cast<const uint8_t*>(back.data()), back.size()));
    (void)w;
    co_return log;
  };
  // Waits on a's side before `run` starts, so that b's write after the half-close has a reader to
  // take its bytes.
  asio::co_spawn(
      io,
      [](ConnPtr a) -> common::net::Task<void> {
        std::vector<uint8_t> buf(8);
        (void)co_await a->Read(buf);
      }(a),
      asio::detached);
  EXPECT_EQ(testkit::RunTask(io, run(a, b)), "4,4,2,eof");
  // A read deadline in the past fails the next read at once as a time-out; cleared, reads wait again.
  auto [c, d] = NewHalfPipe();
  (void)d->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  std::vector<uint8_t> buf(4);
  // Nothing is written to c at this point, so only the deadline can end this read.
  auto r = testkit::RunTask(io, d->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
  (void)d->SetReadDeadline({});
  asio::co_spawn(
      io,
      [](ConnPtr w) -> common::net::Task<void> {
        const std::string x = "x";
        (void)co_await w->Write(std::span(reinterpret_cast<const uint8_t*>(x.data()), x.size()));
      }(c),
      asio::detached);
  // One byte is enough to complete the read; it does not wait for the 4-byte buffer to fill.
  auto again = testkit::RunTask(io, d->Read(buf));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1u);
}

}  // namespace
}  // namespace transport::sudoku
