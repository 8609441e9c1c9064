/*
 * Tests the plug-in carriers inside one process. The settings tests call the conversion functions
 * directly, with no connection. The gost tests run a WebSocket server on one end of a TCP pair and
 * the client on the other, both on the same executor, so the server is spawned before the client
 * awaits its handshake. What the server side sees is stored in locals captured by reference and
 * checked once RunCo has returned.
 */
#include "transport/v2rayplugin/plugin.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "component/http/server.h"
#include "test/kit/co_assert.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/smux/frame.h"
#include "transport/socks5/stream.h"
#include "transport/v2rayplugin/config.h"
#include "transport/vmess/websocket.h"

namespace transport::v2rayplugin {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

TEST(PluginCarrier, CanonicalHeaderKey) {
  // Besides ordinary names the table covers a leading dash, a double dash, an empty name and an
  // underscore, which does not start a new word.
  const std::pair<const char*, const char*> cases[] = {
      {"host", "Host"},
      {"x-forwarded-FOR", "X-Forwarded-For"},
      {"USER-AGENT", "User-Agent"},
      {"-a", "-A"},
      {"a--b", "A--B"},
      {"", ""},
      {"x_y", "X_y"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(PluginCarrier, WebsocketSettings) {
  Option o;
  o.Host = "server.example";
  o.Port = "443";
  o.Path = "/ws?ed=2048";
  // Three distinct map keys, but the first two differ only in case and have to merge, leaving two
  // headers.
  o.Headers = {{"x-one", "1"}, {"X-ONE", "2"}, {"user-agent", "ua"}};
  o.V2rayHttpUpgrade = true;
  o.V2rayHttpUpgradeFastOpen = true;
  auto cfg = WebsocketConfigOf(o);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Host, "server.example");
  EXPECT_EQ(cfg->Port, "443");
  EXPECT_EQ(cfg->Path, "/ws?ed=2048");
  EXPECT_FALSE(cfg->TLS);
  EXPECT_FALSE(cfg->TLSConfig);
  EXPECT_TRUE(cfg->V2rayHttpUpgrade && cfg->V2rayHttpUpgradeFastOpen);
  ASSERT_EQ(cfg->Headers.size(), 2u);
  auto one = cfg->Headers["X-One"];
  // The values arrive in the map's byte order, where "X-ONE" sorts before "x-one" and gives 2, 1.
  // Sorting keeps the test independent of that.
  std::sort(one.begin(), one.end());
  EXPECT_EQ(one, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(cfg->Headers["User-Agent"], std::vector<std::string>{"ua"});
  // The "ed=2048" in the path stays plain text: it is not turned into an early-data setting.
  EXPECT_EQ(cfg->MaxEarlyData, 0);
  EXPECT_TRUE(cfg->EarlyDataHeaderName.empty());

  // TLS: the server name is Host unless a "host" header names another; ALPN http/1.1 only.
  struct Case {
    std::map<std::string, std::string> headers;
    std::string want_name;
  } cases[] = {{{}, "server.example"}, {{{"host", "cdn.example"}}, "cdn.example"}};
  for (const Case& c : cases) {
    GostOption g;
    g.Host = "server.example";
    g.TLS = true;
    g.SkipCertVerify = true;
    g.Headers = c.headers;
    auto t = WebsocketConfigOf(g);
    ASSERT_TRUE(t) << t.error().Text();
    ASSERT_TRUE(t->TLS && t->TLSConfig);
    EXPECT_EQ(t->TLSConfig->Host, c.want_name);
    EXPECT_TRUE(t->TLSConfig->SkipCertVerify);
    EXPECT_EQ(t->TLSConfig->NextProtos, std::vector<std::string>{"http/1.1"});
    // GostOption has no such field, so this checks the default in Carrier.
    EXPECT_FALSE(t->V2rayHttpUpgrade);
  }
  // A pin that is no SHA-256 value fails at set-up.
  Option bad;
  // No connection is involved: the failure comes from converting the options.
  bad.Host = "server.example";
  bad.TLS = true;
  bad.Fingerprint = "not-a-pin";
  EXPECT_FALSE(WebsocketConfigOf(bad));
}

// An HTTP server on the far end of a TCP pair whose upgraded streams go to `serve`.
struct WsServer {
  // The handler holds its own copy of `serve`, so the argument may go away after construction.
  explicit WsServer(std::function<Task<void>(ConnPtr)> serve)
      : server([serve](component::http::Request& req) -> Task<component::http::Response> {
          auto res = vmess::StreamUpgradedWebsocketConn(req, serve);
          if (!res) {
            component::http::Response err;
            // A request that cannot be upgraded still gets an answer, so the client's handshake
            // fails instead of waiting.
            err.status = 500;
            co_return err;
          }
          co_return std::move(*res);
        }) {}
  component::http::Server server;
};

Task<Result<std::string>> ReadString(ConnPtr c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await socks5::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(s.data()), n));
  if (!r) co_return common::Fail(r.error());
  co_return s;
}

// gost-plugin with mux, read frame by frame on the server: version 1, a SYN for stream 1, data in
// frames of at most 32768 bytes, no keep-alive; the answer comes back on the stream; Close ends the
// stream and the session.
TEST(GostPlugin, MuxFramesOnTheWire) {
  // More than three full frames (98304 bytes), so the write has to be split into at least four.
  constexpr size_t kData = 100000;
  std::vector<smux::Header> seen;
  bool ended = false;
  WsServer ws([&](ConnPtr c) -> Task<void> {
    size_t data = 0;
    // Only data frames count towards the total; the SYN is recorded in `seen` but adds nothing.
    while (data < kData) {
      std::array<uint8_t, smux::kHeaderSize> raw;
      auto r = co_await socks5::ReadFull(*c, raw);
      CO_ASSERT_TRUE(r);
      auto h = smux::ParseHeader(raw, 1);
      CO_ASSERT_TRUE(h);
      seen.push_back(*h);
      // The body is read to its exact length, which leaves the stream at the start of the next
      // header.
      std::vector<uint8_t> body(h->length);
      auto b = co_await socks5::ReadFull(*c, body);
      CO_ASSERT_TRUE(b);
      if (h->cmd == smux::kCmdPSH) data += body.size();
    }
    std::vector<uint8_t> answer;
    // Uses version 1 and stream 1, the ones the client opened, so the bytes reach its stream.
    smux::AppendFrame(answer, 1, smux::kCmdPSH, 1, testkit::Bytes("ok"));
    auto w = co_await c->Write(answer);
    CO_ASSERT_TRUE(w);
    std::array<uint8_t, 1> more;
    // Whatever the client still sends while closing is read and dropped. Only a failed read ends
    // the loop, so `ended` shows that the connection itself has finished.
    for (;;) {
      auto r = co_await c->Read(more);
      if (!r) break;
    }
    ended = true;
  });
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    // Detached, since the client below drives the test and nothing awaits the server.
    asio::co_spawn(ex, ws.server.ServeConn(b), asio::detached);
    GostOption o;
    o.Host = "example.test";
    o.Port = "80";
    o.Path = "/gost";
    o.Mux = true;
    auto conn = co_await NewGostWebsocket(common::Context::Background(), a, o);
    CO_ASSERT_TRUE(conn);
    std::vector<uint8_t> data(kData, 'g');
    auto w = co_await (*conn)->Write(data);
    CO_ASSERT_TRUE(w);
    auto back = co_await ReadString(*conn, 2);
    CO_ASSERT_TRUE(back);
    // The answer is read before Close, so closing cannot cut it off.
    EXPECT_EQ(*back, "ok");
    EXPECT_TRUE((*conn)->Close());
  });
  // The server sets this only after the client's Close, hence the check out here.
  EXPECT_TRUE(ended);
  // Stops the test before seen[0] is read from an empty vector.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].cmd, smux::kCmdSYN);
  EXPECT_EQ(seen[0].sid, 1u);
  // After the SYN only data may follow; a keep-alive would show up as another command.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].cmd, smux::kCmdPSH) << i;
    EXPECT_EQ(seen[i].sid, 1u);
    EXPECT_LE(seen[i].length, 32768u);
  }
}

// Without mux both plug-ins hand back the WebSocket stream itself.
TEST(GostPlugin, WithoutMuxTheStreamIsTheWebsocket) {
  WsServer ws([](ConnPtr c) -> Task<void> {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      // Echoes just the bytes read, not the whole 4096-byte buffer.
      auto w = co_await c->Write(std::span(buf.data(), *n));
      if (!w) break;
    }
    (void)c->Close();
  });
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    asio::co_spawn(ex, ws.server.ServeConn(b), asio::detached);
    GostOption o;
    o.Host = "example.test";
    o.Port = "80";
    o.Path = "/";
    auto conn = co_await NewGostWebsocket(common::Context::Background(), a, o);
    CO_ASSERT_TRUE(conn);
    // The server knows nothing of smux and returns raw bytes, so the five characters must come
    // back unframed.
    auto w = co_await (*conn)->Write(testkit::Bytes("plain"));
    CO_ASSERT_TRUE(w);
    auto back = co_await ReadString(*conn, 5);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, "plain");
    (void)(*conn)->Close();
  });
}

}  // namespace
}  // namespace transport::v2rayplugin
