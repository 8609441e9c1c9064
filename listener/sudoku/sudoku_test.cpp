// The engine's sudoku outbound against the engine's sudoku inbound, the inbound handing streams to a
// real dispatcher with a direct outbound; nginx is both the destination and the fallback server.
#include "adapter/outbound/sudoku.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <map>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/parser.h"
#include "common/structure/value.h"
#include "component/ca/config.h"
#include "listener/inbound/parse.h"
#include "listener/inbound/sudoku.h"
#include "listener/serve/listen_config.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/echo_server.h"
#include "test/kit/ports.h"

namespace listener::sudoku {
namespace {

using adapter::testutil::Await;
using adapter::testutil::Bytes;
using testutil::Curl;
using testutil::RunTask;

// Both ends have to use the same key, so the server, the client and the parsed proxies all take it
// from here.
constexpr char kKey[] = "sudoku end to end key";

// The result is dereferenced unchecked, so the text has to be valid YAML.
common::structure::Value Yaml(const std::string& text) { return *common::structure::ParseYaml(text); }

struct Server {
  // Null when the configuration did not parse; tests assert on it before going on.
  std::shared_ptr<constant::InboundListener> inbound;
  int port = 0;
};

// Starts a sudoku inbound whose streams go to the direct test dispatcher. `extra` is pasted in
// before the closing brace of a YAML flow mapping, so it has to be empty or start with a comma, as
// in ", path-root: edge".
Server StartServer(const std::string& extra) {
  Server s;
  // The number has to be known before the YAML is built, so a free port is looked up first.
  s.port = testkit::FreeLoopbackPort();
  auto parsed = inbound::ParseListener(
      Yaml("{name: sd, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(s.port) + ", key: \"" +
           kKey + "\"" + extra + "}"));
  EXPECT_TRUE(parsed) << parsed.error().Text();
  // A parse failure leaves `inbound` null. A failed Listen is recorded as a test failure but still
  // returns the inbound.
  if (!parsed) return s;
  s.inbound = *parsed;
  auto l = RunTask(s.inbound->Listen(testutil::DirectTunnel()));
  EXPECT_TRUE(l) << l.error().Text();
  return s;
}

// Builds the outbound through the proxy decoder, so the cases exercise the option names as a user
// writes them. `extra` follows the same comma rule as in StartServer. Returns null when the
// outbound cannot be made.
std::shared_ptr<adapter::outbound::Sudoku> Client(int port, const std::string& extra) {
  adapter::outbound::SudokuOption o;
  auto v = Yaml("{name: sd, type: sudoku, server: 127.0.0.1, port: " + std::to_string(port) + ", key: \"" +
                kKey + "\"" + extra + "}");
  auto r = common::structure::ProxyDecoder().Decode(v, &o);
  EXPECT_TRUE(r);
  auto c = adapter::outbound::NewSudoku(o);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// With an empty host the caller sets DstIP itself, as the UDP test does.
constant::MetadataPtr Target(std::string host, uint16_t port,
                             constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->Host = std::move(host);
  m->DstPort = port;
  return m;
}

// Fetches one page through the outbound and returns the raw response, headers included. The client
// and the metadata are taken by value so that the coroutine's frame keeps them alive across its
// suspensions.
common::net::Task<common::Result<std::string>> Get(std::shared_ptr<adapter::outbound::Sudoku> c,
                                                   constant::MetadataPtr m, std::string path) {
  auto background = common::Context::Background();
  auto conn = co_await c->DialContext(std::move(background), m);
  if (!conn) co_return common::Fail(conn.error());
  // "Connection: close" makes nginx end the stream after the response, which is what ends the read
  // loop below.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n";
  auto w = co_await (*conn)->Write(Bytes(req));
  if (!w) co_return common::Fail(w.error());
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await (*conn)->Read(buf);
    // A read error counts as the end of the data, so a response that was cut short also returns as
    // success. Callers therefore check how the body ends.
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*conn)->Close();
  co_return out;
}

// Each case gives both ends matching settings and fetches a small and a large page. Each starts
// its own server, so no state passes from one case to the next.
TEST(SudokuInbound, OutboundReachesNginxThroughTheDispatcher) {
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  struct Case {
    const char* name;
    std::string server;
    std::string client;
  };
  const Case cases[] = {
      {"defaults: legacy mask, pure downlink", "", ""},
      {"packed downlink, aes", ", aead-method: aes-128-gcm, enable-pure-downlink: false",
       ", aead-method: aes-128-gcm, enable-pure-downlink: false"},
      {"no mask, ascii table", ", disable-http-mask: true, table-type: prefer_ascii",
       ", http-mask: false, table-type: prefer_ascii"},
      {"custom tables, mask path root", ", custom-tables: [xpxvvpvv, vvxxppvv], path-root: edge",
       ", custom-tables: [xpxvvpvv, vvxxppvv], path-root: edge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.server);
    ASSERT_TRUE(server.inbound);
    auto client = Client(server.port, c.client);
    ASSERT_TRUE(client);
    // The large page is 300000 bytes. Get reads at most 65536 at a time, so it takes at least five
    // reads and crosses many record boundaries.
    for (const char* path : {"/hello", "/big"}) {
      auto got = Await(Get(client, Target(testutil::kOriginName, nginx->port), path));
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_NE(got->find("HTTP/1.1 200 OK"), std::string::npos) << got->substr(0, 200);
      if (std::string_view(path) == "/hello") {
        // Including the blank line that ends the headers proves that the body is exactly this
        // text, with nothing in front of it.
        EXPECT_TRUE(got->ends_with("\r\n\r\nhello from nginx\n"));
      } else {
        EXPECT_TRUE(got->ends_with(std::string(300000, 'b')));
      }
    }
    EXPECT_TRUE(server.inbound->Close());
  }
}

// Sends datagrams to an echo server through a packet connection that itself runs over one sudoku
// stream.
TEST(SudokuInbound, UdpOverTheStream) {
  testkit::EchoServer echo;
  auto server = StartServer("");
  ASSERT_TRUE(server.inbound);
  auto client = Client(server.port, "");
  auto m = Target("", echo.Port(), constant::NetWork::UDP);
  m->DstIP = *common::IP::Parse("127.0.0.1");
  // The coroutine gets everything as parameters, which its own frame holds; captures would live in
  // the lambda object instead.
  auto round = [](std::shared_ptr<adapter::outbound::Sudoku> c, constant::MetadataPtr m,
                  uint16_t port) -> common::net::Task<common::Result<std::string>> {
    auto background = common::Context::Background();
    auto pc = co_await c->ListenPacketContext(std::move(background), m);
    if (!pc) co_return common::Fail(pc.error());
    const auto to = common::net::Socksaddr::Parse("127.0.0.1", port);
    std::string got;
    // Two messages of different length, each answered before the next is sent, show that datagram
    // boundaries survive the trip over a byte stream.
    for (const char* msg : {"one", "datagram two"}) {
      auto w = co_await (*pc)->WriteTo(Bytes(msg), to);
      if (!w) co_return common::Fail(w.error());
      std::vector<uint8_t> buf(2048);
      auto r = co_await (*pc)->ReadFrom(buf);
      if (!r) co_return common::Fail(r.error());
      got += std::string(reinterpret_cast<const char*>(buf.data()), r->n) + "@" + r->from.String() + ";";
    }
    (void)(*pc)->Close();
    co_return got;
  };
  auto got = Await(round(client, m, echo.Port()));
  ASSERT_TRUE(got) << got.error().Text();
  const std::string from = "127.0.0.1:" + std::to_string(echo.Port());
  EXPECT_EQ(*got, "one@" + from + ";datagram two@" + from + ";");
  EXPECT_TRUE(server.inbound->Close());
}

// Compares what a non-sudoku client gets through the sudoku port with what it gets from nginx
// directly, with the HTTP mask on and with it off.
TEST(SudokuInbound, NonClientsReachTheFallbackByteForByte) {
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  const std::string direct = Curl("-i http://127.0.0.1:" + std::to_string(nginx->port) + "/hello");
  // Checks the reference first: two equally empty answers would otherwise count as a match.
  ASSERT_NE(direct.find("hello from nginx"), std::string::npos) << direct;
  // A curl request looks like a mask head; the server waits its handshake time for sudoku bytes after it.
  for (const char* mode : {", handshake-timeout: 1", ", disable-http-mask: true"}) {
    SCOPED_TRACE(mode);
    // The blanks inside the quotes show that the fallback address is trimmed before use.
    auto server =
        StartServer(std::string(", fallback: \" 127.0.0.1:") + std::to_string(nginx->port) + " \"" + mode);
    ASSERT_TRUE(server.inbound);
    const std::string via = Curl("-i http://127.0.0.1:" + std::to_string(server.port) + "/hello");
    // Same answer, apart from the Date header.
    auto strip_date = [](std::string s) {
      const size_t at = s.find("Date: ");
      // Removes the text up to the line end but leaves the line break. Both answers lose the same
      // part, so they stay comparable.
      if (at != std::string::npos) s.erase(at, s.find("\r\n", at) - at);
      return s;
    };
    EXPECT_EQ(strip_date(via), strip_date(direct));
    // A TLS client gets nginx's answer to its ClientHello: the same count of bytes read.
    auto tls_read = [](int port) {
      // This nginx port speaks plain HTTP, so the handshake fails, but openssl still reports how
      // many bytes it read and wrote. Standard input is /dev/null so that the command ends by
      // itself.
      const std::string out = testutil::Run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                            " -servername origin.test </dev/null 2>&1");
      const size_t at = out.find("SSL handshake has read ");
      // Without the report line the whole output is returned, which makes the failure message
      // below show what openssl said.
      return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
    };
    const std::string tls_direct = tls_read(nginx->port);
    // The direct result has to be a real report, or two identical error texts would pass the
    // comparison after it.
    EXPECT_TRUE(tls_direct.starts_with("SSL handshake has read ")) << tls_direct;
    EXPECT_EQ(tls_read(server.port), tls_direct);
    // Sudoku clients still get through on the same port.
    auto client = Client(server.port,
                         std::string(mode).find("disable") == std::string::npos ? "" : ", http-mask: false");
    // The client matches the server's mask setting: the first mode keeps the default mask and the
    // second switches it off on both ends.
    auto got = Await(Get(client, Target(testutil::kOriginName, nginx->port), "/hello"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->ends_with("hello from nginx\n"));
    EXPECT_TRUE(server.inbound->Close());
  }
  // Without a fallback a non-client is just closed.
  auto server = StartServer(", handshake-timeout: 1");
  const std::string refused = Curl("-i http://127.0.0.1:" + std::to_string(server.port) + "/hello");
  EXPECT_EQ(refused.find("hello from nginx"), std::string::npos) << refused;
  EXPECT_TRUE(server.inbound->Close());
}

// Covers three failures: one found while parsing, one found after the port is already open, and
// one on the second of two ports.
TEST(SudokuInbound, ListenErrors) {
  auto no_key = inbound::ParseListener(Yaml("{name: sd, type: sudoku, listen: 127.0.0.1, port: 1}"));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Text(), "sudoku inbound requires key");

  // A bad table type, or a second port already taken, leaves no port listening.
  auto blocker = RunTask(listener::serve::Listen("tcp", "127.0.0.1:0"));
  ASSERT_TRUE(blocker);
  // `blocker` stays open to the end of the test, which keeps this port taken for the second case.
  const int busy = (*blocker)->ListenAddr().ToAddrPort()->Port();
  const int first = testkit::FreeLoopbackPort();
  struct Case {
    std::string ports;
    std::string extra;
    const char* error;  // text contained
  };
  const Case cases[] = {
      {std::to_string(first), ", table-type: foo",
       "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"},
      {std::to_string(first) + "," + std::to_string(busy), "", "address already in use"},
  };
  for (const Case& c : cases) {
    // The port is quoted because it may be a list: "5000,5001" asks for two listeners.
    auto in = inbound::ParseListener(Yaml("{name: sd, type: sudoku, listen: 127.0.0.1, port: \"" + c.ports +
                                          "\", key: k" + c.extra + "}"));
    ASSERT_TRUE(in) << in.error().Text();
    auto l = RunTask((*in)->Listen(testutil::DirectTunnel()));
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().Text().find(c.error), std::string::npos) << l.error().Text();
    // In both cases the first port was bound before the error came up, so this shows that it was
    // closed again.
    EXPECT_TRUE(testutil::Listening("t", first).empty());
    EXPECT_EQ((*in)->Address(), "");
  }
}

// Checks how YAML options become the server's configuration; no socket is opened, so the fixed
// port 1 does not matter.
TEST(SudokuInbound, ServerSettings) {
  struct Case {
    std::string extra;
    // An option that is not given has to stay unset rather than become a default here, because New
    // picks a missing padding bound by looking at the one that is set.
    std::optional<int> min, max;
    bool mask_off;
    // Text values are expected without their surrounding blanks. In the last case both spellings
    // of the path root are given, and the one inside the httpmask block wins: b, not a.
    std::string mode, root, fallback;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, false, "", "", ""},
      {", padding-max: 5, disable-http-mask: true, httpmask: {mode: poll}", std::nullopt, 5, false, "poll",
       "", ""},
      {", padding-min: 50, http-mask-mode: ws, path-root: \" a \", fallback: \" h:1 \"", 50, std::nullopt,
       false, "ws", "a", "h:1"},
      {", httpmask: {disable: true, path-root: \" b \"}, path-root: a", std::nullopt, std::nullopt, true, "",
       "b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // The options are decoded and passed to NewSudoku directly, without ParseListener, which is
    // why the YAML has no type. The lambda runs at once and only keeps the decoding step in one
    // expression.
    auto in = inbound::NewSudoku([&] {
      inbound::SudokuOption o;
      auto v = Yaml("{name: sd, listen: 127.0.0.1, port: 1, key: k" + c.extra + "}");
      EXPECT_TRUE(common::structure::InboundDecoder().Decode(v, &o));
      return o;
    }());
    ASSERT_TRUE(in) << in.error().Text();
    const auto& sc = (*in)->ServerConf();
    EXPECT_EQ(sc.PaddingMin, c.min);
    EXPECT_EQ(sc.PaddingMax, c.max);
    EXPECT_EQ(sc.DisableHTTPMask, c.mask_off);
    EXPECT_EQ(sc.HTTPMaskMode, c.mode);
    EXPECT_EQ(sc.PathRoot, c.root);
    EXPECT_EQ(sc.Fallback, c.fallback);
  }
}

}  // namespace
}  // namespace listener::sudoku

namespace listener::sudoku {
namespace {

// nginx in front of the sudoku port, passing requests on unbuffered, WebSocket upgrades included; with
// a certificate chain, also over TLS on its TLS port (offering h2 when asked), logging each request's
// protocol to DIR/front.log. Every request's client connection and its count on that connection go
// to DIR/conn.log.
std::unique_ptr<component::http::testutil::Nginx> Front(
    int sudoku_port, const component::tls::testutil::Chain* chain = nullptr, bool h2 = false) {
  auto ng = std::make_unique<component::http::testutil::Nginx>();
  std::string tls;
  if (chain) {
    // The leaf comes first and the intermediate after it, the order nginx needs. The root is left
    // out, so a client has to know it already.
    ng->Write("leaf.pem", chain->leaf.cert_pem + chain->intermediate.cert_pem);
    ng->Write("leaf.key", chain->leaf.key_pem);
    tls = std::string("  listen 127.0.0.1:TLSPORT ssl") + (h2 ? " http2" : "") +
          "; ssl_certificate DIR/leaf.pem; ssl_certificate_key DIR/leaf.key;\n"
          "  access_log DIR/front.log proto;\n";
  }
  // A request with an Upgrade header is passed on with "Connection: upgrade". For others the
  // mapped value is empty, and nginx then sends no Connection header, which leaves its upstream
  // connection at the HTTP/1.1 default. Buffering is off in both directions because nginx would
  // otherwise hold back parts of a stream that both sides are waiting on.
  const std::string conf =
      "map $http_upgrade $connection_upgrade { default upgrade; '' ''; }\n"
      "log_format proto '$server_protocol';\n"
      "log_format conns '$connection $connection_requests';\n"
      "server { listen 127.0.0.1:PORT; access_log DIR/conn.log conns;\n" +
      tls + "  location / { proxy_pass http://127.0.0.1:" + std::to_string(sudoku_port) +
      "; proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off;\n"
      "    proxy_read_timeout 300s; proxy_set_header Upgrade $http_upgrade;\n"
      "    proxy_set_header Connection $connection_upgrade; }\n}\n";
  // Null tells the caller that nginx did not start; the tests assert on it.
  if (!ng->Start(conf)) return nullptr;
  return ng;
}

// Sends `size` patterned bytes to the echo server and checks that they all come back.
common::net::Task<common::Result<bool>> Echo(std::shared_ptr<adapter::outbound::Sudoku> c, uint16_t port,
                                             size_t size) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *common::IP::Parse("127.0.0.1");
  m->DstPort = port;
  auto background = common::Context::Background();
  auto conn = co_await c->DialContext(std::move(background), m);
  if (!conn) co_return common::Fail(conn.error());
  std::vector<uint8_t> data(size);
  // The shifted term changes the pattern from one 4096-byte block to the next: byte 0 is 0 and
  // byte 4096 is 1. A lost, repeated or swapped neighbouring block therefore shows up in the
  // comparison.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  auto ex = co_await boost::asio::this_coro::executor;
  // Writing runs beside reading. Sending everything first could stall, since the echoed bytes
  // would fill the buffers on the way back while nobody reads them. The lambda object is gone
  // after this statement, so its coroutine takes the connection and the data as parameters, not as
  // captures. The data stays in the outer frame, which is why a pointer is enough.
  boost::asio::co_spawn(
      ex,
      [](common::net::ConnPtr w, const std::vector<uint8_t>* d) -> common::net::Task<void> {
        // For 1572864 bytes this makes 15 writes of 100000 and a last one of 72864.
        for (size_t off = 0; off < d->size(); off += 100000) {
          const size_t n = std::min<size_t>(100000, d->size() - off);
          auto r = co_await w->Write(std::span(*d).subspan(off, n));
          if (!r) co_return;
        }
      }(*conn, &data),
      boost::asio::detached);
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < size) {
    auto n = co_await (*conn)->Read(buf);
    // Unlike in Get, the expected length is known here, so an end of stream before it is an error.
    if (!n) co_return common::Fail(n.error());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  (void)(*conn)->Close();
  co_return got == data;
}

// Puts nginx between client and server and runs each tunnel mode through it, so the tunnel's
// requests have to be HTTP that a real proxy passes on. Each case makes three downloads and one
// upload through the same client.
TEST(SudokuTunnel, ThroughNginxInEveryMode) {
  testkit::EchoServer echo;
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  // The two modes need not be equal: an auto client has to find what the server accepts, and an
  // auto server has to accept what the client asks for.
  struct Case {
    const char* server_mode;
    std::string client;
  };
  const Case cases[] = {
      {"stream", ", http-mask-mode: stream"},
      {"stream", ", http-mask-mode: stream, http-mask-multiplex: auto"},  // pooled client: in-band hellos
      {"poll", ", http-mask-mode: poll"},
      {"poll", ", http-mask-mode: poll, http-mask-multiplex: auto"},
      {"poll", ", http-mask-mode: auto"},  // stream refused, poll taken
      {"auto", ", http-mask-mode: auto, path-root: edge"},
      {"ws", ", http-mask-mode: ws"},
      {"auto", ", http-mask-mode: ws, http-mask-multiplex: on"},
      {"stream", ", http-mask-mode: stream, http-mask-multiplex: on"},
  };
  // Collects the metadata the dispatcher sees. It lives across the cases, and Take yields the
  // entries since the last call.
  testutil::Seen seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server_mode) + c.client);
    std::string server_extra = std::string(", http-mask-mode: ") + c.server_mode;
    // Both ends need the same path root, so the server gets it when the client's options name it.
    if (c.client.find("edge") != std::string::npos) server_extra += ", path-root: edge";
    auto server = StartServer(server_extra);
    ASSERT_TRUE(server.inbound);
    auto front = Front(server.port);
    ASSERT_TRUE(front);
    // The client is given the front's port, not the server's, so its traffic passes through nginx.
    auto client = Client(front->port, c.client);
    ASSERT_TRUE(client);
    // The second small page shows that the client still works after a large transfer.
    for (const char* path : {"/hello", "/big", "/hello"}) {
      auto got =
          Await(Get(client, Target(testutil::kOriginName, nginx->port), path), std::chrono::seconds(60));
      ASSERT_TRUE(got) << got.error().Text();
      if (std::string_view(path) == "/hello") {
        EXPECT_TRUE(got->ends_with("\r\n\r\nhello from nginx\n")) << got->substr(0, 300);
      } else {
        EXPECT_TRUE(got->ends_with(std::string(300000, 'b'))) << got->size();
      }
    }
    // An upload of several batches comes back whole from an echo server.
    auto echoed = Await(Echo(client, echo.Port(), 1536 * 1024), std::chrono::seconds(60));
    ASSERT_TRUE(echoed) << echoed.error().Text();
    EXPECT_TRUE(*echoed);
    // The dispatcher sees the HTTP connection that carried each stream (nginx's, to the sudoku port)
    // as its source and inbound address, not the in-memory pipe or a multiplexed stream's none.
    const auto seen_here = seen.Take();
    // Three downloads and one echo upload make four streams. Internal tunnel requests must not
    // show up as connections of their own.
    EXPECT_EQ(seen_here.size(), 4u);
    for (const auto& m : seen_here) {
      EXPECT_EQ(m.SrcIP.String(), "127.0.0.1");
      EXPECT_NE(m.SrcPort, 0);
      EXPECT_EQ(m.InIP.String(), "127.0.0.1");
      EXPECT_EQ(m.InPort, server.port);
    }
    (void)client->Close();
    EXPECT_TRUE(server.inbound->Close());
  }
}

// The tunnel's requests keep their HTTP/1.1 connections to the front: fewer connections than requests.
TEST(SudokuTunnel, RequestsReuseConnectionsToTheFront) {
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  for (const char* multiplex : {"", ", http-mask-multiplex: auto"}) {
    SCOPED_TRACE(multiplex);
    // Poll mode spreads one stream over many short requests, so keeping connections open matters
    // most here.
    auto server = StartServer(", http-mask-mode: poll");
    ASSERT_TRUE(server.inbound);
    auto front = Front(server.port);
    ASSERT_TRUE(front);
    auto client = Client(front->port, std::string(", http-mask-mode: poll") + multiplex);
    ASSERT_TRUE(client);
    for (int i = 0; i < 3; ++i) {
      auto got =
          Await(Get(client, Target(testutil::kOriginName, nginx->port), "/hello"), std::chrono::seconds(60));
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(got->ends_with("\r\n\r\nhello from nginx\n")) << got->substr(0, 300);
    }
    (void)client->Close();
    EXPECT_TRUE(server.inbound->Close());
    // nginx logs a request when it finishes, so the client and the server are closed before the
    // file is read.
    std::ifstream log(front->dir.File("conn.log"));
    std::map<std::string, int> per_connection;
    int requests = 0, most = 0;
    // Each line holds a connection number and the request's count on that connection. Lines "5 1",
    // "5 2" and "6 1" give three requests, two connections and a highest count of 2.
    for (std::string conn, count; log >> conn >> count;) {
      ++requests;
      ++per_connection[conn];
      most = std::max(most, std::stoi(count));
    }
    // Three page fetches have to cause more than six requests, or the comparison of requests with
    // connections would say little.
    EXPECT_GT(requests, 6);
    EXPECT_LT(per_connection.size(), static_cast<size_t>(requests));
    // A count above 1 means that some connection carried a second request.
    EXPECT_GT(most, 1);
  }
}

// Over TLS the tunnel client trusts the process's roots: the front's chain is refused until its root is
// added there. A front that offers h2 gets every request over HTTP/2, one that does not over HTTP/1.1.
TEST(SudokuTunnel, TlsFrontTrustedThroughTheProcessRoots) {
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  testkit::EchoServer echo;
  // One chain serves all cases, so the root that gets added is the one behind each front's
  // certificate.
  const auto chain = component::tls::testutil::MakeChain();
  // `h2` decides both what the front offers and which protocol its log has to show.
  struct Case {
    const char* mode;
    std::string client;
    bool h2;
  };
  const Case cases[] = {
      {"stream", "", false},
      {"poll", "", false},
      {"stream", "", true},
      {"poll", "", true},
      {"stream", ", http-mask-multiplex: auto", true},  // tunnels share the client's connections
      {"stream", ", http-mask-multiplex: on", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + c.client + (c.h2 ? " h2" : ""));
    auto server = StartServer(std::string(", http-mask-mode: ") + c.mode);
    ASSERT_TRUE(server.inbound);
    // The log directory belongs to this nginx instance, so front.log holds the requests of this
    // case only.
    auto front = Front(server.port, &chain, c.h2);
    ASSERT_TRUE(front);
    auto client = Client(front->tls_port,
                         std::string(", http-mask-mode: ") + c.mode + ", http-mask-tls: true" + c.client);
    ASSERT_TRUE(client);
    // The root is not yet known, so the first fetch has to fail. The same client object is used
    // again after the root is added, which shows that roots are looked up when connecting and not
    // fixed when the client is made.
    auto refused = Await(Get(client, Target(testutil::kOriginName, nginx->port), "/hello"));
    EXPECT_FALSE(refused);
    ASSERT_TRUE(component::ca::AddCertificate(chain.root.cert_pem));
    for (const char* path : {"/hello", "/big"}) {
      auto got =
          Await(Get(client, Target(testutil::kOriginName, nginx->port), path), std::chrono::seconds(60));
      ASSERT_TRUE(got) << got.error().Text();
      if (std::string_view(path) == "/hello") {
        EXPECT_TRUE(got->ends_with("\r\n\r\nhello from nginx\n")) << got->substr(0, 300);
      } else {
        EXPECT_TRUE(got->ends_with(std::string(300000, 'b'))) << got->size();
      }
    }
    auto echoed = Await(Echo(client, echo.Port(), 1536 * 1024), std::chrono::seconds(60));
    // Runs before the echo result is asserted, because a failed ASSERT leaves the test at once.
    // The next case also needs the root gone, since it begins by expecting a refusal.
    component::ca::ResetCertificate();
    ASSERT_TRUE(echoed) << echoed.error().Text();
    EXPECT_TRUE(*echoed);
    (void)client->Close();
    EXPECT_TRUE(server.inbound->Close());
    std::ifstream log(front->dir.File("front.log"));
    std::map<std::string, int> protocols;
    for (std::string line; std::getline(log, line);) ++protocols[line];
    // A single distinct protocol means that no request went out over another HTTP version.
    EXPECT_EQ(protocols.size(), 1u);
    // Indexing the map adds an absent key with 0, which fails this check as wanted but changes the
    // map's size; the size check therefore comes first.
    EXPECT_GT(protocols[c.h2 ? "HTTP/2.0" : "HTTP/1.1"], 0);
  }
}

TEST(SudokuTunnel, RefusedRequestsReachTheFallback) {
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  const std::string origin = "http://127.0.0.1:" + std::to_string(nginx->port);
  auto strip_date = [](std::string s) {
    const size_t at = s.find("Date: ");
    if (at != std::string::npos) s.erase(at, s.find("\r\n", at) - at);
    return s;
  };
  struct Case {
    const char* name;
    // It starts with the path, and any headers follow as further curl options, so the same text
    // can be appended to nginx's address and to the sudoku server's.
    std::string curl;  // arguments after the URL's origin
  };
  const Case cases[] = {
      {"plain request", "/hello"},
      {"tunnel request with a bad token",
       "/session -H 'X-Sudoku-Tunnel: stream' -H 'Authorization: Bearer x'"},
      {"tunnel request in another mode", "/session -H 'X-Sudoku-Tunnel: ws'"},
  };
  // The short handshake time matters for requests the server lets run into the sudoku handshake
  // before it gives up on them.
  auto server = StartServer(", http-mask-mode: stream, handshake-timeout: 1, fallback: 127.0.0.1:" +
                            std::to_string(nginx->port));
  ASSERT_TRUE(server.inbound);
  const std::string via = "http://127.0.0.1:" + std::to_string(server.port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string direct = Curl("-i " + origin + c.curl);
    // Makes sure that nginx really answered, since two empty outputs would compare as equal.
    ASSERT_NE(direct.find("HTTP/1.1"), std::string::npos) << direct;
    // A client must not be able to tell the two ports apart by the answer, so everything but the
    // date is compared, status line and headers included.
    EXPECT_EQ(strip_date(Curl("-i " + via + c.curl)), strip_date(direct));
  }
  EXPECT_TRUE(server.inbound->Close());
  // Without a fallback the tunnel server answers refused tunnel requests itself.
  auto bare = StartServer(", http-mask-mode: stream, handshake-timeout: 1");
  const std::string refused =
      Curl("-i http://127.0.0.1:" + std::to_string(bare.port) + "/session -H 'X-Sudoku-Tunnel: stream'");
  EXPECT_NE(refused.find("HTTP/1.1 404 Not Found"), std::string::npos) << refused;
  // With the blank line in front, the body has to be exactly these nine characters.
  EXPECT_TRUE(refused.ends_with("\r\n\r\nnot found")) << refused;
  EXPECT_TRUE(bare.inbound->Close());
}

// A dispatcher whose every connection goes out through `proxy`, with a mixed port on it.
struct ProxiedPort {
  tunnel::Tunnel* tunnel = nullptr;
  // Holds whatever kind of listener the YAML named; the DNS test puts a UDP port forward in it.
  // Null when parsing failed.
  std::shared_ptr<constant::InboundListener> mixed;
  int port = 0;
};
// Declared ahead because MixedThrough calls it before its definition.
ProxiedPort ListenerThrough(constant::ProxyPtr proxy, const std::string& entry);
ProxiedPort MixedThrough(constant::ProxyPtr proxy) {
  return ListenerThrough(std::move(proxy), "{name: mx, type: mixed, listen: 127.0.0.1");
}
// `entry` is a listener's YAML up to its port.
ProxiedPort ListenerThrough(constant::ProxyPtr proxy, const std::string& entry) {
  // Builds a separate dispatcher instead of using the direct test one, so that traffic entering
  // the listener leaves through the given proxy.
  ProxiedPort p;
  tunnel::Options o;
  o.manager = new tunnel::statistic::Manager;  // both live to the process end: relays may outlive the test
  p.tunnel = new tunnel::Tunnel(o);
  // The outbound is registered under the name GLOBAL, which is the entry Global mode uses. Proxies
  // and mode are set before the status changes to Running, so no connection meets a
  // half-configured dispatcher.
  RunTask(
      p.tunnel->UpdateProxies({{"DIRECT", tunnel::testutil::NewDirect()}, {"GLOBAL", std::move(proxy)}}, {}));
  p.tunnel->SetMode(tunnel::TunnelMode::Global);
  p.tunnel->SetStatus(tunnel::TunnelStatus::Running);
  p.port = testkit::FreeLoopbackPort();
  // Completes the mapping begun by `entry` with the port and the closing brace, so `entry` must
  // leave its brace open.
  auto parsed = inbound::ParseListener(Yaml(entry + ", port: " + std::to_string(p.port) + "}"));
  EXPECT_TRUE(parsed);
  if (!parsed) return p;
  p.mixed = *parsed;
  auto l = RunTask(p.mixed->Listen(*p.tunnel));
  EXPECT_TRUE(l) << l.error().Text();
  return p;
}

// Chains curl, a mixed port, the sudoku outbound, the sudoku inbound and nginx, with eight
// requests at once, so streams that share a client must not mix up their data.
TEST(SudokuTunnel, ConcurrentCurlsThroughAMixedPort) {
  testutil::LoopbackLan lan;
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  struct Case {
    std::string server, client;
    bool via_front;  // the legacy mask is no HTTP a front could pass on
  };
  const Case cases[] = {
      {", disable-http-mask: true", ", http-mask: false", false},
      {"", "", false},
      {", http-mask-mode: stream", ", http-mask-mode: stream, http-mask-multiplex: on", true},
      {", http-mask-mode: poll", ", http-mask-mode: poll", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    auto server = StartServer(c.server);
    ASSERT_TRUE(server.inbound);
    auto front = Front(server.port);
    ASSERT_TRUE(front);
    // The front is started in every case but used only where the traffic is real HTTP; the other
    // cases connect to the sudoku port directly.
    const int port = c.via_front ? front->port : server.port;
    // Made through ParseProxy because the dispatcher takes a complete proxy, not the bare outbound
    // that Client returns.
    auto proxy =
        adapter::ParseProxy(Yaml("{name: sd, type: sudoku, server: 127.0.0.1, port: " + std::to_string(port) +
                                 ", key: \"" + kKey + "\"" + c.client + "}"));
    ASSERT_TRUE(proxy) << proxy.error().Text();
    auto mixed = MixedThrough(*proxy);
    ASSERT_TRUE(mixed.mixed);
    std::string cmd;
    for (int i = 0; i < 8; ++i) {
      // The trailing & puts each curl in the background, and the time limit keeps a stuck one from
      // blocking the wait below.
      cmd += "curl -s -S --max-time 30 -x http://127.0.0.1:" + std::to_string(mixed.port) + " http://" +
             testutil::kOriginName + ":" + std::to_string(nginx->port) + "/hello & ";
    }
    // The braces group the commands so that one redirection gathers the output and errors of all
    // eight, and wait keeps the shell alive until the last one ends.
    const std::string out = testutil::Run("{ " + cmd + "wait; } 2>&1");
    size_t hits = 0;
    // Steps from one hit to the next by searching again one character further on, so the order in
    // which the answers arrive does not matter.
    for (size_t at = out.find("hello from nginx"); at != std::string::npos;
         at = out.find("hello from nginx", at + 1)) {
      ++hits;
    }
    EXPECT_EQ(hits, 8u) << out;
    EXPECT_TRUE(mixed.mixed->Close());
    EXPECT_TRUE(server.inbound->Close());
  }
}

// Runs real DNS lookups through the whole chain: a UDP port forward, a dispatcher, the sudoku
// outbound and the inbound's packet path, down to dnsmasq.
TEST(SudokuInbound, DnsQueriesOverUdpOverTheStream) {
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq is not installed";
  testkit::Dnsmasq dns("10.1.2.3 uot.test\n");
  ASSERT_TRUE(dns.Started() && dns.WaitReady());
  auto server = StartServer("");
  ASSERT_TRUE(server.inbound);
  auto proxy = adapter::ParseProxy(Yaml("{name: sd, type: sudoku, server: 127.0.0.1, port: " +
                                        std::to_string(server.port) + ", key: \"" + kKey + "\"}"));
  ASSERT_TRUE(proxy) << proxy.error().Text();
  // A UDP port forward whose flows leave through the sudoku outbound.
  auto fwd = ListenerThrough(
      *proxy, "{name: fwd, type: tunnel, listen: 127.0.0.1, network: [udp], target: \"127.0.0.1:" +
                  std::to_string(dns.Port()) + "\"");
  ASSERT_TRUE(fwd.mixed);
  // Each kdig run is a new process with its own socket, so the forward normally sees three
  // separate flows and not one reused session.
  for (int i = 0; i < 3; ++i) {
    // With retries off, one lost datagram fails the test instead of being hidden by a second try.
    // The short form prints just the address and a line break, so the output can be compared
    // whole.
    EXPECT_EQ(testutil::Run("kdig +short +time=5 +retry=0 @127.0.0.1 -p " + std::to_string(fwd.port) +
                            " uot.test A"),
              "10.1.2.3\n");
  }
  // The forward is closed before the server its flows run through.
  EXPECT_TRUE(fwd.mixed->Close());
  EXPECT_TRUE(server.inbound->Close());
}

}  // namespace
}  // namespace listener::sudoku
