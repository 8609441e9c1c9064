// The outbound TLS wrapper against openssl s_server: pins, ALPN, a client certificate, the client
// kinds, and what a cancelled or refused call leaves of the caller's connection.
#include "transport/vmess/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "component/ech/ech_testutil.h"
#include "component/tls/certificate.h"
#include "component/tls/tls_conn.h"
#include "component/tls/tls_testutil.h"
#include "component/tls/uconn.h"
#include "lib/tls/stream.h"
#include "test/kit/co_assert.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/socks5/stream.h"

namespace transport::vmess {
namespace {

namespace asio = boost::asio;
namespace tu = component::tls::testutil;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using namespace std::chrono_literals;

// Gives each test fresh server and client certificates, a temporary directory and its own
// io_context. The s_server process gets file paths, while the client settings can take the PEM
// text directly.
class StreamTLS : public ::testing::Test {
 protected:
  // Connections handed out of a run stay bound to this context, which outlives them.
  template <typename F>
  auto Run(F&& make) {
    return testkit::RunTask(io_, std::forward<F>(make)());
  }
  void SetUp() override {
    // s_server is an external program. Without it the whole fixture is skipped, including the
    // tests that use a socket pair or a bare acceptor.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl missing";
    server_ = tu::MakeCert({.common_name = "localhost", .dns_names = {"localhost"}});
    client_ = tu::MakeCert({.common_name = "client"});
    cert_ = dir_.Write("cert.pem", server_.cert_pem).string();
    key_ = dir_.Write("key.pem", server_.key_pem).string();
    // The client certificate doubles as the CA file with which the server checks it in
    // ClientCertificate.
    client_ca_ = dir_.Write("client.pem", client_.cert_pem).string();
  }

  // Starts s_server with the localhost certificate and the `extra` arguments. A port of zero
  // counts as a failed start, and the process output is then printed to show why.
  std::unique_ptr<tu::OpenSslServer> Server(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-cert", cert_, "-key", key_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = std::make_unique<tu::OpenSslServer>(std::move(args));
    EXPECT_NE(s->port, 0) << s->peer->Output();
    return s;
  }

  // One handshake with `config` against `port`; the connection or the error.
  Result<ConnPtr> Handshake(uint16_t port, const TLSConfig& config) {
    // The reference captures are valid because Run returns only when the coroutine has produced
    // its result.
    return Run([&]() -> Task<Result<ConnPtr>> {
      ConnPtr tcp = co_await tu::Dial(port);
      auto ctx = common::Context::Background();
      co_return co_await StreamTLSConn(std::move(ctx), tcp, config);
    });
  }

  // Whether `line` goes through the connection.
  bool Exchange(ConnPtr conn, const std::string& line) {
    // Success means only that the write was accepted. Callers look for the line in the server's
    // output to know that it arrived.
    return Run([&]() -> Task<bool> {
      auto w = co_await testkit::WriteText(conn, line);
      co_return w.has_value();
    });
  }

  asio::io_context io_;
  testkit::TempDir dir_;
  tu::TestCert server_;
  tu::TestCert client_;
  std::string cert_, key_, client_ca_;
};

// The same untrusted certificate passes with a matching pin and fails without one, which shows
// that the pin replaces the check against the roots instead of adding to it.
TEST_F(StreamTLS, PinInPlaceOfVerification) {
  auto s = Server({});
  const std::string pin = component::tls::CalculateFingerprint(server_.der);
  struct Case {
    const char* name;
    std::string pin;
    bool ok;
  };
  // The second pin is well formed but belongs to the client certificate, so that case fails on the
  // comparison and not on the pin's syntax.
  const Case cases[] = {
      {"matching pin", pin, true},
      {"other pin", component::tls::CalculateFingerprint(client_.der), false},
      {"no pin, untrusted root", "", false},
  };
  for (const auto& c : cases) {
    // "none" is spelled out because an empty fingerprint would follow the process-wide setting and
    // might select another client kind.
    TLSConfig config{.Host = "localhost", .FingerPrint = c.pin, .ClientFingerprint = "none"};
    auto r = Handshake(s->port, config);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().Text());
    if (r) {
      EXPECT_NE(dynamic_cast<component::tls::TlsConn*>(r->get()), nullptr) << "plain client expected";
      (void)(*r)->Close();
    }
  }
  // A pin that is no SHA-256 fails before anything is dialled through.
  auto bad =
      Handshake(s->port, TLSConfig{.Host = "localhost", .FingerPrint = "zz", .ClientFingerprint = "none"});
  EXPECT_FALSE(bad);
}

TEST_F(StreamTLS, AlpnExactlyAsGiven) {
  {
    auto s = Server({"-alpn", "http/1.1", "-trace"});
    TLSConfig config{.Host = "localhost",
                     .SkipCertVerify = true,
                     .ClientFingerprint = "none",
                     .NextProtos = {"h2", "http/1.1"}};
    auto r = Handshake(s->port, config);
    ASSERT_TRUE(r) << r.error().Text();
    // The server knows only http/1.1, the second name offered, so this also shows that the list is
    // not cut to its first entry.
    EXPECT_EQ(component::tls::GetTLSConnectionState(r->get()).negotiated_protocol, "http/1.1");
    (void)(*r)->Close();
  }
  {
    auto s = Server({"-alpn", "http/1.1", "-trace"});
    TLSConfig config{.Host = "localhost", .SkipCertVerify = true, .ClientFingerprint = "none"};
    auto r = Handshake(s->port, config);
    ASSERT_TRUE(r) << r.error().Text();
    // An empty result could also come from an offer that the server ignored, so the hello printed
    // by -trace is searched for the extension as well.
    EXPECT_EQ(component::tls::GetTLSConnectionState(r->get()).negotiated_protocol, "");
    // The server prints its ServerHello after the ClientHello. Waiting for it keeps the check for
    // the absent extension from passing on a half-printed trace.
    ASSERT_TRUE(s->peer->WaitFor("ServerHello"));
    const std::string trace = s->peer->Output();
    EXPECT_NE(trace.find("ClientHello"), std::string::npos);
    EXPECT_EQ(trace.find("application_layer_protocol_negotiation"), std::string::npos) << trace;
    (void)(*r)->Close();
  }
}

TEST_F(StreamTLS, ClientCertificate) {
  // With a capital V, s_server demands a client certificate; the lower-case option would merely
  // ask for one.
  auto s = Server({"-Verify", "1", "-CAfile", client_ca_});
  TLSConfig config{.Host = "localhost",
                   .SkipCertVerify = true,
                   .Certificate = client_.cert_pem,
                   .PrivateKey = client_.key_pem,
                   .ClientFingerprint = "none"};
  auto r = Handshake(s->port, config);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(Exchange(*r, "with certificate\n"));
  EXPECT_TRUE(s->peer->WaitFor("with certificate")) << s->peer->Output();
  (void)(*r)->Close();

  // Without one the server ends the session with an alert, which the next read reports.
  TLSConfig none = config;
  none.Certificate.clear();
  none.PrivateKey.clear();
  auto n = Handshake(s->port, none);
  // Under TLS 1.3 the client can finish its handshake before the server has noticed the missing
  // certificate. Both outcomes are therefore accepted: an error at once, or a connection whose
  // first read fails.
  if (n) {
    auto read = Run([&]() -> Task<Result<std::string>> { co_return co_await testkit::ReadText(*n, 16); });
    EXPECT_FALSE(read);
    (void)(*n)->Close();
  }
  // A certificate that cannot be read fails before the handshake.
  TLSConfig missing = config;
  missing.Certificate = dir_.File("absent.pem");
  EXPECT_FALSE(Handshake(s->port, missing));
}

TEST_F(StreamTLS, FingerprintedClient) {
  auto s = Server({"-alpn", "http/1.1"});
  TLSConfig config{.Host = "localhost", .SkipCertVerify = true, .ClientFingerprint = "chrome"};
  auto r = Handshake(s->port, config);
  ASSERT_TRUE(r) << r.error().Text();
  // The concrete type tells which route was taken: the engine's Stream here, a TlsConn for the
  // unknown name below.
  EXPECT_NE(dynamic_cast<lib::tls::Stream*>(r->get()), nullptr);
  EXPECT_EQ(component::tls::GetTLSConnectionState(r->get()).version, component::tls::VersionTLS13);
  EXPECT_TRUE(Exchange(*r, "fingerprinted\n"));
  EXPECT_TRUE(s->peer->WaitFor("fingerprinted")) << s->peer->Output();
  (void)(*r)->Close();

  // An unknown name is no fingerprint: the plain client.
  TLSConfig unknown = config;
  unknown.ClientFingerprint = "no-such-browser";
  auto p = Handshake(s->port, unknown);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_NE(dynamic_cast<component::tls::TlsConn*>(p->get()), nullptr);
  (void)(*p)->Close();
}

// ECH goes through the engine's own TLS for both client kinds, since the OpenSSL stream cannot offer
// it; an engine ECH server on the far end of a socket pair must accept it.
TEST_F(StreamTLS, EncryptedClientHello) {
  // Supplies both halves of one ECH setup: `list` becomes the client's config and `pem` is loaded
  // into the server.
  const auto key = component::ech::testutil::RunScript(dir_.Path(), "ech");
  auto ech = component::ech::ECHOptions{.Enable = true, .Config = key.list}.Parse();
  ASSERT_TRUE(ech && *ech) << (ech ? "no config" : ech.error().Text());
  const auto leaf =
      tu::MakeCert({.common_name = "secret.example", .dns_names = {"secret.example", "public.example"}});
  component::tls::Config server;
  server.certificates = {*component::tls::Certificate::FromPEM(leaf.cert_pem, leaf.key_pem)};
  ASSERT_TRUE(component::ech::LoadECHKey(key.pem, server));
  for (const char* fp : {"none", "chrome"}) {
    Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      auto srv = component::ech::ServerConn(b, server);
      CO_ASSERT_TRUE(srv);
      auto served = std::make_shared<std::optional<std::string>>();
      // The server's read is spawned before the client starts, because awaiting it here would
      // leave both ends waiting for each other. A read error is stored as "(failed)", so the
      // polling loop below ends either way. The shared pointer keeps the slot alive if the test
      // body leaves early.
      asio::co_spawn(ex, testkit::ReadText(*srv, 16), [served](std::exception_ptr, Result<std::string> got) {
        *served = got.value_or("(failed)");
      });
      TLSConfig config{.Host = "secret.example",
                       .FingerPrint = component::tls::CalculateFingerprint(leaf.der),
                       .ClientFingerprint = fp,
                       .ECH = *ech};
      auto ctx = common::Context::Background();
      auto r = co_await StreamTLSConn(std::move(ctx), a, config);
      CO_ASSERT_TRUE(r);
      auto* stream = dynamic_cast<lib::tls::Stream*>(r->get());
      // Without ECH, "none" would give a TlsConn; the cast succeeds for both kinds because the
      // config list sends that client to the engine too.
      CO_ASSERT_TRUE(stream);
      EXPECT_TRUE(stream->Info().ech_accepted) << fp;
      auto w = co_await testkit::WriteText(*r, "inner");
      CO_ASSERT_TRUE(w);
      while (!*served) co_await testkit::Sleep(1ms);
      EXPECT_EQ(**served, "inner") << fp;
      (void)(*r)->Close();
      (void)(*srv)->Close();
    });
  }
}

TEST_F(StreamTLS, CancelledHandshakeLeavesTheConnectionOpen) {
  Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // A server that accepts and never answers.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // One TCP connection serves both rounds, so the second handshake also proves that the first
    // cancellation left it usable.
    ConnPtr tcp = co_await tu::Dial(acceptor.local_endpoint().port());
    auto silent = co_await acceptor.async_accept(asio::use_awaitable);
    ConnPtr peer = common::net::TcpConn::New(std::move(silent));
    for (const char* fp : {"none", "chrome"}) {
      // Cancelled once the silent server holds the whole hello, so a slow machine cannot cut the
      // hello short and leave the reads below waiting.
      auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
      TLSConfig config{.Host = "localhost", .SkipCertVerify = true, .ClientFingerprint = fp};
      auto result = std::make_shared<std::optional<Result<ConnPtr>>>();
      // Spawned rather than awaited, so that this coroutine can play the server meanwhile.
      // StreamTLSConn takes `config` by reference, and the wait for `*result` keeps it in scope
      // until the handshake has ended.
      asio::co_spawn(ex, StreamTLSConn(ctx, tcp, config),
                     [result](std::exception_ptr, Result<ConnPtr> r) { *result = std::move(r); });
      // A TLS record header has five bytes: the type, a two-byte version and a two-byte length.
      // Type 0x16 marks a handshake record.
      std::vector<uint8_t> hello(5);
      auto h = co_await transport::socks5::ReadFull(*peer, hello);
      CO_ASSERT_TRUE(h);
      EXPECT_EQ(hello[0], 0x16);
      // The length is big-endian: bytes 0x02 and 0x05 give 2 * 256 + 5 = 517. Reading exactly that
      // many bytes also keeps leftovers of the hello out of the "still open" read at the end.
      const size_t len = size_t{hello[3]} << 8 | hello[4];
      std::vector<uint8_t> body(len);
      auto rest = co_await transport::socks5::ReadFull(*peer, body);
      CO_ASSERT_TRUE(rest);
      cancel();
      while (!*result) co_await testkit::Sleep(1ms);
      CO_ASSERT_FALSE(**result);
      // The error must be the context's own, not the timeout that the forced deadline raises
      // underneath.
      EXPECT_TRUE((*result)->error().Is(common::errors::ErrCanceled))
          << fp << ": " << (*result)->error().Text();
    }
    // Data is sent both ways because a leftover read or write deadline, or a half-closed socket,
    // could break just one direction.
    auto w = co_await testkit::WriteText(tcp, "still open");
    CO_ASSERT_TRUE(w);
    auto got = co_await testkit::ReadText(peer, 64);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, "still open");
    auto back = co_await testkit::WriteText(peer, "and back");
    CO_ASSERT_TRUE(back);
    auto answer = co_await testkit::ReadText(tcp, 64);
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "and back");
  });
}

TEST_F(StreamTLS, RealityWithoutFingerprintSendsNothing) {
  // An empty config is enough: the call fails on the missing fingerprint before it looks at any
  // REALITY field.
  auto reality = std::make_shared<component::tls::RealityConfig>();
  // The empty string stands for the process-wide setting, so that round relies on none being set.
  for (const char* fp : {"none", "no-such-browser", ""}) {
    Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      TLSConfig config{.Host = "example.com", .ClientFingerprint = fp, .Reality = reality};
      auto ctx = common::Context::Background();
      auto r = co_await StreamTLSConn(std::move(ctx), a, config);
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrRealityNeedsFingerprint)) << fp;
      (void)a->Close();
      // Closing `a` lets this read finish. End of stream with no data before it means that not one
      // byte of a hello was written.
      auto n = co_await testkit::ReadText(b, 16);
      CO_ASSERT_FALSE(n);
      EXPECT_TRUE(n.error().Is(common::errors::ErrEOF)) << n.error().Text();
    });
  }
}

}  // namespace
}  // namespace transport::vmess
