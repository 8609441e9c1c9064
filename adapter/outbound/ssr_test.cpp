/*
 * Drives the ShadowsocksR outbound from end to end: options are filled in by hand or parsed from
 * YAML, an adapter is made from them, and what comes back through it is compared with what was
 * sent. Apart from the construction and long-host tests, the peers are real loopback sockets: an
 * echo server as the destination, reached through a test server or an external ss-server, or a raw
 * UDP socket that answers by itself. The coroutine helpers each make one whole round trip and are
 * run by Await, so the test bodies read as blocking code.
 */
#include "adapter/outbound/ssr.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/outbound/util.h"
#include "adapter/parser.h"
#include "common/net/pipe.h"
#include "common/structure/value.h"
#include "test/kit/echo_server.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "transport/ssr/server_testutil.h"
#include "transport/ssr/tools/tools.h"

namespace adapter::outbound {
namespace {

using adapter::testutil::Await;
using adapter::testutil::Bytes;
using adapter::testutil::ReadN;
namespace asio = boost::asio;
namespace net = common::net;
namespace ssr_test = transport::ssr::testutil;

const common::IP kLoopback = common::IP::V4(127, 0, 0, 1);

// Fills in the IP and leaves Host unset, so no name has to be resolved; the long-host test builds
// its own Metadata because it needs a name.
MetadataPtr To(uint16_t port, constant::NetWork network = constant::NetWork::TCP) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = network;
  m->DstIP = kLoopback;
  m->DstPort = port;
  return m;
}

// Copies the settings the server is started with, so that both ends agree on password, cipher,
// obfs and protocol. A server's user_key is not carried over: a test that wants a named user sets
// ProtocolParam on the result.
ShadowSocksROption Option(const ssr_test::ServerOptions& s, uint16_t port) {
  ShadowSocksROption o;
  o.Name = "ssr";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = s.password;
  o.Cipher = s.cipher;
  o.Obfs = s.obfs;
  o.ObfsParam = s.obfs_param;
  o.Protocol = s.protocol;
  o.UDP = true;
  return o;
}

// i * 7 alone would repeat every 256 bytes; the i / 251 term shifts the sequence by one every 251
// bytes, so a lost or doubled 256-byte block shows up in the comparison. With salt 3, byte 0 is 3,
// byte 1 is 10, and byte 251 is 1757 + 3 + 1 = 1761, stored as 0xE1.
std::string Pattern(size_t n, int salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + salt + i / 251);
  return s;
}

// Writes `up` through a stream of `r` to the echo server on `port` and reads it back.
Task<Result<std::string>> EchoStream(std::shared_ptr<ShadowSocksR> r, uint16_t port, std::string up) {
  Context ctx = Context::Background();
  MetadataPtr m = To(port);
  auto c = co_await r->DialContext(ctx, m);
  if (!c) co_return common::Fail(c.error());
  // Reading starts only after the whole write has completed, so whatever is echoed meanwhile waits
  // in the buffers in between.
  auto w = co_await (*c)->Write(Bytes(up));
  if (!w) co_return common::Fail(w.error());
  // The result is kept without being examined, so that the connection is closed after a failed
  // read as well.
  auto back = co_await ReadN(*c, up.size());
  (void)(*c)->Close();
  co_return back;
}

// Sends `query` to the UDP echo on `port` through `r`; the answer and its source.
Task<Result<std::pair<std::string, net::Socksaddr>>> EchoDatagram(std::shared_ptr<ShadowSocksR> r,
                                                                  uint16_t port, std::string query) {
  Context ctx = Context::Background();
  MetadataPtr m = To(port, constant::NetWork::UDP);
  auto pc = co_await r->ListenPacketContext(ctx, m);
  if (!pc) co_return common::Fail(pc.error());
  const auto to = net::Socksaddr::From(common::AddrPort(kLoopback, port));
  auto w = co_await (*pc)->WriteTo(Bytes(query), to);
  if (!w) co_return common::Fail(w.error());
  // Leaves ample room for the largest query sent here, 900 bytes.
  std::vector<uint8_t> buf(2048);
  auto rd = co_await (*pc)->ReadFrom(buf);
  (void)(*pc)->Close();
  // Checked only after Close, so that a failed read does not leave the packet connection open.
  if (!rd) co_return common::Fail(rd.error());
  std::string got(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(rd->n));
  co_return std::pair{std::move(got), rd->from};
}

// Each entry with what construction says: the whole error text, or success ("").
TEST(ShadowSocksR, ConstructionErrors) {
  // The closing brace comes with each case's rest. Only construction is exercised, so nothing has
  // to listen on port 1.
  const std::string head = "{name: r, type: ssr, server: 127.0.0.1, port: 1, password: pw, ";
  struct Case {
    std::string rest;
    const char* want;
  } cases[] = {
      {"cipher: none, obfs: plain, protocol: origin}", ""},
      {"cipher: aes-256-cfb, obfs: tls1.2_ticket_fastauth, protocol: auth_chain_b, udp: true}", ""},
      {"cipher: RC4-MD5, obfs: http_post, obfs-param: a.com, protocol: auth_aes128_md5, "
       "protocol-param: '12:k'}",
       ""},
      {"cipher: aes-128-gcm, obfs: plain, protocol: origin}",
       "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {"cipher: DUMMY, obfs: plain, protocol: origin}",
       "DUMMY is not none or a supported stream cipher in ssr"},
      {"cipher: NONE, obfs: plain, protocol: origin}",
       "ssr 127.0.0.1:1 cipher: NONE initialize error: cipher not supported"},
      {"cipher: rot13, obfs: plain, protocol: origin}",
       "ssr 127.0.0.1:1 cipher: rot13 initialize error: cipher not supported"},
      {"cipher: none, obfs: Plain, protocol: origin}",
       "ssr 127.0.0.1:1 initialize obfs error: Obfs Plain not supported"},
      {"cipher: none, obfs: plain, protocol: auth_sha1}",
       "ssr 127.0.0.1:1 initialize protocol error: protocol auth_sha1 not supported"},
      // The order: cipher, cipher kind, obfs, protocol.
      {"cipher: rot13, obfs: x, protocol: y}",
       "ssr 127.0.0.1:1 cipher: rot13 initialize error: cipher not supported"},
      {"cipher: aes-128-gcm, obfs: x, protocol: y}",
       "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {"cipher: none, obfs: x, protocol: y}", "ssr 127.0.0.1:1 initialize obfs error: Obfs x not supported"},
  };
  for (const auto& c : cases) {
    auto v = common::structure::ParseYaml(head + c.rest);
    ASSERT_TRUE(v) << c.rest;
    auto proxy = adapter::ParseProxy(*v);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(proxy) << c.rest << ": " << proxy.error().Text();
    } else {
      ASSERT_FALSE(proxy) << c.rest;
      // The whole text is compared, not a part of it, so the ordering cases can tell which check
      // spoke first: with rot13, x and y all unknown, only the cipher error may appear.
      EXPECT_EQ(proxy.error().Text(), c.want) << c.rest;
    }
  }
  // An IPv6 server is bracketed in the address; every required key is named when missing.
  auto v6 = adapter::ParseProxy(*common::structure::ParseYaml(
      "{name: r, type: ssr, server: '::1', port: 8, password: p, cipher: none, obfs: no, protocol: origin}"));
  // The obfs name is unknown on purpose, because the bracketed address can be observed only
  // through an error text. The expected message also shows that the bare YAML word arrives as the
  // string "no" and not as a boolean.
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Text(), "ssr [::1]:8 initialize obfs error: Obfs no not supported");
  auto bare = adapter::ParseProxy(*common::structure::ParseYaml("{name: r, type: ssr}"));
  ASSERT_FALSE(bare);
  // One error has to name all six keys, so decoding may not stop at the first missing one.
  for (const char* key : {"cipher", "obfs", "password", "port", "protocol", "server"})
    EXPECT_NE(bare.error().Text().find(key), std::string::npos) << bare.error().Text();
}

TEST(ShadowSocksR, LongHostIsRefusedBeforeAnythingIsWritten) {
  ssr_test::ServerOptions s;
  auto r = NewShadowSocksR(Option(s, 1));
  ASSERT_TRUE(r) << r.error().Text();
  // The pipe takes the place of the server connection: port 1 is never dialed, and the test can
  // inspect the far end itself.
  auto [a, z] = net::Pipe();
  Metadata m;
  // The length of a host name travels in a single byte, so 255 is the longest that fits and 256 is
  // the shortest that must fail.
  m.Host = std::string(256, 'h');
  m.DstPort = 80;
  auto c = Await((*r)->StreamConnContext(Context::Background(), a, m));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrHostTooLong));
  (void)a->Close();
  // Closing the near end first turns "nothing was written" into an end of file here; a stray byte
  // would arrive as data instead.
  std::array<uint8_t, 4> buf;
  EXPECT_TRUE(Await(z->Read(buf)).error().Is(common::errors::ErrEOF));  // not one byte went out
}

// Every obfs with every protocol, the stream ciphers taking turns, over TCP and UDP to an echo server
// through the test server.
TEST(ShadowSocksR, EveryObfsAndProtocolThroughTheServer) {
  testkit::EchoServer echo;
  const char* obfs[] = {"plain",       "http_simple",        "http_post",
                        "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};
  const char* protocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                             "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
  const char* ciphers[] = {"none",    "aes-128-cfb", "aes-256-ctr", "chacha20-ietf",
                           "rc4-md5", "xchacha20",   "aes-192-cfb", "chacha20"};
  int turn = 0;
  for (const char* o : obfs) {
    for (const char* p : protocols) {
      ssr_test::ServerOptions s;
      // Six obfs times six protocols give 36 runs over eight ciphers, so the ninth run,
      // http_simple with auth_aes128_md5, is back at "none". Stepping by six through eight
      // entries, each protocol meets four different ciphers; origin gets none, aes-192-cfb,
      // rc4-md5 and aes-256-ctr.
      s.cipher = ciphers[turn++ % std::size(ciphers)];
      s.obfs = o;
      s.protocol = p;
      SCOPED_TRACE(s.cipher + " " + s.obfs + " " + s.protocol);
      ssr_test::Server server(s);
      ASSERT_TRUE(server.Ready());
      auto r = NewShadowSocksR(Option(s, server.Port()));
      ASSERT_TRUE(r) << r.error().Text();
      // turn has already been advanced, so the salt runs from 1 to 36 and bytes left over from
      // another run would not match.
      const std::string up = Pattern(20000, turn);
      auto echoed = Await(EchoStream(*r, echo.Port(), up));
      ASSERT_TRUE(echoed) << echoed.error().Text() << " " << server.LastError();
      EXPECT_TRUE(*echoed == up);

      const std::string query = Pattern(900, turn);
      auto answer = Await(EchoDatagram(*r, echo.Port(), query));
      ASSERT_TRUE(answer) << answer.error().Text();
      EXPECT_TRUE(answer->first == query);
      // The source must be the echo server, although the datagram physically came from the proxy
      // server's socket.
      EXPECT_EQ(answer->second, net::Socksaddr::From(common::AddrPort(kLoopback, echo.Port())));
    }
  }
}

// protocol-param "<id>:<key>" makes the user known by that id and key instead of the cipher key.
TEST(ShadowSocksR, ProtocolParamNamesTheUser) {
  testkit::EchoServer echo;
  struct Case {
    const char* protocol;
    // What the server must hold for the text "secret": the 16-byte MD5 digest, the 20-byte SHA-1
    // digest, or for auth_chain_a the raw text itself.
    std::vector<uint8_t> user_key;
  } cases[] = {
      {"auth_aes128_md5",
       [] {
         const auto d = transport::ssr::tools::MD5Sum(Bytes("secret"));
         return std::vector<uint8_t>(d.begin(), d.end());
       }()},
      {"auth_aes128_sha1",
       [] {
         const auto d = transport::ssr::tools::SHA1Sum(Bytes("secret"));
         return std::vector<uint8_t>(d.begin(), d.end());
       }()},
      {"auth_chain_a", {'s', 'e', 'c', 'r', 'e', 't'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    ssr_test::ServerOptions s;
    s.protocol = c.protocol;
    s.user_key = c.user_key;
    ssr_test::Server server(s);
    ASSERT_TRUE(server.Ready());
    auto o = Option(s, server.Port());
    // 4660 is 0x1234; its two low bytes differ, so an id sent in the wrong byte order would not
    // read back as the same number.
    o.ProtocolParam = "4660:secret";
    auto r = NewShadowSocksR(o);
    ASSERT_TRUE(r);
    auto echoed = Await(EchoStream(*r, echo.Port(), "ping"));
    ASSERT_TRUE(echoed) << echoed.error().Text() << " " << server.LastError();
    EXPECT_EQ(*echoed, "ping");
    // The echo alone does not show which user the server recognised, so the id it saw is checked
    // too.
    EXPECT_EQ(server.SeenUserId(), 4660u);
  }
}

// A server answering from a plain UDP socket with cipher none and protocol origin, so the test
// writes the reply bytes itself.
class RawUdpServer {
 public:
  // Port 0 lets the system pick a free port, which Port() then reports.
  RawUdpServer() : sock_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  uint16_t Port() const { return sock_.local_endpoint().port(); }
  // Takes one datagram and remembers who sent it.
  std::string Receive() {
    std::array<char, 2048> buf;
    // Blocks until a datagram arrives and overwrites client_ with its sender.
    const size_t n = sock_.receive_from(asio::buffer(buf), client_);
    return std::string(buf.data(), n);
  }
  // Answers the sender of the last datagram, so Receive has to run first.
  void Reply(const std::string& bytes) { sock_.send_to(asio::buffer(bytes), client_); }
  const asio::ip::udp::endpoint& Client() const { return client_; }

 private:
  // Must stay declared before sock_: members are built in this order, and the socket is
  // constructed from this context.
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint client_;
};

// Replies whose source is not an IP address, or that are shorter than their address, are refused;
// datagrams from anyone but the server never reach the reader.
TEST(ShadowSocksR, UdpRepliesAreCheckedAndOnlyTheServerIsHeard) {
  RawUdpServer server;
  ssr_test::ServerOptions s;
  s.cipher = "none";
  auto r = NewShadowSocksR(Option(s, server.Port()));
  ASSERT_TRUE(r);
  auto pc = Await((*r)->ListenPacketContext(Context::Background(), To(53, constant::NetWork::UDP)));
  ASSERT_TRUE(pc) << pc.error().Text();
  const auto to = net::Socksaddr::From(common::AddrPort(kLoopback, 53));
  ASSERT_TRUE(Await((*pc)->WriteTo(Bytes("q"), to)));
  // Type 1 for IPv4, four address bytes, port 53 as 00 35, then "q": 1 + 4 + 2 + 1 = 8 bytes. The
  // length is given explicitly because the zero bytes would otherwise end the string.
  EXPECT_EQ(server.Receive(), std::string("\x01\x7f\x00\x00\x01\x00\x35q", 8));  // address, then payload

  // The payload is a literal of its own because a hex escape swallows every hex digit after it:
  // \x35 followed directly by the "a" of "answer" would be read as \x35a.
  const std::string ok(
      "\x01\x7f\x00\x00\x01\x00\x35"
      "answer",
      13);
  {
    // A stranger on loopback sends a well-formed reply to the client's port first.
    asio::io_context io;
    // Sent before any reply of the server. If it got through, it would be the first datagram read
    // below, where a refusal is expected, and its valid header would make that read succeed.
    asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    stranger.send_to(asio::buffer(std::string("\x01\x7f\x00\x00\x01\x00\x35"
                                              "forged",
                                              13)),
                     server.Client());
  }
  // Type 4 needs 16 address bytes and 2 port bytes but gets 3 in all, while type 5 is no SOCKS
  // address type even though enough bytes for an IPv4 address follow.
  struct Case {
    std::string reply;
    bool ok;
  } cases[] = {
      {std::string("\x03\x01h\x00\x35"
                   "x",
                   6),
       false},                                      // a name as the source
      {std::string("\x01\x7f\x00\x00", 4), false},  // shorter than its address
      {std::string("\x04\x00\x00\x00", 4), false},
      {std::string("\x05\x00\x00\x00\x00\x00\x00\x00", 8), false},
      {ok, true},
  };
  // One reply for each read: a refused datagram must use up exactly one ReadFrom and leave the
  // connection usable, or the valid reply at the end would not be seen.
  for (const auto& c : cases) {
    server.Reply(c.reply);
    std::vector<uint8_t> buf(2048);
    auto got = Await((*pc)->ReadFrom(buf));
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrParseAddr)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got->n)), "answer");
    EXPECT_EQ(got->from, to);
  }
  // IPv6 sources and the zero-copy read.
  server.Reply(std::string("\x04", 1) + std::string(15, '\0') +
               std::string("\x01\x00\x35"
                           "v6",
                           5));
  // The header is 1 + 16 + 2 = 19 bytes, so the data handed out must begin after it and hold just
  // "v6".
  auto waited = Await((*pc)->WaitReadFrom());
  ASSERT_TRUE(waited) << waited.error().Text();
  EXPECT_EQ(std::string(waited->data.begin(), waited->data.end()), "v6");
  EXPECT_EQ(waited->from.String(), "[::1]:53");
  // Comes after the checks, because the data must not be touched once its buffer has been
  // released.
  if (waited->release) waited->release();
  (void)(*pc)->Close();
}

// With stream cipher, plain obfs and origin the wire is classic Shadowsocks: ss-server
// (shadowsocks-libev) serves the outbound, over TCP and UDP.
TEST(ShadowSocksR, PlainOriginIsClassicShadowsocksToSsServer) {
  // The shell returns zero only when it finds the program; elsewhere the test is skipped and does
  // not fail.
  if (std::system("command -v ss-server >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss-server missing";
  testkit::EchoServer echo;
  testkit::TempDir dir("ssr");
  for (const char* cipher : {"aes-256-cfb", "chacha20-ietf", "rc4-md5"}) {
    SCOPED_TRACE(cipher);
    // The port is picked before the process exists, since ss-server takes it on its command line.
    const uint16_t port = testkit::FreeLoopbackPort();
    testkit::Peer peer(
        {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m", cipher, "-u"},
        dir.Path() / "ss-server.log");
    // Dialing before ss-server has bound its port would be refused, so the test waits and shows
    // the log if that never happens.
    ASSERT_TRUE(testkit::WaitListening(port)) << testkit::ReadFile(dir.Path() / "ss-server.log");
    // Only a carrier for Option here, with no test server behind it. Obfs and protocol stay at
    // their defaults, which have to be plain and origin for ss-server to understand the stream.
    ssr_test::ServerOptions s;
    s.cipher = cipher;
    s.password = "pw";
    auto r = NewShadowSocksR(Option(s, port));
    ASSERT_TRUE(r);
    // More than 65535 bytes, so no single 64 KiB buffer can hold the whole payload.
    const std::string up = Pattern(70000, 3);
    auto echoed = Await(EchoStream(*r, echo.Port(), up));
    ASSERT_TRUE(echoed) << echoed.error().Text() << testkit::ReadFile(dir.Path() / "ss-server.log");
    EXPECT_TRUE(*echoed == up);
    auto answer = Await(EchoDatagram(*r, echo.Port(), "datagram"));
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->first, "datagram");
  }
}

}  // namespace
}  // namespace adapter::outbound
