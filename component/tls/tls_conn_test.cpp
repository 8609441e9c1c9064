/*
 * Drives TLS client and server streams against openssl, gnutls-serv and each other, and checks
 * what each end sees of the handshake, the data, the shutdown and a takeover of the connection.
 * The usual test writes a new certificate chain to files, starts a peer program and waits until it
 * listens, then runs one coroutine that dials, handshakes and swaps short lines. Tests without a
 * peer program join two of our own streams over loopback TCP or an in-memory pipe. The coroutines
 * refer to locals of the test body, so chain, files and peer are declared ahead of the run and
 * outlive it. The clock offset is state shared beyond a single test, so the test that changes it
 * puts it back.
 */
#include "component/tls/tls_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "common/context.h"
#include "common/net/pipe.h"
#include "component/tls/keypair.h"
#include "component/tls/tls_testutil.h"
#include "lib/tls/stream.h"
#include "ntp/offset.h"
#include "test/kit/conn_contract.h"

namespace component::tls {
namespace {

namespace asio = boost::asio;
using namespace testutil;
using common::Context;
using common::Result;
using common::net::ConnPtr;

// Collects reads until a newline has arrived. Bytes that came in the same read behind the newline
// stay in the result, so callers that compare exactly need a peer that sends a single line at a
// time. An error or end of stream before the newline drops the partial text and returns the error.
asio::awaitable<Result<std::string>> ReadLine(common::net::Conn& conn) {
  std::string line;
  uint8_t buf[256];
  while (line.find('\n') == std::string::npos) {
    auto n = co_await conn.Read(buf);
    if (!n) co_return std::unexpected(n.error());
    line.append(reinterpret_cast<char*>(buf), *n);
  }
  co_return line;
}

// Takes no byte beyond the wanted count, so whatever follows is left for the next reader. With a
// want of 0 it returns an empty string without reading.
asio::awaitable<Result<std::string>> ReadExactly(common::net::Conn& conn, size_t want) {
  std::string out;
  uint8_t buf[256];
  while (out.size() < want) {
    // The cap is the smaller of the buffer and what is still missing: for 300 bytes the first read
    // asks for 256 and, if that was filled, the second for 44.
    auto n = co_await conn.Read(std::span(buf, std::min(sizeof buf, want - out.size())));
    if (!n) co_return std::unexpected(n.error());
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  co_return out;
}

// The pool holds just the given certificate. Tests pass the root, so the intermediate has to come
// from the peer's handshake for the path to complete.
std::shared_ptr<CertPool> PoolOf(const TestCert& c) {
  auto pool = std::make_shared<CertPool>();
  pool->AppendCertsFromPEM(c.cert_pem);
  return pool;
}

// Members are initialised in declaration order, so dir has to stay first: the three paths come
// from writes into it. It is also destroyed last, and the object must live until the peer program
// has loaded the files.
struct ChainFiles {
  TempDir dir;
  std::string leaf, key, chain;
  explicit ChainFiles(const Chain& c)
      : leaf(dir.Write("leaf.pem", c.leaf.cert_pem)),
        key(dir.Write("leaf.key", c.leaf.key_pem)),
        chain(dir.Write("chain.pem", c.intermediate.cert_pem)) {}
  // The intermediate is passed as an extra chain file so that the server sends it beside the leaf;
  // a client that trusts only the root could not link the two otherwise.
  std::vector<std::string> ServerArgs() const { return {"-cert", leaf, "-key", key, "-cert_chain", chain}; }
};

// Dials the server on `port` and runs the client handshake.
asio::awaitable<Result<TlsConnPtr>> DialTLS(uint16_t port, const Config& config) {
  // A refused connect leaves Dial as an exception, because use_awaitable throws on error. Only
  // configuration and handshake failures come back as a Result.
  ConnPtr tcp = co_await Dial(port);
  auto conn = TlsConn::Client(tcp, config);
  if (!conn) co_return std::unexpected(conn.error());
  auto background = Context::Background();
  if (auto h = co_await (*conn)->Handshake(std::move(background)); !h) co_return std::unexpected(h.error());
  co_return *conn;
}

// Runs the same exchange once per protocol version and compares our view of the session with what
// s_server prints about it.
TEST(TlsConn, ClientAgainstOpenSslServer) {
  Chain chain = MakeChain();
  ChainFiles files(chain);
  struct Case {
    const char* flag;
    uint16_t version;
  };
  // The flag pins the server to one version while the client config sets none, so the version
  // found below follows from the server's side.
  for (Case c : {Case{"-tls1_2", VersionTLS12}, Case{"-tls1_3", VersionTLS13}}) {
    SCOPED_TRACE(c.flag);
    auto args = files.ServerArgs();
    // The exporter label and the length of 32 have to match the ExportKeyingMaterial call below,
    // or the two values cannot be equal.
    args.insert(args.end(), {c.flag, "-alpn", "h2,http/1.1", "-keymatexport", "EXPORTER-korvex",
                             "-keymatexportlen", "32"});
    OpenSslServer server(args);
    // The port stays 0 when the server never reported that it listens; its collected output then
    // shows the reason.
    ASSERT_NE(server.port, 0) << server.peer->Output();

    Config config;
    config.server_name = "localhost";
    config.root_cas = PoolOf(chain.root);
    // The order is the reverse of the server's list, so the two preferences lead to different
    // results and the check below can tell them apart.
    config.next_protos = {"http/1.1", "h2"};
    RunCo([&]() -> asio::awaitable<void> {
      auto conn = co_await DialTLS(server.port, config);
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // Result that holds a value.
      EXPECT_TRUE(conn.has_value()) << conn.error().Text();
      // The ASSERT macros use a plain return, which a coroutine does not allow. The tests
      // therefore record the failure with EXPECT and leave with co_return.
      if (!conn) co_return;
      EXPECT_EQ((*conn)->Version(), c.version);
      // The server picks by its own preference order.
      EXPECT_EQ((*conn)->NegotiatedProtocol(), "h2");
      auto state = (*conn)->State();
      // The two are the leaf and the intermediate; the root is in neither file given to the
      // server. The leaf comes first, which the index 0 check relies on.
      EXPECT_EQ(state.peer_certificates.size(), 2u);
      if (!state.peer_certificates.empty()) {
        EXPECT_EQ(state.peer_certificates[0], chain.leaf.der);
      }

      // No context is passed, which in TLS 1.2 gives different bytes than an empty context would;
      // the server's export has none either.
      auto ekm = (*conn)->ExportKeyingMaterial("EXPORTER-korvex", std::nullopt, 32);
      EXPECT_TRUE(ekm.has_value());
      auto theirs = server.peer->LineAfter("Keying material: ");
      EXPECT_TRUE(theirs.has_value());
      if (ekm && theirs) {
        // s_server prints upper-case digits as Hex does, so the strings compare directly: 32 bytes
        // make 64 characters.
        EXPECT_EQ(Hex(*ekm), *theirs);
      }

      auto w = co_await (*conn)->Write(Bytes("ping from client\n"));
      EXPECT_TRUE(w.has_value()) << w.error().Text();
      // WaitFor blocks the thread instead of suspending the coroutine, so it has to come after the
      // write has been awaited.
      EXPECT_TRUE(server.peer->WaitFor("ping from client\n"));
      server.peer->WriteStdin("pong from server\n");
      auto line = co_await ReadLine(**conn);
      EXPECT_EQ(line.value_or(""), "pong from server\n");
    });
  }
}

// A second TLS implementation as the peer, and bulk data spanning many records both ways.
TEST(TlsConn, ClientAgainstGnutlsEchoServer) {
  Chain chain = MakeChain();
  ChainFiles files(chain);
  // gnutls-serv takes its chain from a single file, with the leaf ahead of its issuer.
  std::string full_chain = files.dir.Write("full.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
  struct Case {
    const char* priority;
    uint16_t version;
  };
  // The first priority string removes all versions and adds back TLS 1.2 alone; the plain one
  // leaves TLS 1.3 enabled, and both sides settle on it.
  for (Case c : {Case{"NORMAL:-VERS-ALL:+VERS-TLS1.2", VersionTLS12}, Case{"NORMAL", VersionTLS13}}) {
    SCOPED_TRACE(c.priority);
    // The port is picked here because it goes on the command line, unlike s_server, which is asked
    // to choose and report one.
    uint16_t port = FreePort();
    Peer server({"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile", full_chain,
                 "--x509keyfile", files.key, "--alpn", "h2", "--keymatexport", "EXPORTER-korvex",
                 "--keymatexportsize", "20", "--priority", c.priority});
    ASSERT_TRUE(server.WaitFor("listening on IPv4")) << server.Output();
    // The probe opens a connection and drops it without a handshake, so the server sees one such
    // client before the real dial.
    ASSERT_TRUE(WaitListening(port));

    Config config;
    config.server_name = "localhost";
    config.root_cas = PoolOf(chain.root);
    config.next_protos = {"h2"};
    RunCo([&]() -> asio::awaitable<void> {
      auto conn = co_await DialTLS(port, config);
      EXPECT_TRUE(conn.has_value()) << conn.error().Text();
      if (!conn) co_return;
      EXPECT_EQ((*conn)->Version(), c.version);
      EXPECT_EQ((*conn)->NegotiatedProtocol(), "h2");
      auto ekm = (*conn)->ExportKeyingMaterial("EXPORTER-korvex", std::nullopt, 20);
      auto theirs = server.LineAfter("- Key material: ");
      EXPECT_TRUE(ekm.has_value() && theirs.has_value());
      if (ekm && theirs) {
        // gnutls-serv prints lower-case digits while Hex produces upper case, so ours are folded
        // before the comparison.
        std::string lower = Hex(*ekm);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(lower, *theirs);
      }

      // 153600 bytes at no more than 16384 of plaintext per record need at least ten records in
      // each direction.
      std::string bulk(150 * 1024, 'x');
      // The 26-letter pattern does not divide a full record: 16384 leaves a remainder of 4, so
      // each full record starts four letters further on and a lost or swapped one shows up.
      for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>('a' + i % 26);
      bulk.back() = '\n';
      // The echo comes back while we write: read it on a task of its own.
      using namespace asio::experimental::awaitable_operators;
      auto write = (*conn)->Write(Bytes(bulk));
      auto read = ReadExactly(**conn, bulk.size());
      // Neither awaitable has started until this point. Writing everything first could fill the
      // socket buffers in both directions: the server would stall on its echo and stop reading,
      // and our write would never finish.
      auto [w, echoed] = co_await (std::move(write) && std::move(read));
      EXPECT_TRUE(w.has_value());
      EXPECT_TRUE(echoed.has_value() && *echoed == bulk);
    });
  }
}

// One server with an unchanged certificate serves all cases; only the client's name, trust and
// clock vary, so the outcome depends on the client's own verification.
TEST(TlsConn, ServerVerificationFailures) {
  Chain chain = MakeChain();
  ChainFiles files(chain);
  OpenSslServer server(files.ServerArgs());
  ASSERT_NE(server.port, 0) << server.peer->Output();

  struct Case {
    const char* name;
    std::string server_name;
    bool trust_root;
    // Added to the local clock. Two years back is minus 63072000 seconds, far before the leaf's
    // start of validity, which lies one hour before its creation.
    std::chrono::seconds offset;
    // Null marks the case that has to succeed.
    const char* error_part;
  };
  const Case cases[] = {
      {"untrusted root", "localhost", false, 0s, "unable to get local issuer certificate"},
      {"wrong name", "example.com", true, 0s, "hostname mismatch"},
      // The corrected clock, not the local one, decides validity.
      {"clock two years back", "localhost", true, -2 * 365 * 24 * 3600s, "certificate is not yet valid"},
      {"IP address in SAN", "127.0.0.1", true, 0s, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes effect through config.time below and has to be in place before the handshake checks
    // the validity dates.
    ntp::SetOffset(c.offset);
    Config config;
    config.server_name = c.server_name;
    config.time = ntp::Now;
    // An empty pool trusts no root, so the chain the server sends ends at an issuer the client
    // cannot find.
    config.root_cas = c.trust_root ? PoolOf(chain.root) : std::make_shared<CertPool>();
    // The stream must not outlive the io_context of RunCo: keep only the outcome.
    auto r = RunCo([&]() -> asio::awaitable<Result<void>> {
      auto conn = co_await DialTLS(server.port, config);
      if (!conn) co_return std::unexpected(conn.error());
      co_return Result<void>{};
    });
    // Reset ahead of the checks, because a failing ASSERT returns from the test at once and would
    // leave the shifted clock to the tests after it.
    ntp::SetOffset(0s);
    if (c.error_part == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
    }
  }
}

TEST(TlsConn, ClientCertificateToDemandingServer) {
  Chain chain = MakeChain();
  ChainFiles files(chain);
  // Issued by the root directly, so the server can verify it with ca.pem alone and the client need
  // not send an intermediate.
  TestCert client = MakeCert({.common_name = "client", .issuer = &chain.root});
  std::string ca_file = files.dir.Write("ca.pem", chain.root.cert_pem);
  auto args = files.ServerArgs();
  // -Verify fails handshakes that present no certificate.
  args.insert(args.end(), {"-Verify", "2", "-CAfile", ca_file, "-verify_return_error", "-tls1_3"});
  OpenSslServer server(args);
  ASSERT_NE(server.port, 0) << server.peer->Output();

  Config config;
  config.server_name = "localhost";
  config.root_cas = PoolOf(chain.root);

  RunCo([&]() -> asio::awaitable<void> {
    // Without a certificate the TLS 1.3 server rejects the client after the handshake; the first
    // read sees the alert.
    auto bare = co_await DialTLS(server.port, config);
    // A dial that has already failed counts as the rejection too. When it succeeds, the client
    // finished its half of the handshake before the server's verdict arrived.
    if (bare) {
      uint8_t b[16];
      auto n = co_await (*bare)->Read(b);
      EXPECT_FALSE(n.has_value());
    }

    auto pair = Certificate::FromPEM(client.cert_pem, client.key_pem);
    EXPECT_TRUE(pair.has_value());
    // Works on a copy, so the settings without a certificate stay as they were for the first dial.
    Config with_cert = config;
    // The callback refers to pair in this coroutine's frame and hands out a copy of the
    // certificate on each call.
    with_cert.get_client_certificate = [&]() -> Result<Certificate> { return *pair; };
    auto conn = co_await DialTLS(server.port, with_cert);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    if (!conn) co_return;
    EXPECT_TRUE(co_await (*conn)->Write(Bytes("with certificate\n")));
    EXPECT_TRUE(server.peer->WaitFor("with certificate\n"));
  });
  // The name identifies the client's own certificate in the server's output; its issuer is called
  // Test Root.
  EXPECT_NE(server.peer->Output().find("CN = client"), std::string::npos);
}

// Dials twice with one cache for each protocol version: the first handshake is full and fills the
// cache, the second has to resume from it.
TEST(TlsConn, SessionResumptionThroughCache) {
  Chain chain = MakeChain();
  ChainFiles files(chain);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    auto args = files.ServerArgs();
    args.push_back(version);
    OpenSslServer server(args);
    ASSERT_NE(server.port, 0);
    // Pinned to the intermediate, as a DNS client may be: a resumed handshake sends no certificates,
    // and the pin must still see the chain of the session.
    std::string pin = CalculateFingerprint(chain.intermediate.der);
    Config config;
    // Turns off the ordinary chain check, which leaves the decision to the pin callback below.
    config.insecure_skip_verify = true;
    // The pin is captured by value, so the callback stays valid wherever the config is copied.
    config.verify_connection = [pin](const ConnectionState& st) -> common::Result<void> {
      // Any position may match: the intermediate normally comes second, behind the leaf.
      for (const auto& der : st.peer_certificates) {
        if (CalculateFingerprint(der) == pin) return {};
      }
      // Also reached when the list is empty, so a resumed session that lost its chain would fail
      // the second dial.
      return common::Fail("pin not in the chain");
    };
    config.server_name = "localhost";
    // Created anew for each version, so no session from the TLS 1.2 server is offered to the TLS
    // 1.3 one.
    config.client_session_cache = NewLRUClientSessionCache();
    RunCo([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto conn = co_await DialTLS(server.port, config);
        EXPECT_TRUE(conn.has_value());
        if (!conn) co_return;
        EXPECT_EQ((*conn)->State().did_resume, i == 1);
        // A round trip, so that a TLS 1.3 ticket sent after the handshake is read.
        std::string msg = fmt::format("round {}\n", i);
        EXPECT_TRUE(co_await (*conn)->Write(Bytes(msg)));
        // WaitFor searches the whole output since the start, so the message carries the round
        // number; a repeated text would be found from the first round.
        EXPECT_TRUE(server.peer->WaitFor(msg));
        server.peer->WriteStdin("ack\n");
        EXPECT_EQ((co_await ReadLine(**conn)).value_or(""), "ack\n");
        (*conn)->Close();
      }
    });
    // Both dials name the same server, so newer sessions replace the older entry instead of adding
    // to it.
    EXPECT_EQ(config.client_session_cache->Size(), 1u);
  }
}

TEST(ClientSessionCache, KeepsTheMostRecentlyUsedSessions) {
  ClientSessionCache cache(2);
  // Blank session objects are enough, since only presence and count are checked. The deleter is
  // handed over together with the pointer.
  auto session = [] { return ClientSessionCache::Session(SSL_SESSION_new(), SSL_SESSION_free); };
  auto put = [&](const std::string& key) { cache.Put(key, session()); };
  put("a.example");
  put("b.example");
  EXPECT_TRUE(cache.Get("a.example"));  // a is now the most recent
  // The cache has room for two. The lookup above left b as the least recently used entry, so this
  // put evicts b and keeps a and c.
  put("c.example");
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_FALSE(cache.Get("b.example"));
  EXPECT_TRUE(cache.Get("a.example"));
  cache.Remove("a.example");
  EXPECT_FALSE(cache.Get("a.example"));
  // What remains is c, after b was evicted and a removed.
  EXPECT_EQ(cache.Size(), 1u);
  // A capacity of 0 still keeps a bound.
  ClientSessionCache tiny(0);
  tiny.Put("x", session());
  tiny.Put("y", session());
  EXPECT_EQ(tiny.Size(), 1u);
}

TEST(TlsNames, IPLiteralsAreCheckedAsAddresses) {
  struct Case {
    const char* name;
    bool ip;
  };
  // Bare IPv4 and IPv6 forms count as addresses. A zone suffix, square brackets, a three-part
  // number, trailing labels and the empty string do not.
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"::1", true}, Case{"2001:db8::7", true},
                        Case{"fe80::1%eth0", false}, Case{"localhost", false}, Case{"1.2.3", false},
                        Case{"[::1]", false}, Case{"127.0.0.1.example", false}, Case{"", false}}) {
    EXPECT_EQ(ossl::IsIPLiteral(c.name), c.ip) << c.name;
  }
}

TEST(TlsConn, RejectsECHAndMissingName) {
  Config ech;
  ech.server_name = "example.com";
  ech.encrypted_client_hello_config_list = {0, 1, 2};
  // The null connection does not matter here: the error expected below is the one about ECH, so
  // the setting is refused without any traffic.
  auto r = TlsConn::Client(nullptr, ech);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrECHUnsupported));

  // A server with ECH keys refuses to start rather than serve without ECH; the same settings
  // without keys work.
  auto pair = NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair.has_value());
  Config server;
  server.certificates = {*Certificate::FromPEM(pair->certificate, pair->private_key)};
  // The pipe only gives the server stream something to sit on. Construction runs no handshake, so
  // nothing passes through it.
  auto [client_end, server_end] = common::net::Pipe();
  EXPECT_TRUE(TlsConn::Server(server_end, server).has_value());
  server.get_encrypted_client_hello_keys = []() -> Result<std::vector<EncryptedClientHelloKey>> {
    return std::vector<EncryptedClientHelloKey>{{.config = {0xfe, 0x0d}, .private_key = {1, 2}}};
  };
  // The same certificate and connection were accepted just above, so the refusal can only come
  // from the added key callback.
  auto keyed = TlsConn::Server(server_end, server);
  ASSERT_FALSE(keyed.has_value());
  EXPECT_TRUE(keyed.error().Is(ErrECHServerUnsupported)) << keyed.error().Text();

  EXPECT_FALSE(TlsConn::Client(nullptr, Config{}).has_value());
  EXPECT_FALSE(TlsConn::Server(nullptr, Config{}).has_value());
}

// Our server against openssl s_client: SNI, ALPN and a demanded, verified client certificate.
TEST(TlsConn, ServerAgainstOpenSslClient) {
  Chain chain = MakeChain();
  ChainFiles files(chain);
  TestCert client = MakeCert({.common_name = "client", .issuer = &chain.root});
  std::string client_cert = files.dir.Write("client.pem", client.cert_pem);
  std::string client_key = files.dir.Write("client.key", client.key_pem);
  std::string ca_file = files.dir.Write("ca.pem", chain.root.cert_pem);

  Config config;
  // Returns leaf and intermediate in that order, so that the client, which is given only the root,
  // can build the path.
  config.get_certificate = [&](const ClientHelloInfo& hello) -> Result<Certificate> {
    EXPECT_EQ(hello.server_name, "localhost");
    auto pem = chain.leaf.cert_pem + chain.intermediate.cert_pem;
    return Certificate::FromPEM(pem, chain.leaf.key_pem);
  };
  // Reversed against the client's list, so the h2 found later shows that our server goes by its
  // own preference.
  config.next_protos = {"h2", "http/1.1"};
  config.client_auth = ClientAuthType::RequireAndVerifyClientCert;
  config.client_cas = PoolOf(chain.root);

  RunCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose. The listener has to exist before the peer starts, because the
    // peer gets the port as an argument and connects at once.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    uint16_t port = acceptor.local_endpoint().port();
    Peer peer({"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", port), "-servername",
               "localhost", "-alpn", "http/1.1,h2", "-cert", client_cert, "-key", client_key, "-CAfile",
               ca_file, "-verify_return_error", "-quiet"});
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto conn = TlsConn::Server(common::net::TcpConn::New(std::move(socket)), config);
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto background = Context::Background();
    auto h = co_await (*conn)->Handshake(std::move(background));
    // The client's own output is added to the message, since the reason for a failed handshake is
    // often known only to the other side.
    EXPECT_TRUE(h.has_value()) << h.error().Text() << peer.Output();
    if (!h) co_return;
    auto state = (*conn)->State();
    EXPECT_EQ(state.server_name, "localhost");
    EXPECT_EQ(state.negotiated_protocol, "h2");
    EXPECT_FALSE(state.peer_certificates.empty());
    if (!state.peer_certificates.empty()) {
      EXPECT_EQ(state.peer_certificates[0], client.der);
    }

    peer.WriteStdin("from s_client\n");
    EXPECT_EQ((co_await ReadLine(**conn)).value_or(""), "from s_client\n");
    EXPECT_TRUE(co_await (*conn)->Write(Bytes("from server\n")));
    EXPECT_TRUE(peer.WaitFor("from server\n"));
  });
}

// A pair of our own streams over loopback TCP.
struct LocalPair {
  TlsConnPtr client;
  TlsConnPtr server;
};

// Over loopback TCP, or over the in-memory pipe when `in_memory`; handshaken unless `handshake` is false.
asio::awaitable<LocalPair> MakeLocalPair(const Chain& chain, bool in_memory = false, bool handshake = true) {
  ConnPtr client_tcp;
  ConnPtr server_tcp;
  if (in_memory) {
    std::tie(client_tcp, server_tcp) = common::net::Pipe();
  } else {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // The listener's backlog completes the connect before anyone accepts, which is why a single
    // coroutine can dial first and accept afterwards.
    client_tcp = co_await Dial(acceptor.local_endpoint().port());
    server_tcp = common::net::TcpConn::New(co_await acceptor.async_accept(asio::use_awaitable));
  }

  Config sc;
  sc.certificates = {
      *Certificate::FromPEM(chain.leaf.cert_pem + chain.intermediate.cert_pem, chain.leaf.key_pem)};
  Config cc;
  cc.server_name = "localhost";
  cc.root_cas = PoolOf(chain.root);
  LocalPair pair{*TlsConn::Client(client_tcp, cc), *TlsConn::Server(server_tcp, sc)};
  // On an unfinished pair the first read or write of each stream starts the handshake, and both
  // ends have to be driven at the same time.
  if (!handshake) co_return pair;
  using namespace asio::experimental::awaitable_operators;
  auto client = pair.client->Handshake(Context::Background());
  auto server = pair.server->Handshake(Context::Background());
  // The two handshakes have to run together: each waits for messages from the other, so awaiting
  // one before starting the other would hang.
  auto [a, b] = co_await (std::move(client) && std::move(server));
  EXPECT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_TRUE(b.has_value()) << b.error().Text();
  co_return pair;
}

TEST(TlsConn, HalfCloseByCloseNotify) {
  Chain chain = MakeChain();
  // The stream pointer is taken by value, so the coroutine's frame keeps the stream alive while it
  // is suspended.
  auto client_side = [](TlsConnPtr c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await c->Write(Bytes("last words\n")));
    EXPECT_TRUE(co_await c->CloseWrite());
    EXPECT_TRUE((co_await c->Write(Bytes("x"))).error().Is(ErrShutdown));
    // The other direction still works.
    EXPECT_EQ((co_await ReadLine(*c)).value_or(""), "reply\n");
  };
  auto server_side = [](TlsConnPtr s) -> asio::awaitable<void> {
    EXPECT_EQ((co_await ReadLine(*s)).value_or(""), "last words\n");
    uint8_t b[8];
    // The end of stream must come from the close_notify, as the connection beneath stays open: the
    // reply written next still reaches the client.
    auto eof = co_await s->Read(b);
    EXPECT_TRUE(!eof.has_value() && eof.error().Is(common::errors::ErrEOF));
    EXPECT_TRUE(co_await s->Write(Bytes("reply\n")));
  };
  for (bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "pipe" : "tcp");
    RunCo([&]() -> asio::awaitable<void> {
      auto p = co_await MakeLocalPair(chain, in_memory);
      using namespace asio::experimental::awaitable_operators;
      auto client = client_side(p.client);
      auto server = server_side(p.server);
      co_await (std::move(client) && std::move(server));
    });
  }
}

// A read returns every whole record already held, up to its buffer, and the close_notify behind them
// on the next read; a stream asked for one record per read decrypts no record ahead.
TEST(TlsConn, ReadJoinsHeldRecords) {
  Chain chain = MakeChain();
  for (bool one : {false, true}) {
    SCOPED_TRACE(one ? "one record per read" : "joined");
    RunCo([&]() -> asio::awaitable<void> {
      auto p = co_await MakeLocalPair(chain);
      // Set before the first read, so that no record is decrypted ahead of the request.
      if (one) p.client->SetOneRecordPerRead();
      for (const char* part : {"first ", "second ", "third"})
        EXPECT_TRUE(co_await p.server->Write(Bytes(part)));
      // The server has sent everything before the client reads at all, so the three records and
      // the close_notify are already on their way together.
      EXPECT_TRUE(co_await p.server->CloseWrite());
      // Far larger than the 18 bytes sent, so the buffer never limits how many records a read can
      // join.
      std::vector<uint8_t> buf(64 * 1024);
      std::string got;
      int reads = 0;
      for (;;) {
        auto n = co_await p.client->Read(buf);
        if (!n) {
          EXPECT_TRUE(n.error().Is(common::errors::ErrEOF)) << n.error().Text();
          break;
        }
        ++reads;
        got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
      EXPECT_EQ(got, "first second third");
      // Three writes made three records: one per read gives 3, joined gives 1. The read that
      // reports the end is not counted.
      EXPECT_EQ(reads, one ? 3 : 1);
    });
  }
}

// A relay reads and writes a fresh stream at once: both start the handshake, which runs once.
TEST(TlsConn, ConcurrentFirstReadAndWriteShareOneHandshake) {
  Chain chain = MakeChain();
  // A failed write closes the stream, so that the read beside it ends too.
  auto write = [](TlsConnPtr c) -> asio::awaitable<Result<size_t>> {
    auto w = co_await c->Write(Bytes("ping\n"));
    // An error Result is no exception, so the && operator would not cancel the read; without this
    // close a failed write would leave it waiting.
    if (!w) (void)c->Close();
    co_return w;
  };
  auto client_side = [&write](TlsConnPtr c) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Only creates the awaitable. Reading starts at the joint co_await, alongside the write.
    auto read = ReadLine(*c);
    auto written = write(c);
    auto [line, w] = co_await (std::move(read) && std::move(written));
    EXPECT_TRUE(line.has_value()) << line.error().Text();
    EXPECT_EQ(line.value_or(""), "pong\n");
    EXPECT_TRUE(w.has_value()) << w.error().Text();
  };
  auto server_side = [](TlsConnPtr s) -> asio::awaitable<void> {
    EXPECT_EQ((co_await ReadLine(*s)).value_or(""), "ping\n");
    EXPECT_TRUE(co_await s->Write(Bytes("pong\n")));
  };
  RunCo([&]() -> asio::awaitable<void> {
    auto p = co_await MakeLocalPair(chain, /*in_memory=*/false, /*handshake=*/false);
    using namespace asio::experimental::awaitable_operators;
    auto client = client_side(p.client);
    auto server = server_side(p.server);
    co_await (std::move(client) && std::move(server));
  });
}

TEST(TlsConn, TakeOverBufferedPlaintextAndRawBytes) {
  Chain chain = MakeChain();
  RunCo([&]() -> asio::awaitable<void> {
    auto p = co_await MakeLocalPair(chain);
    // One TLS record, then bytes outside TLS on the same socket, as a protocol that switches off TLS
    // mid-stream sends them.
    EXPECT_TRUE(co_await p.server->Write(Bytes("hello world")));
    // Goes to the connection beneath the TLS stream, and only after the record has been written,
    // so the raw bytes follow it on the wire.
    EXPECT_TRUE(co_await p.server->NetConn()->Write(Bytes("RAW-BYTES-AFTER-TLS")));

    // Takes "he" from the 11 decrypted bytes and leaves the 9 of "llo world" buffered in the
    // stream.
    uint8_t two[2];
    auto n = co_await p.client->Read(two);
    EXPECT_EQ(n.value_or(0), 2u);
    EXPECT_EQ(p.client->BufferedPlaintextSize(), 9u);
    auto plain = p.client->TakeBufferedPlaintext();
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "llo world");
    EXPECT_EQ(p.client->BufferedPlaintextSize(), 0u);

    auto raw = p.client->TakeRawInput();
    std::string rest(raw.begin(), raw.end());
    const std::string want = "RAW-BYTES-AFTER-TLS";
    // The stream may have picked up all, some or none of the 19 raw bytes along with the record.
    // If 5 were held, the other 14 are read from the socket.
    if (rest.size() < want.size()) {
      auto more = co_await ReadExactly(*p.client->NetConn(), want.size() - rest.size());
      rest += more.value_or("");
    }
    EXPECT_EQ(rest, want);
    EXPECT_EQ(p.client->RawInputSize(), 0u);
  });
}

// Both stores are handed over in one step, never while a read of the socket is pending (its bytes
// would come after them), and the stream reads no more afterwards.
TEST(TlsConn, TakeReadAheadOnlyBetweenReads) {
  Chain chain = MakeChain();
  RunCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await MakeLocalPair(chain);
    p.client->SetOneRecordPerRead();  // as a caller that takes the stream over does
    // Empty while the read is pending, so it serves both as the result and as the sign of
    // completion.
    std::optional<Result<size_t>> got;
    uint8_t buf[64];
    // The spawned read refers to got, buf and p in this frame, so the frame must not end until the
    // read has finished; the loop below waits for that.
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { got = co_await p.client->Read(buf); }, asio::detached);
    // Yields once so that the spawned read can run up to its wait on the socket; only then is a
    // takeover attempted during a read.
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(got.has_value());
    auto refused = p.client->TakeReadAhead();
    EXPECT_TRUE(!refused && refused.error().Is(lib::tls::ErrTakeoverDuringRead));

    EXPECT_TRUE(co_await p.server->Write(Bytes("one")));
    EXPECT_TRUE(co_await p.server->Write(Bytes("two")));
    EXPECT_TRUE(co_await p.server->NetConn()->Write(Bytes("RAW")));
    while (!got) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->value_or(0)), "one");
    // The second record and the raw bytes are in the stream's raw store or still in the socket.
    auto taken = p.client->TakeReadAhead();
    EXPECT_TRUE(taken.has_value());
    if (!taken) co_return;
    std::string all(taken->plaintext.begin(), taken->plaintext.end());
    std::string raw(taken->raw.begin(), taken->raw.end());
    // Five bytes of record header, three of text, one for the inner content type and sixteen for
    // the authentication tag make 25.
    const size_t record = 5 + 3 + 1 + 16;  // "two" sealed in TLS 1.3
    // The sealed record and the three raw bytes make 28; whatever the stream did not hold is
    // fetched from the socket.
    while (raw.size() < record + 3) {
      auto more = co_await ReadExactly(*p.client->NetConn(), record + 3 - raw.size());
      if (!more) break;
      raw += *more;
    }
    // With one record per read the second record was never decrypted, so it has to turn up sealed
    // among the raw bytes.
    EXPECT_EQ(all, "");
    EXPECT_EQ(raw.size(), record + 3);
    EXPECT_EQ(raw.substr(raw.size() - 3), "RAW");
    auto after = co_await p.client->Read(buf);
    EXPECT_TRUE(!after && after.error().Is(lib::tls::ErrReadTakenOver));
  });
}

TEST(TlsConn, HandshakeEndsWithContext) {
  RunCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A listener that accepts and never answers.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    ConnPtr tcp = co_await Dial(acceptor.local_endpoint().port());
    // Kept in a variable so that the accepted socket stays open. Closing it would end the
    // handshake with a connection error before the deadline.
    auto silent = co_await acceptor.async_accept(asio::use_awaitable);
    Config config;
    config.server_name = "localhost";
    auto conn = *TlsConn::Client(tcp, config);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    auto r = co_await conn->Handshake(ctx);
    EXPECT_TRUE(!r.has_value() && r.error().Is(common::errors::ErrDeadlineExceeded));
    cancel();
  });
}

}  // namespace
}  // namespace component::tls

namespace testkit {
namespace {

// A client over a socket against a server on the other end; the handshake runs on first use.
struct OverTls {
  static StreamPair Pair(common::net::ConnPtr a, common::net::ConnPtr b) {
    // Made once on the first call and shared by the later pairs, so that a key is not generated
    // for each contract test.
    static const component::tls::Certificate cert = [] {
      auto pair = component::tls::NewRandomTLSKeyPair("p256");
      return *component::tls::Certificate::FromPEM(pair->certificate, pair->private_key);
    }();
    component::tls::Config client;
    client.server_name = "localhost";
    // The certificate is made on the spot and belongs to no trusted root, so verification has to
    // be off for the handshake to succeed.
    client.insecure_skip_verify = true;
    component::tls::Config server;
    server.certificates = {cert};
    return {*component::tls::TlsConn::Client(std::move(a), client),
            *component::tls::TlsConn::Server(std::move(b), server)};
  }
};

// Runs the shared connection contract on TLS streams placed over a TCP pair.
INSTANTIATE_TYPED_TEST_SUITE_P(Tls, ConnContract, ::testing::Types<OverTcpPair<OverTls>>);

}  // namespace
}  // namespace testkit
