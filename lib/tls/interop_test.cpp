// The engine against real peers on loopback: its client against openssl s_server and gnutls-serv,
// its server under openssl s_client and gnutls-cli, and the TLS 1.2 answers a client must refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <thread>

#include "lib/tls/crypto.h"
#include "lib/tls/ech_testutil.h"
#include "lib/tls/stream.h"
#include "lib/tls/tls_testutil.h"
#include "lib/tls/wire.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"

namespace lib::tls {
namespace {

namespace asio = boost::asio;
using testutil::MakeCert;

// What one client connection left behind. When the handshake fails, `info` still holds what was
// settled up to then and `body` is empty; when the dial fails, `info` keeps its defaults.
struct Fetched {
  common::Result<void> handshake;
  ConnectionInfo info;
  std::string body;
};

// Connects, runs the handshake, sends `request` and reads until the peer ends.
Fetched Fetch(uint16_t port, ClientConfig config, std::string request = "GET / HTTP/1.0\r\n\r\n") {
  // The engine requires a chain check, so a test that does not care about certificates gets one
  // that accepts any. The config is taken by value, so the caller's stays unchanged.
  if (!config.verify_certificate) config.verify_certificate = testutil::AcceptAny();
  return testkit::RunCo([&]() -> asio::awaitable<Fetched> {
    Fetched f;
    auto conn = co_await testutil::Dial(port);
    if (!conn) {
      f.handshake = common::Fail(conn.error());
      co_return f;
    }
    auto s = Stream::Client(*conn, config);
    if (!s) {
      f.handshake = common::Fail(s.error());
      co_return f;
    }
    f.handshake = co_await (*s)->Handshake();
    // Copied before the handshake's result is looked at, because OpenSslServerRejects reads
    // hello_retry from a connection that failed.
    f.info = (*s)->Info();
    if (!f.handshake) co_return f;
    auto w = co_await (*s)->Write(testkit::Bytes(request));
    if (!w) co_return f;
    std::vector<uint8_t> buf(8192);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      // The peer's close and a read error end the loop alike, so callers judge the exchange by
      // what `body` holds.
      if (!n) break;
      f.body.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    (*s)->Close();
    co_return f;
  });
}

// Runs an external TLS server as a child process, with its certificates, key and log in a
// temporary directory. A test checks Ready() before it connects, and prints Log() to explain a
// failure.
class PeerServer {
 public:
  // Starts `args` (with {port}, {cert}, {key} replaced) and waits until it listens.
  PeerServer(std::vector<std::string> args, const std::string& key_kind = "ec256")
      : cert_(MakeCert(key_kind)) {
    port_ = testkit::FreeLoopbackPort();
    const auto cert = dir_.Write("cert.pem", cert_.cert_pem).string();
    const auto key = dir_.Write("key.pem", cert_.key_pem).string();
    // An identity for the client side. Its certificate is written out too, so that {client} can
    // name it as the CA file when the server asks for a client certificate.
    client_ = MakeCert("ec256", "client");
    const auto ccert = dir_.Write("client.pem", client_.cert_pem).string();
    auto replace = [](std::string& a, const std::string& from, const std::string& to) {
      // Searches from the start after each replacement, so repeated placeholders and ones inside a
      // longer argument, such as a shell command, are filled too. A replacement must not contain
      // its own placeholder, or the loop would not end.
      for (size_t at; (at = a.find(from)) != std::string::npos;) a.replace(at, from.size(), to);
    };
    for (auto& a : args) {
      replace(a, "{port}", std::to_string(port_));
      replace(a, "{cert}", cert);
      replace(a, "{key}", key);
      replace(a, "{client}", ccert);
    }
    peer_ = std::make_unique<testkit::Peer>(args, dir_.Path() / "peer.log");
    ready_ = testkit::WaitListening(port_);
  }
  uint16_t Port() const { return port_; }
  bool Ready() const { return ready_; }
  const testutil::TestCert& Cert() const { return cert_; }
  const testutil::TestCert& Client() const { return client_; }
  std::string Log() const { return testkit::ReadFile(dir_.Path() / "peer.log"); }

 private:
  testkit::TempDir dir_;
  testutil::TestCert cert_, client_;
  uint16_t port_ = 0;
  // Declared after dir_, so it is destroyed first, while the directory with its files and log
  // still exists.
  std::unique_ptr<testkit::Peer> peer_;
  bool ready_ = false;
};

// Builds an s_server command line with the placeholders PeerServer fills in. With -www the server
// answers an HTTP request with a status page about the connection, which the tests search for the
// cipher name, "Reused, " or the client certificate.
std::vector<std::string> SServer(std::vector<std::string> extra) {
  std::vector<std::string> a = {"openssl", "s_server", "-accept", "{port}", "-cert",
                                "{cert}",  "-key",     "{key}",   "-www"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(InteropClientTest, OpenSslEverySuite) {
  for (const auto& [name, id] : {std::pair{"TLS_AES_128_GCM_SHA256", suite::kAes128GcmSha256},
                                 std::pair{"TLS_AES_256_GCM_SHA384", suite::kAes256GcmSha384},
                                 std::pair{"TLS_CHACHA20_POLY1305_SHA256", suite::kChacha20Poly1305Sha256}}) {
    SCOPED_TRACE(name);
    // Only the server is limited to one suite. The client keeps its default list of three, so the
    // result shows that it follows the server's choice.
    PeerServer srv(SServer({"-tls1_3", "-ciphersuites", name}));
    ASSERT_TRUE(srv.Ready()) << srv.Log();
    testutil::RecordingVerifier v;
    ClientConfig cc;
    cc.server_name = "localhost";
    cc.verify_certificate = v.Fn();
    auto f = Fetch(srv.Port(), cc);
    ASSERT_TRUE(f.handshake) << f.handshake.error().Text() << srv.Log();
    EXPECT_EQ(f.info.version, kVersionTls13);
    EXPECT_EQ(f.info.cipher_suite, id);
    // The chain comes leaf first, so this compares the certificate the verifier was given with the
    // one the server was started with.
    EXPECT_EQ(v.seen->at(0), srv.Cert().credential->chain[0]);
    EXPECT_NE(f.body.find("200 ok"), std::string::npos) << f.body;
    // The status page names the suite, so both ends are seen to agree on it.
    EXPECT_NE(f.body.find(name), std::string::npos);
  }
}

TEST(InteropClientTest, OpenSslKeysGroupsAndOptions) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string key = "ec256";
    bool hello_retry = false;
    uint16_t group = group::kX25519;
  };
  // The default client lists X25519, P-256 and P-384 but sends a share for X25519 alone. A server
  // held to P-256 or P-384 therefore has to answer with a HelloRetryRequest, while the cases
  // without -groups settle on X25519 at once.
  const std::vector<Case> cases = {
      {"hello retry for P-256", {"-groups", "P-256"}, "ec256", true, group::kSecp256r1},
      // A stateless server keeps its state in the HelloRetryRequest's cookie.
      {"hello retry with a cookie", {"-groups", "P-256", "-stateless"}, "ec256", true, group::kSecp256r1},
      {"P-384", {"-groups", "P-384"}, "ec256", true, group::kSecp384r1},
      {"RSA-PSS", {}, "rsa"},
      {"Ed25519", {}, "ed25519"},
      {"ECDSA P-384", {}, "ec384"},
      {"small records", {"-max_send_frag", "512"}},
      {"ALPN", {"-alpn", "h2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerServer srv(SServer([&] {
                     auto a = c.args;
                     a.push_back("-tls1_3");
                     return a;
                   }()),
                   c.key);
    ASSERT_TRUE(srv.Ready()) << srv.Log();
    ClientConfig cc;
    cc.server_name = "localhost";
    // Offered in each case, though the outcome is checked only where the server was given -alpn.
    // There it knows just "h2", so that is the one protocol both sides share.
    cc.alpn = {"h2", "http/1.1"};
    auto f = Fetch(srv.Port(), cc);
    ASSERT_TRUE(f.handshake) << f.handshake.error().Text() << srv.Log();
    EXPECT_EQ(f.info.hello_retry, c.hello_retry);
    EXPECT_EQ(f.info.group, c.group);
    EXPECT_NE(f.body.find("200 ok"), std::string::npos);
    if (c.name == "ALPN") {
      EXPECT_EQ(f.info.alpn, "h2");
    }
  }
}

TEST(InteropClientTest, OpenSslClientCertificate) {
  // The capital -Verify makes s_server insist on a client certificate, where -verify would only
  // ask for one. The CA file is the client's own certificate, so the server can check it.
  PeerServer srv(SServer({"-tls1_3", "-Verify", "1", "-CAfile", "{client}"}));
  ASSERT_TRUE(srv.Ready());
  ClientConfig cc;
  cc.server_name = "localhost";
  cc.certificate = srv.Client().credential;
  auto f = Fetch(srv.Port(), cc);
  ASSERT_TRUE(f.handshake) << f.handshake.error().Text();
  // In TLS 1.3 the client finishes before the server has judged its certificate, so a successful
  // handshake proves little here. The page arrives only if the server accepted it.
  EXPECT_NE(f.body.find("200 ok"), std::string::npos) << f.body << srv.Log();
  EXPECT_NE(f.body.find("Client certificate"), std::string::npos) << f.body;
}

// A hello shaped the way browsers shape theirs (GREASE everywhere, padding, an unknown extension)
// still completes against a real server.
TEST(InteropClientTest, OpenSslEditedHello) {
  PeerServer srv(SServer({"-tls1_3"}));
  ASSERT_TRUE(srv.Ready());
  ClientConfig cc;
  cc.server_name = "localhost";
  cc.edit_hello = [](ClientHelloState& st) -> common::Result<void> {
    ClientHello& h = st.hello;
    // GREASE values have the form 0x?a?a and are reserved, so a server has to ignore them wherever
    // they turn up: here among the suites, groups, versions, key shares and extensions.
    h.cipher_suites.insert(h.cipher_suites.begin(), 0x2a2a);
    const std::vector<uint16_t> groups = {0x3a3a, group::kX25519, group::kSecp256r1};
    h.Set(build::SupportedGroups(groups));
    const std::vector<uint16_t> versions = {0x4a4a, kVersionTls13, kVersionTls12};
    h.Set(build::SupportedVersions(versions));
    // The real X25519 share is read back and kept, since its private half already sits in
    // st.key_shares; a share made up here would have none. The GREASE share uses 0x3a3a because
    // that group is also in the supported_groups list above.
    auto shares = read::KeyShares(h.Find(ext::kKeyShare)->data);
    if (!shares) return common::Fail(shares.error());
    shares->insert(shares->begin(), KeyShareEntry{0x3a3a, {0}});
    h.Set(build::KeyShare(*shares));
    h.extensions.insert(h.extensions.begin(), build::Grease(0x0a0a));
    const uint8_t one = 0;
    h.extensions.push_back(build::Grease(0xfafa, {&one, 1}));
    h.extensions.push_back(build::Raw(0x4469, {}));
    h.extensions.push_back(build::Padding(200));
    return {};
  };
  auto f = Fetch(srv.Port(), cc);
  ASSERT_TRUE(f.handshake) << f.handshake.error().Text() << srv.Log();
  EXPECT_NE(f.body.find("200 ok"), std::string::npos);
}

TEST(InteropClientTest, GnuTlsServer) {
  PeerServer srv(
      {"gnutls-serv", "--http", "-p", "{port}", "--x509certfile", "{cert}", "--x509keyfile", "{key}"});
  ASSERT_TRUE(srv.Ready()) << srv.Log();
  ClientConfig cc;
  cc.server_name = "localhost";
  auto f = Fetch(srv.Port(), cc);
  ASSERT_TRUE(f.handshake) << f.handshake.error().Text() << srv.Log();
  // Neither side was held to a version, and the client offers TLS 1.2 as well by default, so this
  // shows that the two settle on 1.3.
  EXPECT_EQ(f.info.version, kVersionTls13);
  EXPECT_NE(f.body.find("HTTP/1.0 200 OK"), std::string::npos) << f.body;
}

TEST(InteropClientTest, OpenSslTls12Fallback) {
  struct Case {
    std::string key;
    std::string cipher;
    uint16_t suite;
  };
  // The key has to suit the cipher's authentication: an ECDSA suite needs the EC key and the two
  // RSA suites need the RSA key. The client config is the default one, which offers TLS 1.3 as
  // well, so 1.2 is reached by the server's limit alone.
  for (const auto& c : {Case{"ec256", "ECDHE-ECDSA-AES128-GCM-SHA256", suite::kEcdheEcdsaAes128GcmSha256},
                        Case{"rsa", "ECDHE-RSA-AES256-GCM-SHA384", suite::kEcdheRsaAes256GcmSha384},
                        Case{"rsa", "ECDHE-RSA-CHACHA20-POLY1305", suite::kEcdheRsaChacha20Poly1305}}) {
    SCOPED_TRACE(c.cipher);
    PeerServer srv(SServer({"-tls1_2", "-cipher", c.cipher}), c.key);
    ASSERT_TRUE(srv.Ready());
    ClientConfig cc;
    cc.server_name = "localhost";
    auto f = Fetch(srv.Port(), cc);
    ASSERT_TRUE(f.handshake) << f.handshake.error().Text() << srv.Log();
    EXPECT_EQ(f.info.version, kVersionTls12);
    EXPECT_EQ(f.info.cipher_suite, c.suite);
    EXPECT_NE(f.body.find("200 ok"), std::string::npos) << f.body;
  }
}

// The ticket of one connection resumes the next; a ticket the server cannot open gets a full
// handshake (and a fresh ticket).
TEST(InteropClientTest, OpenSslTls12TicketResumes) {
  PeerServer srv(SServer({"-tls1_2"}));
  ASSERT_TRUE(srv.Ready());
  std::optional<Tls12Session> issued;
  ClientConfig cc;
  cc.server_name = "localhost";
  cc.on_tls12_session = [&issued](Tls12Session s) { issued = std::move(s); };
  auto f = Fetch(srv.Port(), cc);
  ASSERT_TRUE(f.handshake) << f.handshake.error().Text() << srv.Log();
  EXPECT_FALSE(f.info.resumed);
  ASSERT_TRUE(issued);
  // Copied out because `issued` is reset and overwritten in the rounds below.
  const Tls12Session good = *issued;
  Tls12Session stale = good;
  // The length stays the same and each byte is replaced, so the server cannot decrypt the ticket
  // and has to fall back to a full handshake.
  stale.ticket.assign(good.ticket.size(), 0x5a);
  for (const auto& [session, resumed] : {std::pair{good, true}, std::pair{stale, false}}) {
    SCOPED_TRACE(resumed);
    // Without the reset, the session left from the previous connection would satisfy the last
    // check even if the callback had not run in this round.
    issued.reset();
    cc.tls12_session = session;
    f = Fetch(srv.Port(), cc);
    ASSERT_TRUE(f.handshake) << f.handshake.error().Text() << srv.Log();
    EXPECT_EQ(f.info.resumed, resumed);
    // The status page starts its session line with "Reused, " for a resumed session, so the
    // server's view is compared with the client's.
    EXPECT_EQ(f.body.find("Reused, ") != std::string::npos, resumed) << f.body;
    EXPECT_TRUE(issued);
  }
}

TEST(InteropClientTest, OpenSslTls12ClientCertificate) {
  PeerServer srv(SServer({"-tls1_2", "-Verify", "1", "-CAfile", "{client}"}));
  ASSERT_TRUE(srv.Ready());
  ClientConfig cc;
  cc.server_name = "localhost";
  cc.certificate = srv.Client().credential;
  auto f = Fetch(srv.Port(), cc);
  // In TLS 1.2 the server's Finished comes after the client's certificate, so a certificate the
  // server refused would already fail here, not at the first read as in TLS 1.3.
  ASSERT_TRUE(f.handshake) << f.handshake.error().Text() << srv.Log();
  EXPECT_EQ(f.info.version, kVersionTls12);
  EXPECT_NE(f.body.find("Client certificate"), std::string::npos) << f.body;
}

// s_server renegotiates when told "R" on its standard input, here a FIFO the test writes once the
// handshake is done.
TEST(InteropClientTest, Tls12RenegotiationIsRefused) {
  testkit::TempDir dir;
  const std::string fifo = dir.File("commands");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Being open for writing as well, this descriptor lets the shell's redirection below open at
  // once, and keeps the server from reading end of file on its input before the command is sent.
  const int commands = open(fifo.c_str(), O_RDWR);  // does not wait for a reader
  ASSERT_GE(commands, 0);
  // SServer is not used because its -www mode serves pages instead of taking commands from
  // standard input. The exec makes openssl replace the shell, so the child process is the server
  // itself.
  PeerServer srv(
      {"sh", "-c", "exec openssl s_server -tls1_2 -accept {port} -cert {cert} -key {key} < " + fifo});
  ASSERT_TRUE(srv.Ready()) << srv.Log();
  auto r = testkit::RunCo([&]() -> asio::awaitable<common::Result<void>> {
    auto conn = co_await testutil::Dial(srv.Port());
    if (!conn) co_return common::Fail(conn.error());
    ClientConfig cc;
    cc.verify_certificate = testutil::AcceptAny();
    auto s = *Stream::Client(*conn, cc);
    auto h = co_await s->Handshake();
    if (!h) co_return h;
    // Renegotiation exists only up to TLS 1.2, so another version would make the rest of the test
    // meaningless.
    if (s->Info().version != kVersionTls12) co_return common::Fail("not TLS 1.2");
    if (write(commands, "R\n", 2) != 2) co_return common::Fail("command");
    std::vector<uint8_t> buf(100);
    // The server's request to renegotiate arrives where application data would, so this read is
    // what meets it and has to fail.
    auto n = co_await s->Read(buf);
    if (n) co_return common::Fail("read succeeded");
    // Each way out of this coroutine is a failure, so the exact text compared below is what tells
    // the expected refusal from a problem in the setup.
    co_return common::Fail(n.error());
  });
  close(commands);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tls: server asked for renegotiation, which is not supported") << srv.Log();
}

TEST(InteropClientTest, Tls12WithoutEcdheAeadIsRefused) {
  // AES128-SHA256 stands for RSA key exchange with a CBC cipher. The client's TLS 1.2 offer is
  // ECDHE with AEAD suites only, so the two sides have no suite in common.
  PeerServer srv(SServer({"-tls1_2", "-cipher", "AES128-SHA256"}), "rsa");
  ASSERT_TRUE(srv.Ready());
  auto f = Fetch(srv.Port(), {});
  EXPECT_FALSE(f.handshake);
}

// A server that answers any ClientHello with a TLS 1.2 ServerHello whose random ends in the
// downgrade sentinel, as an attacker that stripped TLS 1.3 from the hello would.
TEST(InteropClientTest, DowngradeSentinelAborts) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = acc.local_endpoint().port();
  std::thread server([&acc] {
    boost::system::error_code ec;
    auto sock = acc.accept(ec);
    if (ec) return;
    uint8_t head[5];
    asio::read(sock, asio::buffer(head), ec);
    // The record length is the last two bytes of the five-byte header, high byte first: 0x02 0x00
    // gives 2 << 8 | 0 = 512.
    std::vector<uint8_t> body(size_t{head[3]} << 8 | head[4]);
    asio::read(sock, asio::buffer(body), ec);
    // Skips the handshake header, one byte of type and three of length, because the parser takes
    // the message body.
    auto hello = ParseClientHello(std::span<const uint8_t>(body).subspan(4));
    if (!hello) return;
    ServerHello sh;
    RandomBytes(sh.random);
    // The random is 32 bytes long, so offset 24 puts the 8-byte sentinel at its very end, where a
    // client that offered TLS 1.3 looks for it.
    std::memcpy(sh.random.data() + 24, kDowngradeTls12, 8);
    sh.session_id = hello->session_id;
    sh.cipher_suite = suite::kEcdheEcdsaAes128GcmSha256;
    sh.extensions = {build::ExtendedMasterSecret(), build::RenegotiationInfo()};
    std::vector<uint8_t> out;
    AppendPlainRecord(out, ContentType::kHandshake, EncodeServerHello(sh));
    asio::write(sock, asio::buffer(out), ec);
    uint8_t sink[256];
    // Waits until the client sends something or closes, so the socket is not torn down while the
    // client may still be reading the answer.
    sock.read_some(asio::buffer(sink), ec);
  });
  auto f = Fetch(port, {});
  // Joined before the assertions, since a fatal one returns from the test and destroying a thread
  // still joinable would end the whole process.
  server.join();
  ASSERT_FALSE(f.handshake);
  EXPECT_TRUE(f.handshake.error().Is(ErrDowngrade)) << f.handshake.error().Text();
}

// The engine's server on a port of its own, serving `count` connections one after another: each
// reads a line and answers "pong".
class EngineServer {
 public:
  // The acceptor is already listening when the constructor body starts, so Port() is valid at once
  // and a client that connects before the thread runs waits in the backlog.
  EngineServer(ServerConfig config, int count) : acc_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acc_.local_endpoint().port();
    thread_ = std::thread([this, config, count] {
      asio::co_spawn(io_, Serve(config, count), asio::detached);
      io_.run();
    });
  }
  ~EngineServer() {
    // Makes run() return even if Serve is still waiting for a connection. The join then has to
    // come before the members the thread uses are destroyed.
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  // Returns a copy taken under the lock, because the server thread may append while a test is
  // reading.
  std::vector<ConnectionInfo> Infos() {
    std::lock_guard l(mu_);
    return infos_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard l(mu_);
    return errors_;
  }

 private:
  asio::awaitable<void> Serve(ServerConfig config, int count) {
    for (int i = 0; i < count; ++i) {
      boost::system::error_code ec;
      auto sock = co_await acc_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      common::net::ConnPtr c = common::net::TcpConn::New(std::move(sock));
      auto s = Stream::Server(c, config);
      auto h = co_await (*s)->Handshake();
      {
        std::lock_guard l(mu_);
        // Recorded for failed handshakes too, so entry i belongs to connection i. Errors get an
        // entry only on failure, so their indexes do not line up with these.
        infos_.push_back((*s)->Info());
        if (!h) errors_.push_back(h.error().Text());
      }
      if (!h) {
        c->Close();
        // A failed handshake still uses up one of the `count` connections.
        continue;
      }
      std::string line;
      std::vector<uint8_t> buf(1024);
      // A line may arrive in several pieces, so they are gathered until a newline appears. If a
      // read fails first, the loop ends and the answer is still attempted.
      while (line.find('\n') == std::string::npos) {
        auto n = co_await (*s)->Read(buf);
        if (!n) break;
        line.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      auto w = co_await (*s)->Write(testkit::Bytes("pong\n"));
      (void)w;
      // Ends the write side before the connection is closed, so a client that reads until the end,
      // as Fetch does, gets the whole answer and then stops.
      auto cw = co_await (*s)->CloseWrite();
      (void)cw;
      c->Close();
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ConnectionInfo> infos_;
  std::vector<std::string> errors_;
};

TEST(InteropServerTest, OpenSslClient) {
  const auto cert = MakeCert();
  const auto client = MakeCert("rsa", "client");
  testkit::TempDir dir;
  const auto ccert = dir.Write("c.pem", client.cert_pem).string();
  const auto ckey = dir.Write("k.pem", client.key_pem).string();
  struct Case {
    std::string name;
    std::string args;
    uint16_t suite = suite::kAes128GcmSha256;
    uint16_t group = group::kX25519;
    bool hello_retry = false;
  };
  // s_client sends a share for the first group it is given. P-384 is one the engine supports, so
  // no retry is needed; X448 is not in its list, so it asks again and settles on P-256.
  const std::vector<Case> cases = {
      {"default", ""},
      {"AES-256", "-ciphersuites TLS_AES_256_GCM_SHA384", suite::kAes256GcmSha384},
      {"ChaCha20", "-ciphersuites TLS_CHACHA20_POLY1305_SHA256", suite::kChacha20Poly1305Sha256},
      {"P-384 share", "-groups P-384", suite::kAes128GcmSha256, group::kSecp384r1},
      {"hello retry", "-groups X448:P-256", suite::kAes128GcmSha256, group::kSecp256r1, true},
      {"ALPN", "-alpn h2,http/1.1"},
      {"client certificate", "-cert " + ccert + " -key " + ckey},
  };
  ServerConfig sc;
  sc.certificate = cert.credential;
  sc.select_alpn = [](std::span<const std::string> offered) -> std::optional<std::string> {
    // Takes the client's first choice, so an offer of "h2,http/1.1" yields h2.
    return offered[0];
  };
  // Requested but not required, so the cases without a certificate still complete. The count of
  // peer certificates below tells the two apart.
  sc.request_client_certificate = true;
  sc.verify_client_certificate = testutil::AcceptAny();
  EngineServer srv(sc, static_cast<int>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The echo supplies the line the server waits for, and -quiet keeps s_client running after its
    // input ends, so the answer can still arrive. The timeout bounds a hang, and standard error is
    // captured to explain a failure.
    const auto out = testkit::CommandOutput(
        fmt::format("echo hello | timeout 20 openssl s_client -connect 127.0.0.1:{} -tls1_3 "
                    "-servername localhost -quiet {} 2>&1",
                    srv.Port(), c.args));
    EXPECT_NE(out.find("pong"), std::string::npos) << out;
    // One entry is added per connection, so a size above i means that entry i exists and belongs
    // to this case.
    ASSERT_TRUE(testkit::Eventually([&] { return srv.Infos().size() > i; }));
    const auto info = srv.Infos()[i];
    EXPECT_EQ(info.cipher_suite, c.suite);
    EXPECT_EQ(info.group, c.group);
    EXPECT_EQ(info.hello_retry, c.hello_retry);
    EXPECT_EQ(info.server_name, "localhost");
    if (c.name == "ALPN") {
      EXPECT_EQ(info.alpn, "h2");
    }
    EXPECT_EQ(info.peer_certificates.size(), c.name == "client certificate" ? 1u : 0u);
  }
  EXPECT_TRUE(srv.Errors().empty()) << fmt::format("{}", fmt::join(srv.Errors(), "; "));
}

TEST(InteropServerTest, GnuTlsClient) {
  ServerConfig sc;
  sc.certificate = MakeCert("rsa").credential;
  EngineServer srv(sc, 1);
  // The sleep holds the client's input open after the line, leaving time for the answer before end
  // of input makes it quit. The test certificate has no trusted issuer, hence --insecure.
  const auto out = testkit::CommandOutput(fmt::format(
      "(echo hello; sleep 5) | timeout 20 gnutls-cli --insecure -p {} 127.0.0.1 2>&1", srv.Port()));
  EXPECT_NE(out.find("pong"), std::string::npos) << out;
  EXPECT_NE(out.find("TLS1.3"), std::string::npos) << out;
  EXPECT_TRUE(srv.Errors().empty());
}

// Relays one connection to `target`, keeping what the client sent.
class Relay {
 public:
  explicit Relay(uint16_t target) : acc_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acc_.local_endpoint().port();
    thread_ = std::thread([this, target] {
      boost::system::error_code ec;
      asio::ip::tcp::socket in(io_), out(io_);
      acc_.accept(in, ec);
      if (ec) return;
      out.connect({asio::ip::address_v4::loopback(), target}, ec);
      if (ec) return;
      // Each direction needs a thread of its own because the copies block. Only the client's
      // direction is kept. The sockets are locals captured by reference, so this thread is joined
      // before they go out of scope.
      std::thread down([&] { Copy(out, in, nullptr); });
      Copy(in, out, &up_);
      down.join();
    });
  }
  ~Relay() {
    // A connection of its own ends an accept still waiting.
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect({asio::ip::address_v4::loopback(), port_}, ec);
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  std::string Up() {
    std::lock_guard l(mu_);
    return up_;
  }

 private:
  void Copy(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, std::string* keep) {
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      const size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec) break;
      if (keep) {
        // Kept before it is forwarded, so whatever the target has answered is already in the
        // record a test reads through Up().
        std::lock_guard l(mu_);
        keep->append(buf, n);
      }
      asio::write(to, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    // Passes on the end of one direction while the other may still carry data. An error here is
    // ignored, since the socket may already be closed.
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string up_;
};

TEST(InteropEchTest, EngineToEngineThroughARelay) {
  const auto key = testutil::MakeEchKey("public.example");
  ServerConfig sc;
  sc.certificate = MakeCert().credential;
  // The server is given the same key whose config the client holds, so it can open the inner
  // hello.
  sc.ech_keys = [k = key.key]() -> common::Result<std::vector<EchServerKey>> {
    return std::vector<EchServerKey>{k};
  };
  EngineServer srv(sc, 1);
  Relay relay(srv.Port());
  ClientConfig cc;
  cc.server_name = "secret.example";
  cc.ech_config_list = key.config_list;
  // The newline matters: the server answers only once it has a whole line.
  auto f = Fetch(relay.Port(), cc, "ping\n");
  ASSERT_TRUE(f.handshake) << f.handshake.error().Text();
  EXPECT_TRUE(f.info.ech_accepted);
  EXPECT_EQ(f.body, "pong\n");
  ASSERT_TRUE(testkit::Eventually([&] { return !srv.Infos().empty(); }));
  EXPECT_EQ(srv.Infos()[0].server_name, "secret.example");
  const std::string up = relay.Up();
  // The relay saw the outer hello with the config's public name in clear, while the real name
  // appears nowhere in the bytes the client sent.
  EXPECT_NE(up.find("public.example"), std::string::npos);
  EXPECT_EQ(up.find("secret.example"), std::string::npos);
}

TEST(InteropEchTest, OpenSslServerRejects) {
  for (const std::string groups : {"X25519", "P-256"}) {
    SCOPED_TRACE(groups);
    PeerServer srv(SServer({"-tls1_3", "-groups", groups}));
    ASSERT_TRUE(srv.Ready()) << srv.Log();
    testutil::RecordingVerifier v;
    ClientConfig cc;
    cc.server_name = "secret.example";
    // The private key is dropped here and the server is given no ECH key, so it can only serve the
    // outer hello. The public name is "localhost".
    cc.ech_config_list = testutil::MakeEchKey("localhost").config_list;
    cc.verify_certificate = v.Fn();
    auto f = Fetch(srv.Port(), cc);
    ASSERT_FALSE(f.handshake);
    EXPECT_TRUE(f.handshake.error().Is(ErrEchRejected)) << f.handshake.error().Text();
    // A server held to P-256 first asks for another share, so this round covers a rejection that
    // comes after a HelloRetryRequest.
    EXPECT_EQ(f.info.hello_retry, groups == "P-256");
    // The verifier was run on the server's certificate even though the connection ends in a
    // rejection.
    EXPECT_EQ(v.seen->at(0), srv.Cert().credential->chain[0]);
    EXPECT_TRUE(f.body.empty());
  }
}

}  // namespace
}  // namespace lib::tls
