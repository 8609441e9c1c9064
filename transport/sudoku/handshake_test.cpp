/*
 * Runs the handshake over loopback pairs, first with a real client and server and then with raw
 * bytes in place of the client. The paired tests end in a ping and a pong, which shows that both
 * sides hold the same session keys and tables. The raw ones check the error and that the recorded
 * bytes match what was sent, as a fallback server would need them.
 */
#include "transport/sudoku/handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/seed.h"

namespace transport::sudoku {
namespace {

constexpr char kKey[] = "handshake test key";

// The mask is off here, and the tests that need it switch it on. Client and server configs must
// agree on `method` and `pure` for a session to work.
ProtocolConfig Config(std::vector<TablePtr> tables, std::string method, bool pure) {
  ProtocolConfig c;
  c.Key = kKey;
  c.AEADMethod = std::move(method);
  c.Tables = std::move(tables);
  c.EnablePureDownlink = pure;
  c.DisableHTTPMask = true;
  c.PaddingMin = 5;
  c.PaddingMax = 20;
  return c;
}

// The table depends on the key's seed as well as on its type and pattern. A failed build is not
// handled, so the arguments must be valid.
TablePtr Table(const char* type, const char* pattern) {
  return *NewTableWithCustom(ClientAEADSeed(kKey), type, pattern);
}

// A stream may deliver a message in pieces, so this reads on until `n` bytes are there. It never
// takes more than `n`, and passes on the error if the stream ends early.
common::net::Task<common::Result<std::vector<uint8_t>>> ReadN(common::net::Conn& c, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c.Read(std::span(out).subspan(got));
    if (!r) co_return std::unexpected(r.error());
    got += *r;
  }
  co_return out;
}

// Runs both handshakes over one loopback pair and exchanges a message each way.
void HandshakeAndTalk(const ProtocolConfig& client_cfg, const ProtocolConfig& server_cfg) {
  boost::asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  // Starts as an error, so a server that never finishes fails the check below with "not run".
  common::Result<ServerHandshakeResult> server = std::unexpected(common::Error("not run"));
  // The lambda captures nothing and gets all it needs as parameters, because a coroutine frame
  // holds its parameters but not the captures of its lambda.
  auto run_server = [](common::net::ConnPtr raw, const ProtocolConfig& cfg,
                       common::Result<ServerHandshakeResult>& out) -> common::net::Task<void> {
    out = co_await ServerHandshake(raw, cfg);
    if (!out) co_return;
    auto got = co_await ReadN(*out->conn, 4);
    EXPECT_TRUE(got && std::string(got->begin(), got->end()) == "ping");
    const std::string pong = "pong";
    auto w = co_await out->conn->Write(std::span(reinterpret_cast<const uint8_t*>(pong.data()), pong.size()));
    EXPECT_TRUE(w);
  };
  // Only queued here; the server starts when `RunTask` drives `io` for the client.
  boost::asio::co_spawn(io, run_server(b, server_cfg, server), boost::asio::detached);
  auto talk = [](common::net::ConnPtr raw,
                 const ProtocolConfig& cfg) -> common::net::Task<common::Result<std::string>> {
    auto conn = co_await ClientHandshake(raw, cfg);
    if (!conn) co_return std::unexpected(conn.error());
    const std::string ping = "ping";
    auto w = co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
    if (!w) co_return std::unexpected(w.error());
    auto got = co_await ReadN(**conn, 4);
    if (!got) co_return std::unexpected(got.error());
    co_return std::string(got->begin(), got->end());
  };
  auto reply = testkit::RunTask(io, talk(a, client_cfg));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply, "pong");
  // `server` is set before "pong" is written, so it is ready once the client has its reply.
  ASSERT_TRUE(server) << server.error().Text();
  // The server must derive the user from the hello alone, and get the same hash as the key gives
  // here.
  EXPECT_EQ(server->meta.UserHash, UserHashText(kipUserHashFromKey(kKey)));
}

TEST(SudokuHandshake, ClientAgainstServer) {
  struct Case {
    const char* type;
    const char* method;
    bool pure;
  };
  // The cases mix table types, one of them with different layouts up and down, with AEAD methods,
  // "none" among them, and with both downlink encodings.
  for (const Case& c :
       {Case{"prefer_entropy", "aes-128-gcm", false}, Case{"prefer_ascii", "chacha20-poly1305", true},
        Case{"up_ascii_down_entropy", "aes-128-gcm", false}, Case{"prefer_entropy", "none", true}}) {
    SCOPED_TRACE(std::string(c.type) + " " + c.method);
    auto t = Table(c.type, "");
    HandshakeAndTalk(Config({t}, c.method, c.pure), Config({t}, c.method, c.pure));
  }
}

TEST(SudokuHandshake, LegacyMaskHeadIsWrittenAndSkipped) {
  auto t = Table("prefer_entropy", "");
  auto masked = Config({t}, "aes-128-gcm", false);
  masked.DisableHTTPMask = false;
  masked.ServerAddress = "example.com:443";
  masked.HTTPMaskPathRoot = "edge";
  // The head is random: its method, path, length and optional headers vary, so several rounds
  // cover more of its forms.
  for (int i = 0; i < 4; ++i) HandshakeAndTalk(masked, masked);
  // A legacy server also takes a client that sends no head.
  HandshakeAndTalk(Config({t}, "aes-128-gcm", false), masked);
}

TEST(SudokuHandshake, BadMaskHeadIsKeptForTheFallback) {
  auto cfg = Config({Table("prefer_entropy", "")}, "aes-128-gcm", false);
  cfg.DisableHTTPMask = false;
  // Three ways to fail: a head that ends before its blank line, a line over the length limit, and
  // a stream that ends before four bytes have come.
  for (const std::string& request :
       {std::string("GET / HTTP/1.1\r\nHost: a\r\n"),
        std::string("PUT /") + std::string(5000, 'x') + "\r\n\r\n", std::string("GE")}) {
    boost::asio::io_context io;
    auto [a, b] = testkit::ConnPair(io);
    auto send = [](common::net::ConnPtr c, std::string r) -> common::net::Task<void> {
      auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
      EXPECT_TRUE(w);
      // Ends the server's reads, so that a short request fails at once instead of waiting for the
      // handshake deadline.
      auto cw = co_await c->CloseWrite();
      EXPECT_TRUE(cw);
    };
    boost::asio::co_spawn(io, send(a, request), boost::asio::detached);
    auto r = testkit::RunTask(io, ServerHandshake(b, cfg));
    ASSERT_FALSE(r);
    const Suspicious* s = r.error().As<Suspicious>();
    ASSERT_NE(s, nullptr) << r.error().Text();
    EXPECT_TRUE(r.error().Text().starts_with("invalid http header")) << r.error().Text();
    // Everything read so far; a head cut at its line limit leaves the rest unread on the stream.
    const std::string recorded(s->recorded.begin(), s->recorded.end());
    if (request.size() < 4096) {
      EXPECT_EQ(recorded, request);
    } else {
      EXPECT_TRUE(!recorded.empty() && request.starts_with(recorded));
    }
  }
}

TEST(SudokuHandshake, ServerFindsTheClientsTable) {
  // The server lists `plain` first, so a server that just took its first table would fail. The
  // client does not hold that table.
  auto plain = Table("prefer_entropy", "");
  auto custom1 = Table("prefer_entropy", "xpxvvpvv");
  auto custom2 = Table("prefer_entropy", "vvxxppvv");
  // The client holds two tables and sends the hint of the one it picked.
  for (int i = 0; i < 4; ++i) {
    HandshakeAndTalk(Config({custom1, custom2}, "aes-128-gcm", false),
                     Config({plain, custom1, custom2}, "aes-128-gcm", false));
  }
}

// With the mask off, the HTTP request goes to the table probe, so this covers the probe's own
// record of bytes rather than the head scan's.
TEST(SudokuHandshake, NonClientBytesAreKeptForTheFallback) {
  boost::asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  const std::string request = "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl\r\n\r\n";
  auto send = [](common::net::ConnPtr c, std::string r) -> common::net::Task<void> {
    auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
    EXPECT_TRUE(w);
    auto cw = co_await c->CloseWrite();
    EXPECT_TRUE(cw);
  };
  boost::asio::co_spawn(io, send(a, request), boost::asio::detached);
  auto cfg = Config({Table("prefer_entropy", ""), Table("prefer_ascii", "")}, "aes-128-gcm", false);
  auto r = testkit::RunTask(io, ServerHandshake(b, cfg));
  ASSERT_FALSE(r);
  const Suspicious* s = r.error().As<Suspicious>();
  ASSERT_NE(s, nullptr) << r.error().Text();
  EXPECT_EQ(std::string(s->recorded.begin(), s->recorded.end()), request);
}

// The replay protector outlives each `io_context`, which is why the second round can recognise the
// first one's nonce.
TEST(SudokuHandshake, ReplayedHelloIsRefused) {
  auto t = Table("prefer_entropy", "");
  auto cfg = Config({t}, "aes-128-gcm", false);
  // Capture a client's first flight.
  std::vector<uint8_t> flight;
  {
    boost::asio::io_context io;
    auto [a, b] = testkit::ConnPair(io);
    // The lambda is a temporary, so stream and config go in by value. `ClientHandshake` takes the
    // config by reference and finds it in this frame while it waits for an answer.
    boost::asio::co_spawn(
        io,
        [](common::net::ConnPtr raw, ProtocolConfig c) -> common::net::Task<void> {
          (void)co_await ClientHandshake(raw, c);
        }(a, cfg),
        boost::asio::detached);
    auto got = testkit::RunTask(io, [](common::net::ConnPtr peer) -> common::net::Task<std::vector<uint8_t>> {
      std::vector<uint8_t> buf(65536);
      auto n = co_await peer->Read(buf);
      // A failed read leaves the flight empty, which the assertion after this block catches.
      buf.resize(n ? *n : 0);
      (void)peer->Close();
      co_return buf;
    }(b));
    flight = got;
  }
  ASSERT_FALSE(flight.empty());
  // Round 0 is accepted and uses up the nonce; round 1 sends the same bytes and must be refused.
  for (int round = 0; round < 2; ++round) {
    boost::asio::io_context io;
    auto [a, b] = testkit::ConnPair(io);
    boost::asio::co_spawn(
        io,
        [](common::net::ConnPtr c, std::vector<uint8_t> bytes) -> common::net::Task<void> {
          (void)co_await c->Write(bytes);
          std::vector<uint8_t> sink(4096);
          // Takes in whatever the server sends and holds the connection open until it is closed.
          while (co_await c->Read(sink)) {
          }
        }(a, flight),
        boost::asio::detached);
    auto r = testkit::RunTask(io, ServerHandshake(b, cfg));
    if (round == 0) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "replay");
      const Suspicious* s = r.error().As<Suspicious>();
      ASSERT_NE(s, nullptr);
      // There is no mask head in this config, so the record must equal the flight byte for byte.
      EXPECT_EQ(s->recorded, flight);
    }
    (void)a->Close();
    (void)b->Close();
  }
}

}  // namespace
}  // namespace transport::sudoku
