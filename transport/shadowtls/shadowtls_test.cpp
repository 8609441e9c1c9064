// The ShadowTLS client against the ShadowTLS server, with nginx as the handshake server: data both
// ways for every version, wrong passwords and probes served by nginx, and the client's hello edits.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/net/tcp_conn.h"
#include "component/http/http_testutil.h"
#include "lib/tls/consts.h"
#include "lib/tls/messages.h"
#include "test/kit/peer.h"
#include "test/kit/run.h"
#include "transport/shadowtls/client.h"
#include "transport/shadowtls/codec.h"
#include "transport/shadowtls/server.h"

namespace transport::shadowtls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::net::ConnPtr;
using common::net::Task;

Task<common::Result<ConnPtr>> Dial(uint16_t port) {
  common::net::TcpSocket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // redirect_error stores a failure in ec, so a refused connection becomes a returned error and
  // not an exception.
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::Fail(common::Error("dial: " + ec.message()));
  co_return ConnPtr(common::net::TcpConn::New(std::move(sock)));
}

// Echoes the authenticated stream, upper-casing nothing: what comes back proves both directions.
Task<void> Echo(common::Context, ConnPtr conn, std::string user,
                std::shared_ptr<std::vector<std::string>> users) {
  // Recorded before the first read, so an empty list shows that the handler never started, not
  // merely that no data came.
  users->push_back(user);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await conn->Read(buf);
    // The end of the stream and a failure both arrive as an error, and both end the echo.
    if (!n) break;
    std::span<const uint8_t> chunk(buf.data(), *n);
    if (!co_await conn->Write(chunk)) break;
  }
  (void)conn->Close();
}

// Gives each connection its own coroutine, so a slow client does not hold up the next accept.
Task<void> Accept(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Service> service) {
  for (;;) {
    boost::system::error_code ec;
    common::net::TcpSocket sock(co_await asio::this_coro::executor);
    co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ConnPtr conn = common::net::TcpConn::New(std::move(sock));
    // co_spawn keeps the lambda, and with it the captured service and conn, until the coroutine
    // ends.
    asio::co_spawn(
        acceptor->get_executor(),
        [service, conn]() -> Task<void> {
          auto bg = common::Context::Background();
          (void)co_await service->NewConnection(bg, conn);
        },
        asio::detached);
  }
}

// A ShadowTLS server on a loopback port, running on a thread of its own.
struct Server {
  // Declared before the acceptor, which uses it, so it is destroyed after the acceptor.
  asio::io_context io;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<std::vector<std::string>> users = std::make_shared<std::vector<std::string>>();
  std::thread loop;
  uint16_t port = 0;

  explicit Server(ServiceConfig config) {
    // The handler captures the shared list and not the Server object, so it depends on the list
    // alone.
    auto users_seen = users;
    config.handler = [users_seen](common::Context ctx, ConnPtr c, std::string user) {
      return Echo(ctx, c, user, users_seen);
    };
    auto service = Service::New(std::move(config));
    EXPECT_TRUE(service);
    // Port 0 lets the system choose a free port. The acceptor is listening once constructed, so a
    // client can connect as soon as the constructor returns.
    acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    // Spawned before the thread starts; an io_context without work would return from run at once.
    asio::co_spawn(io, Accept(acceptor, *service), asio::detached);
    loop = std::thread([this] { io.run(); });
  }
  ~Server() {
    asio::post(io, [this] { acceptor->close(); });
    // Makes run return even while connections are still waiting. The join has to follow before the
    // members go, since destroying a joinable std::thread terminates the program.
    io.stop();
    loop.join();
  }
};

// The dialer ignores the host and goes to the loopback port, so no name is looked up.
HandshakeOptions To(uint16_t port) {
  return {"127.0.0.1", port, [](common::Context, const std::string&, uint16_t p) { return Dial(p); }};
}

struct NginxCover {
  component::tls::testutil::Chain chain = component::tls::testutil::MakeChain();
  component::http::testutil::Nginx nginx;
  explicit NginxCover(const std::string& protocols) {
    // The leaf comes first and the intermediate after it, as nginx expects. curl is given just the
    // root, so the intermediate has to come from the server.
    nginx.Write("leaf.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
    nginx.Write("leaf.key", chain.leaf.key_pem);
    nginx.Write("root.pem", chain.root.cert_pem);
    nginx.Write("www/index.html", "the cover site\n");
    EXPECT_TRUE(
        nginx.Start("server { listen 127.0.0.1:PORT; }\nserver { listen 127.0.0.1:TLSPORT ssl;\n"
                    "ssl_protocols " +
                    protocols +
                    ";\nssl_certificate DIR/leaf.pem;\n"
                    "ssl_certificate_key DIR/leaf.key;\nroot DIR/www; }"));
  }
};

// Certificate checks are off because the cover's chain is made for the test. Host is also the
// server name that the server tests match on.
ShadowTLSOption Option(int version, std::string password, std::string fingerprint = "chrome") {
  ShadowTLSOption o;
  o.Password = std::move(password);
  o.Host = "localhost";
  o.SkipCertVerify = true;
  o.Version = version;
  o.ClientFingerprint = std::move(fingerprint);
  o.ALPN = {"h2", "http/1.1"};
  return o;
}

// Connects through the server and echoes `payload`; the echoed bytes or the error.
common::Result<std::string> RoundTrip(uint16_t port, const ShadowTLSOption& option, std::string payload) {
  // Capturing by reference works because RunTask returns the coroutine's result, so the arguments
  // outlive it.
  return testkit::RunTask([&]() -> Task<common::Result<std::string>> {
    auto raw = co_await Dial(port);
    if (!raw) co_return common::Fail(raw.error());
    auto bg = common::Context::Background();
    auto conn = co_await NewShadowTLS(bg, *raw, option);
    if (!conn) co_return common::Fail(conn.error());
    if (auto w = co_await (*conn)->Write(testkit::Bytes(payload)); !w) co_return common::Fail(w.error());
    std::string got;
    std::vector<uint8_t> buf(65536);
    // The echo comes back in pieces of any size. A stream that ends early returns its error
    // instead of a short string.
    while (got.size() < payload.size()) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) co_return common::Fail(n.error());
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (void)(*conn)->Close();
    co_return got;
  }());
}

std::string Big() {
  std::string s(100000, '\0');
  // Starts 3, 10, 17 and runs through all 256 byte values before it repeats. At 100000 bytes the
  // payload needs several records in each direction, so lost or swapped pieces show up.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

TEST(ShadowTLS, EveryVersionCarriesDataBothWays) {
  NginxCover tls13("TLSv1.2 TLSv1.3");
  NginxCover tls12("TLSv1.2");
  struct Case {
    int version;
    uint16_t cover;
    const char* fingerprint;
  };
  // Version 1 gets the TLS 1.2 cover because its end is found by a handshake record after
  // ChangeCipherSpec. In TLS 1.3 the Finished message travels as application data and would not be
  // seen.
  const Case cases[] = {
      {1, tls12.nginx.tls_port, "chrome"}, {2, tls13.nginx.tls_port, "chrome"},
      {2, tls13.nginx.tls_port, "none"},   {2, tls12.nginx.tls_port, "firefox"},
      {3, tls13.nginx.tls_port, "chrome"}, {3, tls13.nginx.tls_port, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "v" << c.version << " " << c.fingerprint << " cover " << c.cover);
    ServiceConfig config;
    config.version = c.version;
    config.password = "main";
    config.users = {{"alice", "alice-pw"}};
    config.handshake = To(c.cover);
    Server server(config);
    // Both secrets go through the same server, so the index from a matched tag or hello has to
    // lead to the right user.
    for (const char* pw : {"main", "alice-pw"}) {
      auto got = RoundTrip(server.port, Option(c.version, pw, c.fingerprint), Big());
      ASSERT_TRUE(got) << got.error().Text();
      // Comparing inside EXPECT_TRUE keeps 100000 bytes out of a failure message.
      EXPECT_TRUE(*got == Big());
      if (c.version == 1) break;  // no passwords in version 1
    }
    if (c.version > 1) {
      // One entry per connection, in the order of the passwords above: the main password reports
      // an empty name.
      ASSERT_EQ(server.users->size(), 2u);
      EXPECT_EQ((*server.users)[0], "");
      EXPECT_EQ((*server.users)[1], "alice");
    }
  }
}

// With a wrong password the client completes its handshake with nginx, but its data goes there
// too.
TEST(ShadowTLS, WrongPasswordNeverReachesTheHandler) {
  NginxCover cover("TLSv1.2 TLSv1.3");
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    ServiceConfig config;
    config.version = version;
    config.password = "right";
    config.handshake = To(cover.nginx.tls_port);
    Server server(config);
    auto got = RoundTrip(server.port, Option(version, "wrong"), "hello");
    ASSERT_FALSE(got);
    // In version 3 the client can tell that the server did not tag its records, and reports that
    // as an error of its own. For version 2 the test asks just for a failure.
    if (version == 3) {
      EXPECT_TRUE(got.error().Is(ErrHijacked)) << got.error().Text();
    }
    EXPECT_TRUE(server.users->empty());
  }
}

TEST(ShadowTLS, StrictModeRefusesATls12HandshakeServer) {
  NginxCover cover("TLSv1.2");
  ServiceConfig config;
  config.version = 3;
  config.password = "pw";
  // The password is right, so the hello authenticates; what stops the client is that a TLS 1.2
  // ServerHello yields no keys in this mode.
  config.strict_mode = true;
  config.handshake = To(cover.nginx.tls_port);
  Server server(config);
  EXPECT_FALSE(RoundTrip(server.port, Option(3, "pw"), "hello"));
  EXPECT_TRUE(server.users->empty());
}

// Uses ordinary tools that know no password, so whatever they see is what a stranger to the server
// sees.
TEST(ShadowTLS, ProbesGetTheCoverSiteWithItsCertificate) {
  NginxCover cover("TLSv1.2 TLSv1.3");
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    ServiceConfig config;
    config.version = version;
    config.password = "pw";
    config.handshake = To(cover.nginx.tls_port);
    Server server(config);
    // curl checks the chain against the test root: only nginx's real certificate passes.
    const std::string out = testkit::CommandOutput(fmt::format(
        "curl -s --max-time 10 --cacert {} --resolve localhost:{}:127.0.0.1 https://localhost:{}/index.html",
        cover.nginx.dir.File("root.pem"), server.port, server.port));
    EXPECT_EQ(out, "the cover site\n");
    int status = 0;
    // Input from /dev/null ends s_client after the handshake. The fingerprint of the certificate
    // it received is then compared with that of the file nginx was given.
    const std::string subject = testkit::CommandOutput(
        fmt::format("openssl s_client -connect 127.0.0.1:{} -servername localhost </dev/null 2>/dev/null | "
                    "openssl x509 -noout -fingerprint -sha256",
                    server.port),
        &status);
    const std::string direct = testkit::CommandOutput(
        fmt::format("openssl x509 -noout -fingerprint -sha256 -in {}", cover.nginx.dir.File("leaf.pem")));
    EXPECT_EQ(subject, direct);
    // Guards the comparison above, which would also hold if both commands had failed and printed
    // nothing.
    EXPECT_FALSE(direct.empty());
    // Plain HTTP gets nginx's own refusal.
    const std::string plain = testkit::CommandOutput(fmt::format(
        "curl -s --max-time 10 -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/", server.port));
    // The request starts with 'G' (0x47), which is no TLS record type, so the server takes its
    // path for input that is not TLS. The status is what nginx gives for plain HTTP on a TLS port.
    EXPECT_EQ(plain, "400");
    EXPECT_TRUE(server.users->empty());
  }
}

TEST(ShadowTLS, ServerNameChoosesTheHandshakeServer) {
  NginxCover real("TLSv1.2 TLSv1.3");
  ServiceConfig config;
  config.version = 3;
  config.password = "pw";
  // The round trip can succeed just through the table entry, since falling back to this default
  // would fail to connect.
  config.handshake = To(1);  // nothing listens there
  config.handshake_for_server_name["localhost"] = To(real.nginx.tls_port);
  Server server(config);
  auto got = RoundTrip(server.port, Option(3, "pw"), "by name");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "by name");
}

TEST(ShadowTLS, WildcardServerNameDialsTheNameItself) {
  NginxCover real("TLSv1.2 TLSv1.3");
  // dials_name tells whether the client's own name, and not the configured default, should reach
  // the dialer.
  struct Case {
    WildcardSNI mode;
    const char* password;
    bool dials_name;
  };
  // The two Authed rows differ just in the password and give opposite results; All ignores the
  // password.
  const Case cases[] = {
      {WildcardSNI::Off, "pw", false},
      {WildcardSNI::Authed, "pw", true},
      {WildcardSNI::Authed, "wrong", false},
      {WildcardSNI::All, "wrong", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " " << c.password);
    auto dialled = std::make_shared<std::vector<std::string>>();
    const uint16_t port = real.nginx.tls_port;
    ServiceConfig config;
    config.version = 3;
    config.password = "pw";
    config.wildcard_sni = c.mode;
    config.handshake = {"default.invalid", 443,
                        [dialled, port](common::Context, const std::string& host, uint16_t p) {
                          // Notes the requested target and then connects to the local nginx
                          // whatever it was, so default.invalid is never resolved and the
                          // handshake can still go on.
                          dialled->push_back(host + ":" + std::to_string(p));
                          return Dial(port);
                        }};
    Server server(config);
    (void)RoundTrip(server.port, Option(3, c.password), "x");
    // One connection leads to exactly one dial, also when the password is wrong and the client is
    // relayed.
    ASSERT_EQ(dialled->size(), 1u);
    EXPECT_EQ((*dialled)[0], c.dials_name ? "localhost:443" : "default.invalid:443");
  }
}

// The first record the client sends, read by a listener that answers nothing.
lib::tls::ClientHello CapturedHello(const ShadowTLSOption& option) {
  // Listener and client run on this one context in the calling thread, so the locals captured by
  // reference need no locking.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  std::vector<uint8_t> record;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        common::net::TcpSocket sock(co_await asio::this_coro::executor);
        co_await acceptor.async_accept(sock, asio::use_awaitable);
        // Room for a header and the largest payload, so one complete record fits without growing
        // the buffer.
        std::vector<uint8_t> buf(kHeaderSize + kMaxRecordPayload);
        size_t have = 0;
        for (;;) {
          boost::system::error_code ec;
          // TCP may deliver the hello in parts. Each part is added after the earlier ones and the
          // whole is parsed again.
          size_t n = co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                   asio::redirect_error(asio::use_awaitable, ec));
          // record stays empty here, so the ReadClientHello below fails and the test reports it.
          if (ec) break;
          have += n;
          auto rec = NextRecord(std::span(buf.data(), have));
          // Stops on a malformed record as well as on a complete one; an empty optional means that
          // more bytes are needed.
          if (!rec || *rec) {
            record.assign(buf.begin(), buf.begin() + have);
            break;
          }
        }
        // The client is still waiting for a ServerHello. Closing makes it give up, so that io.run
        // can come to an end.
        sock.close();
      },
      asio::detached);
  // Kept in a named variable because it is called directly below: co_spawn then receives just the
  // coroutine, which still uses the captures of this closure.
  auto client = [&]() -> Task<void> {
    auto raw = co_await Dial(port);
    auto bg = common::Context::Background();
    if (raw) (void)co_await NewShadowTLS(bg, *raw, option);
  };
  asio::co_spawn(io, client(), asio::detached);
  io.run();
  auto info = ReadClientHello(record);
  EXPECT_TRUE(info);
  if (!info) return {};
  // Skips the handshake header, one type byte and three length bytes; the parser wants the body.
  auto hello = lib::tls::ParseClientHello(info->message.subspan(4));
  EXPECT_TRUE(hello);
  if (!hello) return {};
  // Checked on the bytes as they were sent, since the signature covers the encoded message and not
  // the parsed fields.
  if (option.Version == 3) {
    EXPECT_TRUE(VerifySessionId(info->message, option.Password));
  }
  return *hello;
}

TEST(ShadowTLS, ClientHelloEdits) {
  using lib::tls::group::kX25519MLKEM768;
  struct Case {
    int version;
    const char* fingerprint;
    std::vector<std::string> alpn;
    bool tls13;
    bool hybrid;
    std::vector<std::string> want_alpn;
  };
  // Version 1 must not offer TLS 1.3, and version 2 offers it without the hybrid key share that
  // chrome has in version 3. The last row shows that the share comes with the fingerprint and not
  // with the version.
  const Case cases[] = {
      {1, "chrome", {"h2", "http/1.1"}, false, false, {"h2", "http/1.1"}},
      {2, "chrome", {"h2", "http/1.1"}, true, false, {"h2", "http/1.1"}},
      {3, "chrome", {"h2", "http/1.1"}, true, true, {"h2", "http/1.1"}},
      {3, "chrome", {"http/1.1"}, true, true, {"http/1.1"}},
      {3, "none", {"h2"}, true, false, {"h2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "v" << c.version << " " << c.fingerprint);
    auto option = Option(c.version, "pw", c.fingerprint);
    option.ALPN = c.alpn;
    const auto hello = CapturedHello(option);
    std::vector<uint16_t> versions;
    // A missing or unreadable extension leaves the list empty, which counts as TLS 1.3 not being
    // offered.
    if (const auto* e = hello.Find(lib::tls::ext::kSupportedVersions)) {
      versions = lib::tls::read::SupportedVersions(e->data).value_or(std::vector<uint16_t>{});
    }
    EXPECT_EQ(std::find(versions.begin(), versions.end(), lib::tls::kVersionTls13) != versions.end(),
              c.tls13);
    bool hybrid = false;
    if (const auto* e = hello.Find(lib::tls::ext::kKeyShare)) {
      for (const auto& s :
           lib::tls::read::KeyShares(e->data).value_or(std::vector<lib::tls::KeyShareEntry>{})) {
        // Collects over all shares, so the position of the hybrid one does not matter.
        hybrid |= s.group == kX25519MLKEM768;
      }
    }
    EXPECT_EQ(hybrid, c.hybrid);
    std::vector<std::string> alpn;
    if (const auto* e = hello.Find(lib::tls::ext::kAlpn)) {
      alpn = lib::tls::read::Alpn(e->data).value_or(std::vector<std::string>{});
    }
    // Compares whole lists, so the order of the protocols counts and an extra or missing one
    // fails.
    EXPECT_EQ(alpn, c.want_alpn);
  }
}

}  // namespace
}  // namespace transport::shadowtls
