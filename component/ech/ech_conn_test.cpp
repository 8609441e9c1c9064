// ECH through the engine's TLS with the component's settings: keys and list written by
// scripts/ech_keys.py, loaded as a listener and a client load them, a handshake over loopback.
#include "component/ech/ech_conn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "component/ech/ech.h"
#include "component/ech/ech_testutil.h"
#include "component/tls/tls_conn.h"
#include "component/tls/tls_testutil.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"

namespace component::ech {
namespace {

namespace asio = boost::asio;
namespace tt = tls::testutil;

// The keys carry config id 5.
testutil::ScriptKey RunScript(const tt::TempDir& dir, const std::string& name) {
  // The leading space separates the option from the argument the helper appends it to. As the id
  // is fixed, a server cannot tell two such keys apart by it and has to try to decrypt.
  return testutil::RunScript(dir.Path(), name, " --config-id 5");
}

// What one run showed. `accepted` and `client_got` keep their defaults when the client's handshake
// fails, while `server_got` holds whatever the server's read gave, data or error text.
struct Outcome {
  common::Result<void> client = {};
  bool accepted = false;
  std::string server_got;
  std::string client_got;
};

// The client dials "secret.example" offering `list`; the server answers with `server`.
Outcome Connect(const std::string& list, const tls::Config& server, bool engine_server) {
  return tt::RunCo([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    auto opts = ECHOptions{.Enable = true, .Config = list}.Parse();
    EXPECT_TRUE(opts) << opts.error().Text();
    tls::Config settings;
    settings.server_name = "secret.example";
    settings.root_cas = server.client_cas;  // the test chain's root
    settings.next_protos = {"h2"};
    const common::Context background = common::Context::Background();
    // Copies the list from the parsed options into the settings; ClientConn refuses settings
    // without one.
    auto handled = co_await ClientHandle(*opts, background, settings);
    EXPECT_TRUE(handled);
    common::Result<common::net::ConnPtr> srv = engine_server ? ServerConn(b, server) : [&] {
      auto t = tls::TlsConn::Server(b, server);
      return t ? common::Result<common::net::ConnPtr>(*t) : common::Fail(t.error());
    }();
    EXPECT_TRUE(srv) << srv.error().Text();
    auto serve = [](common::net::ConnPtr c) -> asio::awaitable<std::string> {
      auto got = co_await testkit::ReadText(c, 64);
      if (!got) co_return got.error().Text();
      auto w = co_await testkit::WriteText(c, "pong");
      (void)w;
      co_return *got;
    };
    // Shared with the completion handler, which fills it when the server is done. The polling loop
    // below waits for that before the server's connection is closed.
    auto served = std::make_shared<std::optional<std::string>>();
    // The server has to run alongside: ServerConn handshakes inside its first read, so the
    // client's Handshake would otherwise wait for a peer that never answers.
    asio::co_spawn(ex, serve(*srv),
                   [served](std::exception_ptr, std::string got) { *served = std::move(got); });
    auto cli = ClientConn(a, settings);
    EXPECT_TRUE(cli) << cli.error().Text();
    out.client = co_await (*cli)->Handshake(background);
    if (out.client) {
      out.accepted = (*cli)->Info().ech_accepted;
      auto w = co_await testkit::WriteText(*cli, "ping");
      (void)w;
      auto got = co_await testkit::ReadText(*cli, 64);
      if (got) out.client_got = *got;
    }
    (void)(*cli)->Close();
    while (!*served) co_await testkit::Sleep(std::chrono::milliseconds(1));
    out.server_got = **served;
    (void)(*srv)->Close();
    co_return out;
  });
}

class ECHConn : public ::testing::Test {
 protected:
  tls::Config Server(const std::string& keys_pem) {
    tls::Config s;
    auto cert =
        tls::Certificate::FromPEM(chain.leaf.cert_pem + chain.intermediate.cert_pem, chain.leaf.key_pem);
    EXPECT_TRUE(cert) << cert.error().Text();
    s.certificates = {*cert};
    s.next_protos = {"h2"};
    // Empty text leaves the settings without a key callback. That suits only the ordinary server,
    // since ServerConn fails without one.
    if (!keys_pem.empty()) {
      auto r = LoadECHKey(keys_pem, s);
      EXPECT_TRUE(r) << r.error().Text();
    }
    auto pool = std::make_shared<tls::CertPool>();
    pool->AppendCertsFromPEM(chain.root.cert_pem);
    s.client_cas = pool;  // carried to the client by Connect
    return s;
  }
  // The leaf carries both the inner name and the list's public name, so a certificate check
  // against either finds a match.
  tt::Chain chain = tt::MakeChain({.common_name = "leaf", .dns_names = {"secret.example", "public.example"}});
  tt::TempDir dir;
};

// Covers the full path: keys go in as PEM through LoadECHKey, the list as base64 through
// ECHOptions, and data crosses both ways after ECH was accepted.
TEST_F(ECHConn, ScriptKeysServeTheInnerName) {
  const auto key = RunScript(dir, "ech");
  ASSERT_NE(key.pem.find("-----BEGIN ECH KEYS-----"), std::string::npos);
  auto out = Connect(key.list, Server(key.pem), true);
  ASSERT_TRUE(out.client) << out.client.error().Text();
  EXPECT_TRUE(out.accepted);
  EXPECT_EQ(out.server_got, "ping");
  EXPECT_EQ(out.client_got, "pong");
}

TEST_F(ECHConn, RejectedByAnotherKeyOrAServerWithoutECH) {
  const auto offered = RunScript(dir, "offered");
  const auto other = RunScript(dir, "other");
  // With another key the config id matches but decryption fails; the ordinary server holds no ECH
  // keys at all. The client must report both cases with the same error.
  for (bool engine : {true, false}) {
    SCOPED_TRACE(engine ? "engine server with another key" : "ordinary TLS server");
    auto out = Connect(offered.list, Server(engine ? other.pem : ""), engine);
    ASSERT_FALSE(out.client);
    EXPECT_TRUE(out.client.error().Is(lib::tls::ErrEchRejected)) << out.client.error().Text();
    EXPECT_TRUE(out.client_got.empty());
  }
}

}  // namespace
}  // namespace component::ech
