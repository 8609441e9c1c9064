/*
 * Runs the AnyTLS listener on loopback ports and reaches it in two ways: through the program's own
 * outbound, and through raw TLS connections that write the password preamble by hand. Requests end
 * at a shared nginx whose /hello reply proves that a stream made the whole trip, while a record
 * collector shows what metadata the dispatcher was given. Other tests check that a refused
 * configuration leaves no socket open, and exercise the user table and preamble check without a
 * network. The fixture supplies the certificate, a working configuration with two users, and the
 * dial and fetch helpers.
 */
#include "listener/anytls/server.h"

#include <gtest/gtest.h>

#include "adapter/outbound/anytls.h"
#include "common/net/conn_wrappers.h"
#include "common/net/tcp_conn.h"
#include "component/tls/tls_conn.h"
#include "component/tls/tls_testutil.h"
#include "listener/inbound/anytls.h"
#include "listener/inbound/parse.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/loopback.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/preamble.h"
#include "transport/anytls/server.h"
#include "transport/anytls/session/session.h"
#include "transport/socks5/addr.h"

namespace listener::anytls {
namespace {

namespace asio = boost::asio;
namespace at = transport::anytls;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using testutil::RunTask;

// Views the text's memory without copying it, so the string has to outlive the view; `req` in
// Fetch does, because it stays in the coroutine frame across the awaited write.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class AnyTLSListener : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = testutil::SharedNginx();
    ASSERT_TRUE(nginx_);
    testutil::DirectTunnel();
  }
  config::AnyTLSServer Cfg() const {
    config::AnyTLSServer c;
    c.Enable = true;
    // Port 0 makes the system choose a free port, so a test has to read the real one back through
    // PortOf.
    c.Listen = "127.0.0.1:0";
    c.Users = {{"alice", "pw-a"}, {"bob", "pw-b"}};
    c.Certificate = cert_.cert_pem;
    c.PrivateKey = cert_.key_pem;
    return c;
  }
  // A failed start is recorded as a test failure and gives null, so callers assert on the pointer
  // before they use it.
  std::unique_ptr<Listener> Start(const config::AnyTLSServer& c) {
    auto l = RunTask(New(testutil::DirectTunnel(), c));
    EXPECT_TRUE(l) << l.error().Text();
    return l ? std::move(*l) : nullptr;
  }
  // Takes the first address alone, which is enough for the single-address configuration of Cfg.
  static uint16_t PortOf(const Listener& l) { return l.AddrList().at(0).ToAddrPort()->Port(); }

  // A TLS connection to the listener, handshake done.
  static Task<Result<ConnPtr>> DialTLS(uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    // redirect_error puts a failed connect into `ec` instead of throwing it out of the coroutine,
    // so the failure can travel as a Result.
    co_await sock.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::Fail(ec.message());
    component::tls::Config tc;
    tc.server_name = "localhost";
    // The fixture generates its own certificate and the client is given no root for it, so
    // verification is turned off.
    tc.insecure_skip_verify = true;
    auto tls = component::tls::TlsConn::Client(
        common::net::TcpConn::New(common::net::TcpSocket(std::move(sock))), tc);
    if (!tls) co_return common::Fail(tls.error());
    const auto bg = common::Context::Background();
    // The handshake ends before the connection is handed out, so the caller's first Write is
    // already application data; PreambleCases builds its records on that.
    auto h = co_await (*tls)->Handshake(bg);
    if (!h) co_return common::Fail(h.error());
    co_return ConnPtr(*tls);
  }

  // An HTTP/1.0 GET of /hello on nginx over `conn`, which already leads to nginx.
  static Task<std::string> Fetch(ConnPtr conn) {
    // HTTP/1.0 without keep-alive makes nginx close after the reply, and that close is what ends
    // the read loop below.
    const std::string req = "GET /hello HTTP/1.0\r\nHost: x\r\n\r\n";
    if (!co_await conn->Write(Bytes(req))) co_return "write failed";
    std::string got;
    std::array<uint8_t, 4096> buf{};
    while (true) {
      auto n = co_await conn->Read(buf);
      // A read error and a normal end both stop the loop; a reply cut short is then caught by
      // EndsWithBody.
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return got;
  }

  component::tls::testutil::TestCert cert_ =
      component::tls::testutil::MakeCert({.common_name = "localhost", .dns_names = {"localhost"}});
  std::shared_ptr<component::http::testutil::Nginx> nginx_;
};

// 17 is the length of "hello from nginx\n". The size test comes first because `size() - 17` would
// wrap around for a shorter response and make compare throw.
bool EndsWithBody(const std::string& response) {
  return response.size() >= 17 && response.compare(response.size() - 17, 17, "hello from nginx\n") == 0;
}

// The engine's outbound through the listener: each stream reaches the dispatcher with its destination,
// the user its password belongs to and the listener's additions; sessions are reused.
TEST_F(AnyTLSListener, OutboundStreamsReachTheDispatcherAsTheirUser) {
  auto l = Start(Cfg());
  ASSERT_TRUE(l);
  adapter::outbound::AnyTLSOption o;
  o.Name = "at";
  o.Server = "127.0.0.1";
  o.Port = PortOf(*l);
  // The options carry a password and no user name, so the "bob" expected below can come only from
  // the listener's lookup of the password.
  o.Password = "pw-b";
  o.SkipCertVerify = true;
  o.ClientFingerprint = "none";
  auto ob = adapter::outbound::NewAnyTLS(o);
  ASSERT_TRUE(ob) << ob.error().Text();
  testutil::Seen seen;
  for (int i = 0; i < 3; ++i) {
    auto m = std::make_shared<constant::Metadata>();
    // The destination is given as a name, and the records below must show the same name in Host.
    m->Host = testutil::kOriginName;
    m->DstPort = nginx_->port;
    auto c = RunTask((*ob)->DialContext(common::Context::Background(), m));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_TRUE(EndsWithBody(RunTask(Fetch(*c))));
    (void)(*c)->Close();
  }
  // Wait may return before three records are there, so later ones are collected with Take and
  // appended until the count is reached.
  auto records = seen.Wait();
  ASSERT_TRUE(testkit::Eventually([&] {
    auto more = seen.Take();
    records.insert(records.end(), more.begin(), more.end());
    return records.size() >= 3;
  }));
  for (const auto& r : records) {
    EXPECT_EQ(r.Type, constant::Type::AnyTLS);
    EXPECT_EQ(r.InUser, "bob");
    EXPECT_EQ(r.InName, "DEFAULT-ANYTLS");
    EXPECT_EQ(r.Host, testutil::kOriginName);
    EXPECT_EQ(r.DstPort, nginx_->port);
    EXPECT_EQ(r.SrcIP.String(), "127.0.0.1");
  }
  (void)(*ob)->Close();
}

// Writes `prefix` in front of the first write, so that it shares a TLS record with it.
class PrefixFirstWrite final : public common::net::ForwardingConn {
 public:
  PrefixFirstWrite(ConnPtr c, std::vector<uint8_t> prefix)
      : ForwardingStream(std::move(c)), prefix_(std::move(prefix)) {}
  // Joins the stored prefix and the first buffer into one write to the inner connection; later
  // writes pass straight through.
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (prefix_.empty()) co_return co_await conn_->Write(b);
    // The prefix is emptied before the await, so it is not sent a second time even if this write
    // fails.
    std::vector<uint8_t> all = std::exchange(prefix_, {});
    all.insert(all.end(), b.begin(), b.end());
    auto w = co_await conn_->Write(all);
    if (!w) co_return common::Fail(w.error());
    // Reports the caller's bytes without the prefix: a 34-byte prefix and a 10-byte buffer send 44
    // bytes but return 10, since a count above the buffer's size would make no sense to the
    // caller.
    co_return b.size();
  }

 private:
  std::vector<uint8_t> prefix_;
};

// Raw clients: the preamble as whole first record (filler of 0, or sharing the record with the
// session's first frames) is served; an unknown digest or a preamble split over records is closed
// with nothing sent back and nothing dispatched.
TEST_F(AnyTLSListener, PreambleCases) {
  auto l = Start(Cfg());
  ASSERT_TRUE(l);
  const uint16_t port = PortOf(*l);
  const at::PasswordDigest good = at::DigestOf("pw-a");
  const at::PasswordDigest bad = at::DigestOf("pw-x");
  // Builds a preamble: the 32-byte digest, the filler length as two bytes with the high one first,
  // then that many zero bytes. A filler of 300 gives the length bytes 1 and 44 (256 + 44) and 334
  // bytes in total.
  auto head = [](const at::PasswordDigest& d, uint16_t filler) {
    std::vector<uint8_t> out(d.begin(), d.end());
    out.push_back(static_cast<uint8_t>(filler >> 8));
    out.push_back(static_cast<uint8_t>(filler));
    out.resize(out.size() + filler, 0);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> records;  // written one TLS record each before the session
    bool shared_record;                         // the preamble goes with the session's first write
    bool served;
  };
  const std::vector<uint8_t> good_digest(good.begin(), good.end());
  // The whole preamble would be 32 + 2 + 100 = 134 bytes; cut to 80 it announces 100 bytes of
  // filler but holds 46.
  std::vector<uint8_t> cut = head(good, 100);
  cut.resize(80);
  const std::vector<Case> cases = {
      {"no filler", {head(good, 0)}, false, true},
      {"filler", {head(good, 300)}, false, true},
      {"preamble and first frames in one record", {}, true, true},
      {"unknown password", {head(bad, 0)}, false, false},
      {"digest alone, then the length", {good_digest, {0, 0}}, false, false},
      {"short digest", {std::vector<uint8_t>(good.begin(), good.begin() + 20)}, false, false},
      {"filler cut short", {cut}, false, false},
  };
  testutil::Seen seen;
  // Taking the collected records at the start of a round drops those of earlier rounds, so the
  // count of one checked below belongs to the current case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)seen.Take();
    auto conn = RunTask(DialTLS(port));
    ASSERT_TRUE(conn) << conn.error().Text();
    ConnPtr raw = *conn;
    // Each write is run to its end before the next begins, which keeps the pieces in separate
    // records. The shared-record case has an empty list and sends nothing yet.
    for (const auto& r : c.records) ASSERT_TRUE(RunTask(raw->Write(r)));
    if (!c.served) {
      // Closed without a byte sent back, however long the client waits.
      std::array<uint8_t, 64> buf{};
      // A failed read is the expected result here, because it means the server closed the
      // connection without answering.
      auto n = RunTask(raw->Read(buf));
      EXPECT_FALSE(n) << "got " << *n << " bytes";
      (void)raw->Close();
      continue;
    }
    ConnPtr session_conn = raw;
    // The session's first write now carries the 34-byte preamble in front of its frames.
    if (c.shared_record) session_conn = std::make_shared<PrefixFirstWrite>(raw, head(good, 0));
    auto padding = std::make_shared<at::padding::Holder>(
        at::padding::PaddingFactory::New(at::padding::kDefaultPaddingScheme));
    auto session = at::session::Session::NewClientSession(session_conn, padding);
    // The session is started before a stream is opened on it; in the cases without a shared record
    // the preamble has already gone out by then.
    ASSERT_TRUE(RunTask(session->Run()));
    auto stream = RunTask(session->OpenStream());
    ASSERT_TRUE(stream) << stream.error().Text();
    auto dest = transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(nginx_->port));
    ASSERT_TRUE(dest);
    // The stream begins with its destination in SOCKS address form. What follows is passed on to
    // nginx, so Fetch can treat the stream as a plain connection.
    ASSERT_TRUE(RunTask((*stream)->Write(dest->Bytes())));
    EXPECT_TRUE(EndsWithBody(RunTask(Fetch(*stream))));
    EXPECT_EQ(seen.Wait().size(), 1u);
    (void)session->Close();
  }
  EXPECT_TRUE(seen.Take().empty());
}

// Settings the listener refuses leave no socket behind; two addresses give two TLS listeners.
TEST_F(AnyTLSListener, ConfigurationCases) {
  // Fixed ports are needed because a failed start returns no listener to ask, yet the test must
  // know where to look for leftover sockets.
  const uint16_t first = testkit::FreeLoopbackPort(), port = testkit::FreeLoopbackPort();
  struct Case {
    const char* name;
    std::function<void(config::AnyTLSServer&)> edit;
    std::string error;
  } cases[] = {
      {"no certificate",
       [](config::AnyTLSServer& c) {
         c.Certificate.clear();
         c.PrivateKey.clear();
       },
       std::string(ErrNoCertificate.Text())},
      {"key without certificate, with ech-key",
       [](config::AnyTLSServer& c) {
         c.Certificate.clear();
         // The private key stays set and an ech-key is added, but the error expected is still the
         // one for the missing certificate.
         c.EchKey = "x";
       },
       std::string(ErrNoCertificate.Text())},
      {"bad padding scheme", [](config::AnyTLSServer& c) { c.PaddingScheme = "stop=eight"; },
       std::string(ErrPaddingScheme.Text())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Cfg();
    cfg.Listen = "127.0.0.1:" + std::to_string(first) + ",127.0.0.1:" + std::to_string(port);
    c.edit(cfg);
    auto l = RunTask(New(testutil::DirectTunnel(), cfg));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), c.error);
    EXPECT_TRUE(testutil::Listening("t", first).empty());
    EXPECT_TRUE(testutil::Listening("t", port).empty());
  }
  {
    // The second address is taken: the first one is closed again.
    asio::io_context io;
    // The constructor binds and listens at once, so the port is taken although `io` is never run.
    // The end of the block frees it for the inbound below.
    asio::ip::tcp::acceptor busy(io, {asio::ip::address_v4::loopback(), port});
    auto cfg = Cfg();
    cfg.Listen = "127.0.0.1:" + std::to_string(first) + ",127.0.0.1:" + std::to_string(port);
    auto l = RunTask(New(testutil::DirectTunnel(), cfg));
    ASSERT_FALSE(l);
    EXPECT_TRUE(testutil::Listening("t", first).empty());
  }
  // Both addresses, in order, and the user-facing inbound lists them joined by ",".
  const uint16_t other = testkit::FreeLoopbackPort();
  inbound::AnyTLSOption o;
  o.NameStr = "in";
  o.Listen = "127.0.0.1";
  // The port setting holds a comma-separated list, which is combined with the single listen
  // address into two endpoints.
  o.Port = std::to_string(port) + "," + std::to_string(other);
  o.Certificate = cert_.cert_pem;
  o.PrivateKey = cert_.key_pem;
  auto in = inbound::NewAnyTLS(o);
  ASSERT_TRUE(in) << in.error().Text();
  // The address is empty before Listen and again after Close; it is filled in only while the
  // inbound is listening.
  EXPECT_EQ((*in)->Address(), "");
  ASSERT_TRUE(RunTask((*in)->Listen(testutil::DirectTunnel())));
  EXPECT_EQ((*in)->Address(), "127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" + std::to_string(other));
  EXPECT_EQ((*in)->Server().Listen, (*in)->RawAddress());
  EXPECT_TRUE((*in)->Close());
  EXPECT_EQ((*in)->Address(), "");
}

// The user table finds each user by its digest; a later user with an equal password wins.
TEST(AnyTLSUsers, TableAndPreamble) {
  at::UserTable t;
  t.Add("a", "one");
  t.Add("b", "two");
  t.Add("c", "one");
  // Three users were added but "a" and "c" share a password and so a digest, which leaves two
  // entries.
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.Find(at::DigestOf("one")).value_or(""), "c");
  EXPECT_EQ(t.Find(at::DigestOf("two")).value_or(""), "b");
  EXPECT_FALSE(t.Find(at::DigestOf("three")));
  const auto d = at::DigestOf("two");
  std::vector<uint8_t> in(d.begin(), d.end());
  // After the digest come the length 2, two filler bytes and a 9 that already belongs to the
  // session. The preamble is therefore 32 + 2 + 2 = 36 of the 37 bytes.
  in.insert(in.end(), {0, 2, 0, 0, 9});
  auto a = at::CheckPreamble(t, in);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->user, "b");
  EXPECT_EQ(a->preamble_size, 36u);
  // With 35 bytes one of the two announced filler bytes is missing, so the check must fail.
  in.resize(35);
  EXPECT_FALSE(at::CheckPreamble(t, in));
}

}  // namespace
}  // namespace listener::anytls
