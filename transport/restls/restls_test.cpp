// The Restls client against the test-only Restls server, with nginx as the cover server on TLS 1.3 and
// 1.2: data both ways, the record-length script and its response counts on the wire, servers that are
// not Restls, and TLS 1.2 cover servers the proof cannot work with.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/net/conn_wrappers.h"
#include "common/net/tcp_conn.h"
#include "component/http/http_testutil.h"
#include "test/kit/peer.h"
#include "test/kit/run.h"
#include "transport/restls/client.h"
#include "transport/restls/codec.h"
#include "transport/restls/server_testutil.h"

namespace transport::restls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::net::ConnPtr;
using common::net::Task;

Task<common::Result<ConnPtr>> Dial(uint16_t port) {
  common::net::TcpSocket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::Fail(common::Error("dial: " + ec.message()));
  co_return ConnPtr(common::net::TcpConn::New(std::move(sock)));
}

Task<void> Echo(ConnPtr conn) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    std::span<const uint8_t> chunk(buf.data(), *n);
    if (!co_await conn->Write(chunk)) break;
  }
  (void)conn->Close();
}

Task<void> Accept(std::shared_ptr<tcp::acceptor> acceptor, testutil::TestServerConfig config) {
  for (;;) {
    boost::system::error_code ec;
    common::net::TcpSocket sock(co_await asio::this_coro::executor);
    co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ConnPtr conn = common::net::TcpConn::New(std::move(sock));
    asio::co_spawn(acceptor->get_executor(), testutil::ServeRestls(conn, config), asio::detached);
  }
}

// The test-only Restls server on a loopback port, echoing what authenticated clients send.
struct Server {
  asio::io_context io;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::thread loop;
  uint16_t port = 0;

  Server(const std::string& password, uint16_t cover_port) {
    testutil::TestServerConfig config;
    config.secret = DeriveSecret(password);
    config.dial_cover = [cover_port] { return Dial(cover_port); };
    config.handler = [](ConnPtr c) { return Echo(c); };
    acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, Accept(acceptor, config), asio::detached);
    loop = std::thread([this] { io.run(); });
  }
  ~Server() {
    asio::post(io, [this] { acceptor->close(); });
    io.stop();
    loop.join();
  }
};

// nginx with TLS on `protocols`; `extra` goes into its TLS server block, and `rsa` gives it an RSA
// certificate instead of the ECDSA chain.
struct NginxCover {
  component::tls::testutil::Chain chain = component::tls::testutil::MakeChain();
  component::http::testutil::Nginx nginx;
  explicit NginxCover(const std::string& protocols = "TLSv1.3", const std::string& extra = "",
                      bool rsa = false) {
    nginx.Write("leaf.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
    nginx.Write("leaf.key", chain.leaf.key_pem);
    nginx.Write("www/index.html", "the cover site\n");
    if (rsa) {
      int status = 0;
      testkit::CommandOutput(
          fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                      "-keyout {0}/leaf.key -out {0}/leaf.pem 2>&1",
                      nginx.dir.Path().string()),
          &status);
      EXPECT_EQ(status, 0);
    }
    EXPECT_TRUE(
        nginx.Start("server { listen 127.0.0.1:PORT; }\nserver { listen 127.0.0.1:TLSPORT ssl;\n"
                    "ssl_protocols " +
                    protocols + ";\n" + extra +
                    "\nssl_certificate DIR/leaf.pem;\n"
                    "ssl_certificate_key DIR/leaf.key;\nroot DIR/www; }"));
  }
};

// Records every byte read and written, so that a test can read the records on the wire.
class Recorder final : public common::net::ForwardingConn {
 public:
  explicit Recorder(ConnPtr inner) : common::net::ForwardingConn(std::move(inner)) {}
  Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto n = co_await conn_->Read(buf);
    if (n) read.insert(read.end(), buf.begin(), buf.begin() + *n);
    co_return n;
  }
  Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    written.insert(written.end(), buf.begin(), buf.end());
    return conn_->Write(buf);
  }
  Task<common::Result<void>> ReadBuffer(common::buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  Task<common::Result<void>> WriteBuffer(common::buf::Buffer& b) override { return Conn::WriteBuffer(b); }
  std::vector<uint8_t> read, written;
};

// The application-data payload sizes of the records in `bytes` from `from` on.
std::vector<size_t> AppRecordSizes(const std::vector<uint8_t>& bytes, size_t from = 0) {
  std::vector<size_t> sizes;
  std::span<const uint8_t> rest(bytes);
  rest = rest.subspan(from);
  for (;;) {
    auto r = NextRecord(rest);
    if (!r || !*r) break;
    if ((*r)->type == kApplicationData) sizes.push_back((*r)->payload.size());
    rest = rest.subspan((*r)->size);
  }
  return sizes;
}

struct Trip {
  std::string echoed;
  // What crossed the socket, copied out: the socket itself goes with the test's event loop.
  struct Wire {
    std::vector<uint8_t> read, written;
  };
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  size_t handshake_read = 0;     // bytes read before the handshake ended
  size_t handshake_written = 0;  // bytes written before the first data
};

common::Result<Trip> RoundTrip(uint16_t port, const ClientConfig& config, std::string payload) {
  return testkit::RunTask([&]() -> Task<common::Result<Trip>> {
    auto raw = co_await Dial(port);
    if (!raw) co_return common::Fail(raw.error());
    Trip t;
    auto rec = std::make_shared<Recorder>(*raw);
    const common::Context ctx = common::Context::Background();
    auto conn = co_await NewRestls(ctx, rec, config);
    if (!conn) co_return common::Fail(conn.error());
    t.handshake_read = rec->read.size();
    t.handshake_written = rec->written.size();
    if (auto w = co_await (*conn)->Write(testkit::Bytes(payload)); !w) co_return common::Fail(w.error());
    std::vector<uint8_t> buf(65536);
    while (t.echoed.size() < payload.size()) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) co_return common::Fail(n.error());
      t.echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (void)(*conn)->Close();
    t.wire->read = rec->read;
    t.wire->written = rec->written;
    co_return t;
  }());
}

ClientConfig Config(const std::string& password, const std::string& script = "",
                    const std::string& fingerprint = "", const std::string& hint = "tls13") {
  auto c = NewClientConfig("localhost", password, hint, script, fingerprint);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

std::string Big() {
  std::string s(100000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

TEST(Restls, CarriesDataBothWays) {
  NginxCover cover;
  Server server("secret-pw", cover.nginx.tls_port);
  for (const char* fp : {"", "chrome", "firefox"}) {
    SCOPED_TRACE(fp);
    for (const std::string& payload : {std::string("hello"), Big()}) {
      auto got = RoundTrip(server.port, Config("secret-pw", "", fp), payload);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(got->echoed == payload);
    }
  }
}

// With TLS 1.2 the client commits to its ClientKeyExchange in the hello, and the server masks the
// cover server's Finished.
TEST(Restls, Tls12CarriesDataBothWays) {
  NginxCover cover("TLSv1.2");
  Server server("secret-pw", cover.nginx.tls_port);
  for (const char* fp : {"", "chrome", "firefox"}) {
    SCOPED_TRACE(fp);
    for (const std::string& payload : {std::string("hello"), Big()}) {
      auto got = RoundTrip(server.port, Config("secret-pw", "70<2,300~50", fp, "tls12"), payload);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(got->echoed == payload);
    }
  }
  // Plain nginx, and the Restls server for a client with the wrong password (relayed to nginx).
  for (uint16_t port : {cover.nginx.tls_port, server.port}) {
    auto got = RoundTrip(port, Config("wrong", "", "", "tls12"), "hello");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNotRestls)) << got.error().Text();
  }
}

// Whether the client sent a ClientKeyExchange in the first `n` bytes it wrote (a full handshake).
bool SentKeyExchange(const std::vector<uint8_t>& written, size_t n) {
  std::span<const uint8_t> rest(written.data(), std::min(n, written.size()));
  HandshakeReader messages;
  for (;;) {
    auto r = NextRecord(rest);
    if (!r || !*r || (*r)->type == kChangeCipherSpec) break;
    if ((*r)->type == kHandshake) messages.Feed((*r)->payload);
    rest = rest.subspan((*r)->size);
  }
  for (;;) {
    auto m = messages.Next();
    if (!m || !*m) return false;
    if ((*m)->type == 16) return true;
  }
}

// The next dial offers the ticket the cover server issued; the session resumes, and the client's
// first record then covers its Finished. A ticket offered under another password is refused.
TEST(Restls, Tls12ResumesWithTheLastTicket) {
  NginxCover cover("TLSv1.2");
  Server server("pw", cover.nginx.tls_port);
  const ClientConfig config = Config("pw", "", "", "tls12");
  auto first = RoundTrip(server.port, config, "one");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(SentKeyExchange(first->wire->written, first->handshake_written));
  for (const std::string& payload : {std::string("two"), Big()}) {
    auto again = RoundTrip(server.port, config, payload);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(again->echoed == payload);
    EXPECT_FALSE(SentKeyExchange(again->wire->written, again->handshake_written));
  }
  ClientConfig wrong = config;
  wrong.secret = DeriveSecret("other");
  auto refused = RoundTrip(server.port, wrong, "three");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotRestls)) << refused.error().Text();
}

// Cover servers the TLS 1.2 proof cannot work with fail the dial with their own error.
TEST(Restls, Tls12RefusesCoversItCannotProveWith) {
  struct Case {
    const char* name;
    std::string protocols, extra;
    bool rsa;
    std::string error;
  };
  const Case cases[] = {
      {"TLS 1.3 anyway", "TLSv1.2 TLSv1.3", "", false,
       "restls: version-hint is tls12 but the cover server chose TLS 1.3"},
      {"RSA key exchange", "TLSv1.2", "ssl_ciphers AES128-GCM-SHA256;", true,
       "restls: the cover server chose cipher suite 0x009c without ECDHE; RSA key exchange is not supported"},
      {"another curve", "TLSv1.2", "ssl_ecdh_curve prime256v1;", false,
       "restls: the cover server chose curve 0x0017, not 0x001d that the client committed to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NginxCover cover(c.protocols, c.extra, c.rsa);
    Server server("pw", cover.nginx.tls_port);
    auto got = RoundTrip(server.port, Config("pw", "", "", "tls12"), "hello");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(Restls, ScriptShapesTheFirstRecordsAndAsksForResponses) {
  NginxCover cover;
  Server server("pw", cover.nginx.tls_port);
  // 10 bytes of data: the first record is padded to 70, the rest of the script sends nothing.
  auto got = RoundTrip(server.port, Config("pw", "70<2,300~50"), "0123456789");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->echoed, "0123456789");
  auto sent = AppRecordSizes(got->wire->written, got->handshake_written);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], kAuthHeaderSize + 70);
  // The echo plus the two records the script asked for.
  EXPECT_EQ(AppRecordSizes(got->wire->read, got->handshake_read).size(), 3u);

  // 1000 bytes: 200 and 300..350 from the script, then the rest unpadded.
  std::string payload(1000, 'x');
  got = RoundTrip(server.port, Config("pw", "200,300~50"), payload);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->echoed, payload);
  sent = AppRecordSizes(got->wire->written, got->handshake_written);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], kAuthHeaderSize + 200);
  EXPECT_GE(sent[1], kAuthHeaderSize + 300);
  EXPECT_LE(sent[1], kAuthHeaderSize + 350);
  EXPECT_EQ(sent[0] + sent[1] + sent[2], 3 * kAuthHeaderSize + 1000);
}

TEST(Restls, ServerThatIsNotRestlsIsSeenAsSuch) {
  NginxCover cover;
  Server server("right", cover.nginx.tls_port);
  // Plain nginx, and the Restls server for a client with the wrong password (relayed to nginx).
  for (uint16_t port : {cover.nginx.tls_port, server.port}) {
    auto got = RoundTrip(port, Config("wrong"), "hello");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNotRestls)) << got.error().Text();
  }
}

TEST(Restls, ProbesGetTheCoverSite) {
  for (const char* version : {"1.3", "1.2"}) {
    SCOPED_TRACE(version);
    NginxCover cover(std::string("TLSv") + version);
    Server server("pw", cover.nginx.tls_port);
    int status = 0;
    auto page = testkit::CommandOutput(
        fmt::format(
            "curl -sk --tlsv{0} --tls-max {0} https://localhost:{1}/ --resolve localhost:{1}:127.0.0.1",
            version, server.port),
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(page, "the cover site\n");
  }
}

TEST(RestlsCodec, RecordsOpenOnlyInOrderAndUnaltered) {
  const Secret secret = DeriveSecret("pw");
  std::array<uint8_t, 32> random{};
  random[0] = 7;
  Direction send(secret, random, true), receive(secret, random, true);
  std::vector<uint8_t> first, second;
  const std::vector<uint8_t> finished = {1, 2, 3};
  send.Seal(testkit::Bytes("abc"), 5, Command{2}, first, finished);
  send.Seal(testkit::Bytes("de"), 0, Command{}, second);
  auto body = [](const std::vector<uint8_t>& r) { return std::span<const uint8_t>(r).subspan(kHeaderSize); };
  // Without the Finished prefix, out of order, or altered, a record does not open.
  EXPECT_TRUE(receive.Open(body(first)).error().Is(ErrBadAuth));
  EXPECT_TRUE(receive.Open(body(second)).error().Is(ErrBadAuth));
  auto tampered = first;
  tampered.back() ^= 1;
  EXPECT_TRUE(receive.Open(body(tampered), finished).error().Is(ErrBadAuth));
  auto a = receive.Open(body(first), finished);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::string(a->data.begin(), a->data.end()), "abc");
  EXPECT_EQ(a->command, Command{2});
  auto b = receive.Open(body(second));
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(b->data.begin(), b->data.end()), "de");
  // The other direction's magic does not open it.
  Direction other(secret, random, false);
  EXPECT_FALSE(other.Open(body(second)));
}

TEST(RestlsCodec, Scripts) {
  struct Case {
    const char* script;
    bool ok;
    std::vector<ScriptLine> lines;  // checked when no line draws once
  };
  const Case cases[] = {
      {"", true, {}},
      {"200", true, {{200, 0, 0}}},
      {"300~50,70<2", true, {{300, 50, 0}, {70, 0, 2}}},
      {"100~1000<1", true, {{100, 1000, 1}}},
      {"abc", false, {}},
      {"10,", false, {}},
      {"10<0", false, {}},
      {"10<256", false, {}},
      {"16373", false, {}},
      {"16000~1000", false, {}},
      {"-1", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto got = ParseScript(c.script);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.lines);
    }
  }
  // "N?M" draws once: the line is fixed within the range.
  auto once = ParseScript("200?10");
  ASSERT_TRUE(once);
  ASSERT_EQ(once->size(), 1u);
  EXPECT_EQ((*once)[0].spread, 0u);
  EXPECT_GE((*once)[0].base, 200u);
  EXPECT_LE((*once)[0].base, 210u);
}

TEST(RestlsCodec, ConfigChecksTheVersionHintAndDefaultsTheIdentity) {
  EXPECT_FALSE(NewClientConfig("h", "pw", "", "", ""));
  auto bad = NewClientConfig("h", "pw", "tls11", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "restls: unknown version-hint tls11 (want tls13 or tls12)");
  EXPECT_FALSE(NewClientConfig("h", "", "tls13", "", ""));
  auto c = NewClientConfig("h", "pw", "tls13", "", "");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->client_id);
  EXPECT_FALSE(c->tls12);
  c = NewClientConfig("h", "pw", "tls12", "", "");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->tls12);
  const auto id = DefaultClientID();
  EXPECT_EQ(id.client, "Chrome");
  EXPECT_EQ(id.version, "106");
}

}  // namespace
}  // namespace transport::restls
