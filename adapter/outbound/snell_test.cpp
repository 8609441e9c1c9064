/*
 * Builds Snell outbounds from text entries and drives them against a test server on loopback, with
 * an echo server as the final target. An entry goes through the YAML parser and then either the
 * decoder and NewSnell or the complete proxy parser. A dialed stream passes the client's layers,
 * the test server and the echo server, so a payload that comes back equal has crossed the request
 * header and the encrypted stream both ways. The test server's port, version and counters tie the
 * two ends together: the entry must name the same version and key, and the counters show what the
 * client really sent.
 */
#include "adapter/outbound/snell.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/parser.h"
#include "common/net/pipe.h"
#include "common/structure/decoder.h"
#include "common/structure/value.h"
#include "test/kit/echo_server.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "transport/snell/codec.h"
#include "transport/snell/server_testutil.h"

namespace adapter::outbound {
namespace {

using adapter::testutil::Await;
using adapter::testutil::Bytes;
using adapter::testutil::ReadN;
namespace net = common::net;
namespace snell_test = transport::snell::testutil;

const common::IP kLoopback = common::IP::V4(127, 0, 0, 1);
// Entry writes this key into the configuration and the test servers are given the same one; the
// two ends can read each other only while the keys match.
constexpr const char* kPsk = "snell-psk";

// Host stays empty, so the request names the loopback address. A test that wants a host name sets
// it on the returned object.
MetadataPtr To(uint16_t port, constant::NetWork network = constant::NetWork::TCP) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = network;
  m->DstIP = kLoopback;
  m->DstPort = port;
  return m;
}

// A failed construction is reported here with the entry's text and comes back as null, so a caller
// has to check the pointer before using it.
std::shared_ptr<Snell> Make(const std::string& entry) {
  auto p = NewSnell([&] {
    SnellOption o;
    auto v = common::structure::ParseYaml(entry);
    EXPECT_TRUE(v) << entry;
    EXPECT_TRUE(common::structure::ProxyDecoder().Decode(*v, &o)) << entry;
    return o;
  }());
  EXPECT_TRUE(p) << entry << ": " << (p ? "" : p.error().Text());
  return p ? *p : nullptr;
}

std::string Entry(uint16_t port, const std::string& rest) {
  return fmt::format("{{name: s, server: 127.0.0.1, port: {}, psk: {}{}}}", port, kPsk, rest);
}

// One request: writes `up`, reads as much back, then closes.
Task<Result<std::string>> EchoStream(std::shared_ptr<Snell> s, MetadataPtr m, std::string up) {
  Context ctx = Context::Background();
  auto c = co_await s->DialContext(ctx, m);
  if (!c) co_return common::Fail(c.error());
  auto w = co_await (*c)->Write(Bytes(up));
  if (!w) co_return common::Fail(w.error());
  // The echo is as long as what was sent, so the byte count ends the read and no end of stream is
  // needed. A failed read stays in `back`, which lets the Close below run before the error is
  // returned.
  auto back = co_await ReadN(*c, up.size());
  (void)(*c)->Close();
  co_return back;
}

// Each entry with what construction says: the whole error text, or success ("").
TEST(SnellOutbound, ConstructionErrors) {
  // The map is left open, and each case's `rest` closes it. Unlike Entry it carries a type,
  // because ParseProxy picks the outbound by it.
  const std::string head = "{name: s, type: snell, server: 127.0.0.1, port: 1, psk: k";
  struct Case {
    std::string rest;
    const char* want;
  } cases[] = {
      {"}", ""},
      {", version: 3, udp: true}", ""},
      {", version: 2, obfs-opts: {mode: http, host: cdn.test}}", ""},
      {", obfs-opts: {host: only.host}}", ""},  // no mode: no obfs
      {", version: 1, udp: true}", "snell version 1 not support UDP"},
      {", version: 2, udp: true}", "snell version 2 not support UDP"},
      {", version: 4}", "snell version error: 4"},
      {", version: -1}", "snell version error: -1"},
      {", version: 4, udp: true}", "snell version error: 4"},
      {", obfs-opts: {mode: websocket}}", "snell 127.0.0.1:1 obfs mode error: websocket"},
      {", obfs-opts: {mode: TLS}}", "snell 127.0.0.1:1 obfs mode error: TLS"},
      // The order: obfs options, obfs mode, version.
      {", version: 9, obfs-opts: {mode: ws}}", "snell 127.0.0.1:1 obfs mode error: ws"},
  };
  // Where an entry breaks two rules, the expected text shows which check comes first: version 4
  // with udp gives the version error, not the one about UDP.
  for (const auto& c : cases) {
    auto v = common::structure::ParseYaml(head + c.rest);
    ASSERT_TRUE(v) << c.rest;
    auto proxy = adapter::ParseProxy(*v);
    if (std::string_view(c.want).empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(proxy) << c.rest << ": " << proxy.error().Text();
    } else {
      ASSERT_FALSE(proxy) << c.rest;
      EXPECT_EQ(proxy.error().Text(), c.want) << c.rest;
    }
  }
  // obfs-opts that do not decode.
  for (const char* rest : {", obfs-opts: 5}", ", obfs-opts: {mode: [a]}}"}) {
    auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(head + rest));
    ASSERT_FALSE(proxy) << rest;
    // Only the prefix is compared, since the rest of the text is the decoder's own wording.
    EXPECT_TRUE(proxy.error().Text().starts_with("snell 127.0.0.1:1 initialize obfs error: "))
        << proxy.error().Text();
  }
  auto bare = adapter::ParseProxy(*common::structure::ParseYaml("{name: s, type: snell}"));
  ASSERT_FALSE(bare);
  // One error has to name all three absent keys, so decoding may not stop at the first one it
  // misses.
  for (const char* key : {"port", "psk", "server"})
    EXPECT_NE(bare.error().Text().find(key), std::string::npos) << bare.error().Text();
  // UDP over TCP is always offered.
  auto v3 = Make(Entry(1, ", version: 3, udp: true"));
  ASSERT_TRUE(v3);
  EXPECT_TRUE(v3->SupportUOT());
  EXPECT_TRUE(v3->SupportUDP());
  // Without a version key the option keeps its 0, and the outbound turns that into version 1.
  EXPECT_EQ(Make(Entry(1, ""))->Version(), 1);
}

// A host of 256 characters is one more than a single length byte can express. The end `a` is
// closed before `z` is read, so that the read has an end of stream to report instead of waiting
// for data.
TEST(SnellOutbound, LongHostIsRefusedBeforeAnythingIsWritten) {
  auto s = Make(Entry(1, ", version: 3"));
  ASSERT_TRUE(s);
  auto [a, z] = net::Pipe();
  Metadata m;
  m.Host = std::string(256, 'h');
  m.DstPort = 80;
  auto c = Await(s->StreamConnContext(Context::Background(), a, m));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(transport::snell::ErrHostTooLong)) << c.error().Text();
  (void)a->Close();
  std::array<uint8_t, 4> buf;
  EXPECT_TRUE(Await(z->Read(buf)).error().Is(common::errors::ErrEOF));  // not one byte went out
}

// Each version against the test server: the data both ways, the request's command, and a fresh
// connection per request except with version 2. A server error reply fails the first read.
TEST(SnellOutbound, EachVersionThroughTheServer) {
  testkit::EchoServer echo;
  struct Case {
    int version;
    const char* rest;
    uint8_t command;
  } cases[] = {
      {1, "", transport::snell::kCommandConnect},
      {1, ", version: 1", transport::snell::kCommandConnect},
      {2, ", version: 2", transport::snell::kCommandConnectV2},
      {3, ", version: 3", transport::snell::kCommandConnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Each case has a server of its own, so LastCommand below cannot be left over from another
    // version.
    snell_test::Server server(kPsk, c.version);
    ASSERT_TRUE(server.Ready());
    auto s = Make(Entry(server.Port(), c.rest));
    ASSERT_TRUE(s);
    const std::string up(50000, 'u');
    auto back = Await(EchoStream(s, To(echo.Port()), up));
    ASSERT_TRUE(back) << back.error().Text();
    // Comparing inside EXPECT_TRUE keeps 50000 bytes out of the log when the payloads differ.
    EXPECT_TRUE(*back == up);
    EXPECT_EQ(server.LastCommand(), c.command);

    // The address and port are the same as in the request that just succeeded. Only the host is
    // new, so the refusal also shows that a host set beside an address reaches the server.
    auto m = To(echo.Port());
    m->Host = snell_test::kErrorHost;
    auto refused = Await(EchoStream(s, m, "x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "server reported code: 7, message: bad");
  }
}

// Version 2: a request that ends normally leaves its stream in the pool, and the next request runs on
// it without a new connection, past the end marker of the previous response.
TEST(SnellOutbound, VersionTwoReusesAFinishedStream) {
  testkit::EchoServer echo;
  snell_test::Server server(kPsk, 2);
  ASSERT_TRUE(server.Ready());
  auto s = Make(Entry(server.Port(), ", version: 2"));
  ASSERT_TRUE(s);
  // The three requests share one coroutine and so one Await, which keeps the loop turning between
  // them for the hand-back.
  auto run = [&]() -> Task<Result<std::string>> {
    std::string all;
    // The texts differ, so bytes left over from an earlier response would show up in the next
    // echo.
    for (const std::string up : {"first request", "second request", "third"}) {
      Context ctx = Context::Background();
      MetadataPtr m = To(echo.Port());
      auto c = co_await s->DialContext(ctx, m);
      if (!c) co_return common::Fail(c.error());
      auto w = co_await (*c)->Write(Bytes(up));
      if (!w) co_return common::Fail(w.error());
      auto back = co_await ReadN(*c, up.size());
      if (!back) co_return common::Fail(back.error());
      all += *back + "|";
      // The end marker goes out, the response ends with the server's, then the stream goes back.
      auto half = co_await (*c)->CloseWrite();
      if (!half) co_return common::Fail(half.error());
      std::array<uint8_t, 16> rest;
      auto end = co_await (*c)->Read(rest);
      // Success here would mean bytes beyond the echo. The expected result is an error, which
      // marks the end of this response and leaves the stream at a request boundary.
      if (end) co_return common::Fail("data after the echo");
      (void)(*c)->Close();
      // The hand-back runs as a task of its own on this loop.
      auto ex = co_await boost::asio::this_coro::executor;
      // Each post queues this coroutine behind work already waiting on the loop. Without these
      // turns the next dial could find the pool still empty and open a second connection, and
      // Accepted() would no longer be 1.
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    co_return all;
  };
  auto got = Await(run());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "first request|second request|third|");
  // Three requests and three end markers on one accepted connection: each CloseWrite ended a
  // request, not the connection.
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(server.Requests(), 3);
  EXPECT_EQ(server.EndMarkers(), 3);
}

// Version 3 carries UDP on a stream whose request is 01 06 00; each datagram keeps its peer.
TEST(SnellOutbound, VersionThreeUdp) {
  testkit::EchoServer echo;
  snell_test::Server server(kPsk, 3);
  ASSERT_TRUE(server.Ready());
  auto s = Make(Entry(server.Port(), ", version: 3, udp: true"));
  ASSERT_TRUE(s);
  auto run = [&]() -> Task<Result<std::string>> {
    Context ctx = Context::Background();
    MetadataPtr m = To(echo.Port(), constant::NetWork::UDP);
    auto pc = co_await s->ListenPacketContext(ctx, m);
    if (!pc) co_return common::Fail(pc.error());
    const auto to = net::Socksaddr::From(common::AddrPort(kLoopback, echo.Port()));
    std::string all;
    // Each datagram is answered before the next is sent. Lengths 3 and 3000 must come back as "3
    // 3000 ", so splitting or merging datagrams would change the text.
    for (const std::string& q : {std::string("one"), std::string(3000, 'q')}) {
      auto w = co_await (*pc)->WriteTo(Bytes(q), to);
      if (!w) co_return common::Fail(w.error());
      std::vector<uint8_t> buf(4096);
      auto r = co_await (*pc)->ReadFrom(buf);
      if (!r) co_return common::Fail(r.error());
      // The reply has to carry the echo server's address, taken from the stream's framing, and not
      // the address of the Snell server.
      if (r->from != to) co_return common::Fail("reply from " + r->from.String());
      all += std::to_string(r->n) + " ";
    }
    (void)(*pc)->Close();
    co_return all;
  };
  auto got = Await(run());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "3 3000 ");
  EXPECT_EQ(server.LastCommand(), transport::snell::kCommandUDP);
}

// simple-obfs in both modes: obfs-server (Debian's simple-obfs) strips the disguise in front of the
// test server.
TEST(SnellOutbound, ObfsThroughObfsServer) {
  // The shell returns non-zero when the program is not on the path, and the test is then skipped
  // instead of failed.
  if (std::system("command -v obfs-server >/dev/null 2>&1") != 0) GTEST_SKIP() << "obfs-server missing";
  testkit::EchoServer echo;
  testkit::TempDir dir("snell");
  for (const char* mode : {"http", "tls"}) {
    for (int version : {1, 2}) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(version));
      snell_test::Server server(kPsk, version);
      ASSERT_TRUE(server.Ready());
      const uint16_t port = testkit::FreeLoopbackPort();
      // obfs-server listens on `port` and forwards to the test server behind it. The entry below
      // therefore names `port`, not the test server's own port.
      testkit::Peer obfs({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
                          "127.0.0.1:" + std::to_string(server.Port())},
                         dir.Path() / "obfs.log");
      // The child process needs time to bind its port; dialing before that would be refused.
      ASSERT_TRUE(testkit::WaitListening(port)) << testkit::ReadFile(dir.Path() / "obfs.log");
      auto s = Make(
          Entry(port, fmt::format(", version: {}, obfs-opts: {{mode: {}, host: cdn.test}}", version, mode)));
      ASSERT_TRUE(s);
      const std::string up(40000, 'o');
      auto back = Await(EchoStream(s, To(echo.Port()), up));
      ASSERT_TRUE(back) << back.error().Text() << testkit::ReadFile(dir.Path() / "obfs.log");
      EXPECT_TRUE(*back == up);
    }
  }
}

}  // namespace
}  // namespace adapter::outbound
