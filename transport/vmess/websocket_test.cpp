// The WebSocket carrier: frame headers and the early-data forms as tables, then client and server
// streams against each other over loopback TCP through the HTTP server, and the framed stream's
// contract.
#include "transport/vmess/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "common/convert/base64.h"
#include "common/net/conn_wrappers.h"
#include "common/runtime.h"
#include "component/http/http_testutil.h"
#include "component/http/server.h"
#include "log/log.h"
#include "test/kit/co_assert.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/tcp_listener.h"
#include "test/kit/tcp_pair.h"
#include "transport/socks5/stream.h"

namespace transport::vmess {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using testkit::Bytes;
using testkit::Str;

// Fills a string of n bytes through socks5::ReadFull, so a caller compares stream content without
// caring how frames or TCP split it. Any read error replaces the whole result, and a stream that
// ends early gives no partial string.
Task<Result<std::string>> ReadExactly(ConnPtr c, size_t n) {
  std::string s(n, '\0');
  const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(s.data()), n);
  auto r = co_await socks5::ReadFull(*c, into);
  if (!r) co_return common::Fail(r.error());
  co_return s;
}

// The lengths sit on both sides of each switch in header form: 125/126 and 65535/65536. A mask
// adds four bytes, so a masked length of 126 needs 4 + 4 = 8.
TEST(WebsocketCodec, FrameHeaderLengths) {
  struct Case {
    uint64_t len;
    size_t plain;
  } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {1ull << 40, 10}};
  for (const auto& c : cases) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(c.len);
      size_t want = c.plain + (masked ? 4 : 0);
      EXPECT_EQ(FrameHeaderLen(c.len, masked), want);
      // The largest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask key.
      std::array<uint8_t, 14> h{};
      std::optional<uint32_t> mask;
      if (masked) mask = 0xA1B2C3D4;
      ASSERT_EQ(PutFrameHeader(h, kOpBinary, c.len, mask), want);
      // 0x82 is the final-fragment bit 0x80 together with the binary opcode 2.
      EXPECT_EQ(h[0], 0x82);
      auto p = ParseFrameHeader(std::span<const uint8_t>(h.data(), want));
      // The result has two layers: the outer one is false for a malformed header, the inner one is
      // empty while bytes are still lacking.
      ASSERT_TRUE(p && *p);
      EXPECT_EQ((*p)->length, c.len);
      EXPECT_EQ((*p)->header_len, want);
      EXPECT_EQ((*p)->mask, mask);
      EXPECT_TRUE((*p)->fin);
      // One byte short is incomplete, not an error.
      auto short_read = ParseFrameHeader(std::span<const uint8_t>(h.data(), want - 1));
      ASSERT_TRUE(short_read);
      EXPECT_FALSE(*short_read);
    }
  }
}

// The wide masking agrees with the plain one at every tail length and start alignment, in place and
// copying.
TEST(WebsocketCodec, MaskCopyMatchesMask) {
  std::vector<uint8_t> src(300);
  // Multiplying by the odd number 7 gives distinct values within any 256 neighbouring bytes, so a
  // byte masked at a shifted position shows up in the comparison.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint32_t key = 0xA1B2C3D4;
  // Starts 1 and 3 leave the source off a word boundary relative to start 0.
  for (size_t start : {0, 1, 3}) {
    // Each length up to 140 is tried, then steps of 37. From start 0 the long ones are 177, 214,
    // 251 and 288.
    for (size_t n = 0; n + start <= src.size(); n += (n < 140 ? 1 : 37)) {
      std::vector<uint8_t> want(src.begin() + start, src.begin() + start + n);
      common::net::MaskWebSocket(key, want);
      std::vector<uint8_t> out(n);
      MaskCopy(key, src.data() + start, out.data(), n);
      EXPECT_EQ(out, want) << "copy, start " << start << ", length " << n;
      // The same pointer serves as source and destination here, so each byte must be read before
      // its masked value overwrites it.
      std::vector<uint8_t> in_place(src.begin() + start, src.begin() + start + n);
      MaskCopy(key, in_place.data(), in_place.data(), n);
      EXPECT_EQ(in_place, want) << "in place, start " << start << ", length " << n;
    }
  }
}

// These headers can't become valid with more input, so the parser must return an error and not the
// "incomplete" answer, which would leave a reader waiting for more.
TEST(WebsocketCodec, HostileFrameHeaders) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0xC2, 0x00},                             // reserved bit
      {0x09, 0x00},                             // fragmented ping
      {0x89, 0x7E, 0x00, 0x7E},                 // ping over 125 bytes
      {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0},  // 64-bit length with its top bit set
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseFrameHeader(b)) << b.size();
}

TEST(WebsocketCodec, EarlyDataInPath) {
  auto ed = ParseEarlyDataPath("/ws?ed=2048&x=1");
  ASSERT_TRUE(ed);
  EXPECT_EQ(ed->max_early_data, 2048);
  // The ed parameter is taken out of the path and the other parameters stay for the request
  // target.
  EXPECT_EQ(ed->path, "/ws?x=1");
  // The rest of the query comes back in key order.
  ed = ParseEarlyDataPath("/p?z=1&ed=10&a=b%20c");
  ASSERT_TRUE(ed);
  // The query is decoded and encoded again, which is why %20 comes back as a plus sign as well as
  // the keys being sorted.
  EXPECT_EQ(ed->path, "/p?a=b+c&z=1");
  // When ed was the sole parameter, the question mark goes with it.
  EXPECT_EQ(ParseEarlyDataPath("/p?ed=5")->path, "/p");
  // A missing, empty or partly numeric ed gives no result at all; "12x" is not read as 12.
  for (const char* p : {"/ws?ed=abc", "/ws?ed=", "/ws", "/ws?x=1", "/ws?ed=12x"}) {
    EXPECT_FALSE(ParseEarlyDataPath(p)) << p;
  }
}

TEST(WebsocketCodec, ServerEarlyDataInEitherBase64) {
  // The first three bytes encode to "+//+" in standard base64, so the standard and URL-safe
  // alphabets give different text for this sample.
  const std::string data = "\xfb\xff\xfe early";
  auto raw = EncodeEarlyData(Bytes(data));
  EXPECT_EQ(raw.find('='), std::string::npos);
  const std::string std_form = common::convert::EncodeBase64(data);
  // Guards the sample itself: without one of these characters the two encodings would be equal and
  // the loop would try a single form twice.
  ASSERT_NE(std_form.find_first_of("+/="), std::string::npos);
  for (const auto& v : {raw, std_form}) {
    auto d = DecodeEarlyData(v);
    ASSERT_TRUE(d) << v;
    EXPECT_EQ(Str(*d), data);
  }
  EXPECT_FALSE(DecodeEarlyData("not base64!"));
  component::http::Header h;
  h.Set("Upgrade", "websocket");
  // Undecodable early data doesn't fail the upgrade. It is dropped, and early_data stays empty.
  h.Set("Sec-WebSocket-Protocol", "%%%");
  auto up = ReadUpgradeRequest(h);
  EXPECT_TRUE(up.http_upgrade);
  EXPECT_TRUE(up.early_data.empty());
  // Adding a key turns the same headers into a true WebSocket handshake: http_upgrade becomes
  // false and accept is computed from the key.
  h.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  up = ReadUpgradeRequest(h);
  EXPECT_FALSE(up.http_upgrade);
  EXPECT_EQ(up.accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The upgrade check is case-sensitive on the server.
  h.Del("Sec-WebSocket-Key");
  h.Set("Upgrade", "WebSocket");
  EXPECT_FALSE(ReadUpgradeRequest(h).http_upgrade);
}

TEST(WebsocketCodec, UpgradeResponseCheck) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string ok =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // The client's check ignores case in the Connection and Upgrade values, unlike the server's
  // check of Upgrade.
  EXPECT_TRUE(CheckUpgradeResponse(ok, key, true));
  const std::string wrong =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n";
  // The last argument turns the accept comparison on; when it is false a wrong value passes.
  EXPECT_TRUE(CheckUpgradeResponse(wrong, key, false));
  // A wrong value and an absent one fail with different texts: this one reaches the comparison,
  // while the next response is stopped by its length of 0.
  auto r = CheckUpgradeResponse(wrong, key, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected Sec-Websocket-Accept");
  r = CheckUpgradeResponse("HTTP/1.1 101 OK\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", key, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected Sec-Websocket-Accept length: 0");
  r = CheckUpgradeResponse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", key, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected status: 200 OK");
  // HTTP-upgrade mode checks no accept value.
  EXPECT_TRUE(
      CheckUpgradeResponse("HTTP/1.1 101 X\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", "", true));
}

// The HTTP server with one handler on the far end of a TCP pair: every upgrade is accepted and its
// stream echoed after a greeting that tells what the server read first.
struct Harness {
  // Copies of what the handler received, kept so that a test can inspect them once its coroutine
  // has finished.
  std::vector<component::http::Request> requests;
  component::http::Server server;
  Harness()
      : server([this](component::http::Request& req) -> Task<component::http::Response> {
          requests.push_back(req);
          auto res = StreamUpgradedWebsocketConn(req, [](ConnPtr c) -> Task<void> { return Echo(c); });
          // A refused upgrade is answered with a 500 that carries the error text, so the reason
          // can be seen at the client's end.
          if (!res) {
            component::http::Response err;
            err.status = 500;
            err.body = res.error().Text();
            co_return err;
          }
          co_return std::move(*res);
        }) {}

  // Writes back exactly what each read returned until either direction fails, then closes. Data
  // longer than the 64 KiB buffer returns in several writes, so clients must collect it by total
  // length.
  static Task<void> Echo(ConnPtr c) {
    std::vector<uint8_t> b(64 * 1024);
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r) break;
      auto w = co_await c->Write(std::span<const uint8_t>(b.data(), *r));
      if (!w) break;
    }
    (void)c->Close();
  }
};

// Host supplies the request's Host header. The tests hand over an already connected stream, so
// this name is not looked up here.
WebsocketConfig Config(std::string path) {
  WebsocketConfig cfg;
  cfg.Host = "example.test";
  cfg.Port = "80";
  cfg.Path = std::move(path);
  return cfg;
}

// Each case runs one client against the HTTP server and checks three things: the echoed bytes, the
// request target, and where the early data travelled. With limit 8 and the 16-byte first write,
// "01234567" goes into the handshake and "89abcdef" follows on the stream.
TEST(WebsocketCarrier, ClientAndServerModes) {
  struct Case {
    const char* name;
    std::string path;
    bool http_upgrade = false;
    bool fast_open = false;
    std::string header;  // early-data header name, when set in the settings
    int max_early = 0;
    // The target without the base64 text that path-borne early data appends to it.
    std::string expect_target;
  } cases[] = {
      {"plain", "ws", false, false, "", 0, "/ws"},
      {"ed in path", "/ws?ed=8&x=1", false, false, "", 0, "/ws?x=1"},
      {"ed appended to path", "/ws", false, false, "", 8, "/ws"},
      {"http upgrade", "/up", true, false, "", 0, "/up"},
      {"http upgrade fast open", "/up", true, true, "", 0, "/up"},
      {"http upgrade with early data", "/up", true, false, "Sec-WebSocket-Protocol", 8, "/up"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      // The server runs as its own coroutine on the same executor, so it advances whenever the
      // client below suspends.
      asio::co_spawn(ex, h.server.ServeConn(b), asio::detached);
      auto cfg = Config(c.path);
      cfg.V2rayHttpUpgrade = c.http_upgrade;
      cfg.V2rayHttpUpgradeFastOpen = c.fast_open;
      cfg.EarlyDataHeaderName = c.header;
      cfg.MaxEarlyData = c.max_early;
      auto bg = common::Context::Background();
      auto conn = co_await StreamWebsocketConn(bg, a, cfg);
      CO_ASSERT_TRUE(conn);
      // Room for the frame header, whichever form the framed stream takes; the HTTP upgrade adds none.
      EXPECT_EQ(common::net::FrontHeadroomOf(**conn), c.http_upgrade ? 0 : kWebsocketHeadroom);
      const std::string first = "0123456789abcdef";  // longer than every early-data limit here
      auto w = co_await (*conn)->Write(Bytes(first));
      CO_ASSERT_TRUE(w);
      // The count covers the whole write, including the part sent as early data inside the
      // handshake.
      EXPECT_EQ(*w, first.size());
      // Early data in the path is not the server's to read: only the rest comes back.
      const bool in_path = c.max_early > 0 && c.header.empty();
      const std::string expect = in_path ? first.substr(8) : first;
      auto back = co_await ReadExactly(*conn, expect.size());
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(*back, expect);
      // A large write after the first.
      std::string big(200000, 'z');
      auto w2 = co_await (*conn)->Write(Bytes(big));
      CO_ASSERT_TRUE(w2);
      auto back2 = co_await ReadExactly(*conn, big.size());
      CO_ASSERT_TRUE(back2);
      // Comparing a bool keeps a failure from printing both 200000-byte strings.
      EXPECT_EQ(*back2 == big, true);
      (void)(*conn)->Close();
    });
    // The requests are read only after RunCo has returned, when the client exchange is over.
    ASSERT_EQ(h.requests.size(), 1u);
    const auto& req = h.requests[0];
    EXPECT_EQ(*req.header.Get("Host"), "example.test");
    EXPECT_EQ(*req.header.Get("Upgrade"), "websocket");
    // The absence of this key is how the server tells a plain HTTP upgrade from a WebSocket
    // handshake.
    EXPECT_EQ(req.header.Has("Sec-WebSocket-Key"), !c.http_upgrade);
    bool early = c.max_early > 0 || c.path.find("ed=") != std::string::npos;
    std::string target = req.url;
    if (early && c.header.empty() && c.path.find("ed=") == std::string::npos) {
      // The first 8 bytes, base64 in the path.
      EXPECT_EQ(target, c.expect_target + EncodeEarlyData(Bytes("01234567")));
    } else {
      EXPECT_EQ(target, c.expect_target);
    }
    // A path with ed= sends the data in Sec-WebSocket-Protocol even though that case sets no
    // header name.
    if (early && (!c.header.empty() || c.path.find("ed=") != std::string::npos)) {
      EXPECT_EQ(*req.header.Get("Sec-WebSocket-Protocol"), EncodeEarlyData(Bytes("01234567")));
    }
  }
}

// nginx as a reverse proxy in front of the server: WebSocket with early data, and the HTTP upgrade.
TEST(WebsocketCarrier, ThroughNginx) {
  Harness h;
  auto listener = testkit::ListenLoopback();
  common::Spawn(h.server.Serve(listener));
  const uint16_t up = listener->ListenAddr().ToAddrPort()->Port();
  component::http::testutil::Nginx nginx;
  // nginx doesn't forward the hop-by-hop Upgrade and Connection headers by itself, so the
  // configuration sets both again. HTTP/1.1 towards the server is needed because the upgrade
  // mechanism belongs to that version.
  ASSERT_TRUE(nginx.Start(
      "server { listen 127.0.0.1:PORT; location / { proxy_pass http://127.0.0.1:" + std::to_string(up) +
      "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
      " proxy_set_header Connection \"upgrade\"; proxy_buffering off; } }"));
  struct Case {
    const char* path;
    bool http_upgrade;
  } cases[] = {{"/ws", false}, {"/ws?ed=64", false}, {"/up", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testkit::RunCo([&]() -> Task<void> {
      auto raw = co_await component::tls::testutil::Dial(nginx.port);
      auto cfg = Config(c.path);
      cfg.V2rayHttpUpgrade = c.http_upgrade;
      auto bg = common::Context::Background();
      auto conn = co_await StreamWebsocketConn(bg, raw, cfg);
      CO_ASSERT_TRUE(conn);
      std::string data(100000, 'n');
      // Changing every seventh byte gives the data a position-dependent pattern: index 7 becomes
      // 'h' and index 14 becomes 'o'. Lost or reordered blocks then break the comparison.
      for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
      auto w = co_await (*conn)->Write(Bytes(data));
      CO_ASSERT_TRUE(w);
      // In the ed=64 case the first 64 bytes cross nginx in a request header, and they must still
      // come back at the front of the echo.
      auto back = co_await ReadExactly(*conn, data.size());
      CO_ASSERT_TRUE(back);
      EXPECT_TRUE(*back == data);
      (void)(*conn)->Close();
    });
  }
  // The spawned Serve uses h.server, so the listener and the server are closed before h goes out
  // of scope.
  listener->Close();
  h.server.Close();
}

TEST(WebsocketCarrier, ServerEarlyDataPrecedesBufferedBytes) {
  // A raw client sends the upgrade with early data and, in the same write, stream bytes.
  Harness h;
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    asio::co_spawn(ex, h.server.ServeConn(b), asio::detached);
    // "late" follows the blank line, so the server may already have read it along with the request
    // head. There is no Sec-WebSocket-Key, hence the bytes are a raw stream and not frames.
    std::string req =
        "GET /x HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Protocol: " +
        common::convert::EncodeBase64("early-") + "\r\n\r\nlate";
    auto w = co_await a->Write(Bytes(req));
    CO_ASSERT_TRUE(w);
    // Reading exactly the length of this head leaves the next read at the first stream byte. It
    // also fixes the set of headers: any extra one would shift the echoed text.
    auto head =
        co_await ReadExactly(a, std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n"
                                            "Upgrade: websocket\r\n\r\n")
                                    .size());
    CO_ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 101"));
    // Ten bytes are the 6 of "early-" from the header and the 4 of "late" from the stream, in that
    // order.
    auto echoed = co_await ReadExactly(a, 10);
    CO_ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, "early-late");
    (void)a->Close();
  });
}

TEST(WebsocketCarrier, RefusedUpgradeAndHttp2) {
  Harness h;
  component::http::Request req;
  // The version alone makes the upgrade fail, before the handler is given a connection.
  req.version = 20;
  auto r = StreamUpgradedWebsocketConn(req, [](ConnPtr) -> Task<void> { co_return; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid connection, maybe HTTP/2");
  // An origin answering 200 fails the client's handshake with the status text.
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    component::http::Server origin([](component::http::Request&) -> Task<component::http::Response> {
      component::http::Response res;
      res.status = 200;
      co_return res;
    });
    asio::co_spawn(ex, origin.ServeConn(b), asio::detached);
    auto cfg = Config("/");
    auto bg = common::Context::Background();
    auto conn = co_await StreamWebsocketConn(bg, a, cfg);
    // Without early data the handshake runs inside StreamWebsocketConn, so the refusal appears
    // here and not at the first write.
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), "unexpected status: 200 OK");
    origin.Close();
  });
}

TEST(WebsocketCarrier, EarlyDataConnBeforeHandshake) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    // With ed in the path the request can't be sent until a first write supplies the early data,
    // so the connection is returned with its handshake still pending.
    auto cfg = Config("/ws?ed=16");
    auto bg = common::Context::Background();
    auto conn = co_await StreamWebsocketConn(bg, a, cfg);
    CO_ASSERT_TRUE(conn);
    EXPECT_TRUE(common::net::NeedHandshake(conn->get()));
    // Nothing was sent; a reader waiting for the handshake is woken by Close.
    auto reader = asio::co_spawn(ex, testkit::ReadText(*conn, 10), asio::use_future);
    // Gives the reader a turn to start and wait before Close is called.
    co_await testkit::Sleep(std::chrono::milliseconds(1));
    (void)(*conn)->Close();
    co_await testkit::Sleep(std::chrono::milliseconds(1));
    // The future is polled with a zero wait and a sleep between tries. Blocking in get() could
    // hold the very thread the reader needs in order to finish.
    while (reader.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      co_await testkit::Sleep(std::chrono::milliseconds(1));
    }
    auto r = reader.get();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unexpected EOF");
    // A write after Close must fail and not start the postponed handshake.
    auto w = co_await (*conn)->Write(Bytes("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(common::errors::ErrClosedPipe)) << w.error().Text();
    // The server side saw nothing and then the close.
    auto peer = co_await testkit::ReadText(b, 10);
    EXPECT_FALSE(peer);
  });
}

TEST(WebsocketCarrier, FramedStreamWireForm) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    // The second argument selects the client role, whose frames are masked. Both raw ends stay
    // usable, so the test can inspect or inject wire bytes beside the framed streams.
    auto client = NewWebsocketConn(a, true, ex);
    auto server = NewWebsocketConn(b, false, ex);
    // WriteBuffer puts the header in the front room; the server writes unmasked.
    auto buffer = common::buf::Buffer::New(kWebsocketHeadroom + 3);
    // Leaves the buffer empty but starting after the headroom, so "abc" lands behind room for the
    // header.
    buffer.Resize(kWebsocketHeadroom, 0);
    buffer.Write(Bytes("abc"));
    auto w = co_await server->WriteBuffer(buffer);
    CO_ASSERT_TRUE(w);
    // Five bytes: a two-byte unmasked header and the three of payload.
    auto wire = co_await ReadExactly(a, 5);
    CO_ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, std::string("\x82\x03"
                                 "abc",
                                 5));
    // A ping from the raw side is answered with a pong; a text frame and a fragmented message are
    // read as stream bytes; an unknown opcode is skipped.
    std::string frames = std::string("\x89\x02hi", 4) + std::string("\x81\x02xy", 4) +
                         std::string("\x03\x01?", 3) +
                         std::string(
                             "\x02\x01"
                             "1",
                             3) +
                         std::string(
                             "\x80\x01"
                             "2",
                             3);
    auto w2 = co_await b->Write(Bytes(frames));
    CO_ASSERT_TRUE(w2);
    auto got = co_await ReadExactly(client, 4);
    CO_ASSERT_TRUE(got);
    // Neither the ping's payload nor the unknown frame's byte reaches the reader, and the two
    // fragments join without a gap.
    EXPECT_EQ(*got, "xy12");
    auto pong = co_await ReadExactly(b, 8);  // masked pong: 2 + 4 + 2
    CO_ASSERT_TRUE(pong);
    // 0x8A is the final bit with the pong opcode 10; 0x82 in the second byte is the mask bit with
    // length 2, the size of "hi".
    EXPECT_EQ(static_cast<uint8_t>((*pong)[0]), 0x8A);
    EXPECT_EQ(static_cast<uint8_t>((*pong)[1]), 0x82);
    // A close from the peer is answered and ends the stream.
    auto w3 = co_await b->Write(Bytes(std::string("\x88\x02\x03\xe8", 4)));
    CO_ASSERT_TRUE(w3);
    auto end = co_await client->Read(std::span<uint8_t>(buffer.FreeBytes().data(), 1));
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(common::errors::ErrEOF));
    (void)server->Close();
  });
}

}  // namespace
}  // namespace transport::vmess

namespace testkit {
namespace {

// Lets the shared connection contract run over framed streams: Make wraps the two ends of one TCP
// pair, one in the client role and one in the server role. The kHalfClose flag is false, so
// one-sided closing is not claimed for this carrier.
struct OverWebsocket : SocketTraits {
  static constexpr bool kHalfClose = false;
  static StreamPair Make(const boost::asio::any_io_executor& ex) {
    auto [a, b] = ConnPair(ex);
    return {transport::vmess::NewWebsocketConn(a, true, ex),
            transport::vmess::NewWebsocketConn(b, false, ex)};
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Websocket, ConnContract, ::testing::Types<OverWebsocket>);

}  // namespace
}  // namespace testkit
