/*
 * Runs a REALITY server, its client and a local nginx acting as the disguise site in one process,
 * and checks which of the two a connection ends up at. The fixture starts nginx once for the suite
 * and a fresh listener with a new key pair for each test. Fetch drives a client through the
 * handshake and then a proxy request, so the returned page shows that the proxy was reached. For
 * rejected clients the evidence is nginx's access log, searched by User-Agent. The limiter test at
 * the end needs no network and passes in its own time points.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/net/conn_wrappers.h"
#include "component/reality/client.h"
#include "component/tls/tls_testutil.h"
#include "inner/tcp.h"
#include "lib/crypto/ecdh.h"
#include "lib/tls/key_share.h"
#include "listener/http/server.h"
#include "listener/reality/builder.h"
#include "listener/reality/limit.h"
#include "listener/serve/server_testutil.h"
#include "ntp/offset.h"

namespace listener::reality {
namespace {

namespace tt = component::tls::testutil;
using common::net::ConnPtr;
using common::net::Task;
using listener::testutil::RunTask;

std::string Base64RawUrl(std::span<const uint8_t> b) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends.
  // For a 32-byte key that is 44 + 1; the resize drops the NUL and the loop one '=', leaving 43
  // characters.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Swaps the two characters in which the URL alphabet differs from the standard one, since Build
  // decodes the raw URL form.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, not a failure, so LoggedRequests can poll
  // for a log that is not there yet.
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Moves the NTP clock for the ClientHello being sealed, and back before it is sent.
class ClockResetConn final : public common::net::ForwardingConn {
 public:
  explicit ClockResetConn(ConnPtr c) : ForwardingStream(std::move(c)) {}
  Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // The offset is shared by the whole process, server included. The hello is already sealed with
    // the shifted time when it is written, so resetting here leaves only the client's timestamp
    // wrong and lets the server check it against the real time.
    ntp::SetOffset(std::chrono::nanoseconds(0));
    auto n = co_await conn_->Write(buf);
    co_return n;
  }
  Task<common::Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
};

class Reality : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The relay to Dest goes through the dispatcher.
    inner::SetTunnel(&testutil::DirectTunnel());
    chain_ =
        new tt::Chain(tt::MakeChain({.common_name = "dest.test", .dns_names = {"dest.test", "other.test"}}));
    nginx_ = new component::http::testutil::Nginx();
    nginx_->Write("www/hello", "hello from nginx\n");
    // The leaf has to come first, followed by its issuer: nginx presents the first certificate in
    // the file as its own and sends the rest as the chain.
    nginx_->Write("dest.crt", chain_->leaf.cert_pem + chain_->intermediate.cert_pem);
    nginx_->Write("dest.key", chain_->leaf.key_pem);
    nginx_->Write("root.crt", chain_->root.cert_pem);
    // The fallback is checked by what nginx saw: one line per request.
    nginx_started = nginx_->Start(
        "log_format probe '$http_user_agent|$cookie_padding|$server_protocol';\n"
        "server { listen 127.0.0.1:PORT; root DIR/www; }\n"
        "server { listen 127.0.0.1:TLSPORT ssl http2; server_name dest.test other.test; root DIR/www;\n"
        "  ssl_certificate DIR/dest.crt; ssl_certificate_key DIR/dest.key;\n"
        "  access_log DIR/access.log probe; }\n");
    // The ordinary certificate check trusts the system roots; here they are nginx's root.
    ::setenv("SSL_CERT_FILE", nginx_->dir.File("root.crt").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    inner::SetTunnel(nullptr);
  }

  void SetUp() override {
    // SetUpTestSuite only records whether nginx started; checking it here makes each test fail at
    // once instead of timing out against a dead port.
    ASSERT_TRUE(nginx_started);
    auto priv = lib::crypto::X25519GeneratePrivateKey();
    ASSERT_TRUE(priv);
    auto pub = lib::crypto::X25519PublicKey(*priv);
    ASSERT_TRUE(pub);
    public_key_ = *pub;
    config::AuthServer cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = auth::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}}));
    cfg.RealityConfig.Dest = "127.0.0.1:" + std::to_string(nginx_->tls_port);
    cfg.RealityConfig.PrivateKey = Base64RawUrl(*priv);
    cfg.RealityConfig.ShortID = {"0123abcd", ""};
    cfg.RealityConfig.ServerNames = {"dest.test"};
    // Sixty seconds in microseconds, far below the one-hour shift that skew_clock applies.
    cfg.RealityConfig.MaxTimeDifference = 60'000'000;
    // Relayed connections run through the limiters, at rates no test gets near.
    cfg.RealityConfig.LimitFallbackUpload = {.AfterBytes = 100, .BytesPerSec = 1 << 20};
    cfg.RealityConfig.LimitFallbackDownload = {.AfterBytes = 0, .BytesPerSec = 1 << 20};
    auto l = RunTask(http::NewWithConfig(cfg, testutil::DirectTunnel()));
    ASSERT_TRUE(l) << l.error().Text();
    proxy = std::move(*l);
    port = static_cast<uint16_t>(std::stoi(proxy->Address().substr(proxy->Address().rfind(':') + 1)));
  }

  component::tls::RealityConfigPtr Settings(std::string_view short_id_hex = "0123abcd") const {
    auto r = std::make_shared<component::tls::RealityConfig>();
    r->PublicKey = public_key_;
    // Two digits make one byte, so "0123abcd" fills bytes 0 to 3. Writing the bound as i + 1 <
    // size avoids an unsigned underflow for an empty id and ignores a trailing single digit.
    for (size_t i = 0; i + 1 < short_id_hex.size(); i += 2)
      r->ShortID[i / 2] =
          static_cast<uint8_t>(std::stoi(std::string(short_id_hex.substr(i, 2)), nullptr, 16));
    return r;
  }

  struct Dial {
    std::string server_name = "dest.test";
    component::tls::RealityConfigPtr reality;
    std::string user_agent = "Chrome";
    bool skew_clock = false;
    std::vector<uint16_t> signature_schemes = {};  // empty: the engine's
    std::vector<uint16_t> key_share_groups = {};   // empty: the engine's
  };
  // The handshake, then an HTTP proxy request for nginx's page through the server; the page or the error.
  common::Result<std::string> Fetch(const Dial& d) {
    // The lambda captures nothing and takes its inputs by value, so they live in the coroutine
    // frame and stay valid across each suspension.
    return RunTask([](Dial d, uint16_t port, uint16_t web) -> Task<common::Result<std::string>> {
      ConnPtr conn = co_await tt::Dial(port);
      lib::tls::ClientConfig cfg;
      cfg.server_name = d.server_name;
      cfg.alpn = {"h2", "http/1.1"};
      cfg.signature_schemes = d.signature_schemes;
      if (!d.key_share_groups.empty()) {
        cfg.key_share_groups = d.key_share_groups;
        // TLS 1.3 allows a key share only for a group that is also listed as supported, so the
        // requested groups are added there too, ahead of the existing ones.
        cfg.groups.insert(cfg.groups.begin(), d.key_share_groups.begin(), d.key_share_groups.end());
      }
      if (d.skew_clock) {
        // The two halves work as a pair: edit_hello moves the clock an hour ahead while the hello
        // is being built, and the wrapper moves it back on the first write. The wrapper must be in
        // place before the handshake starts.
        conn = std::make_shared<ClockResetConn>(conn);
        cfg.edit_hello = [](lib::tls::ClientHelloState&) -> common::Result<void> {
          ntp::SetOffset(std::chrono::hours(1));
          return {};
        };
      }
      auto ctx = common::Context::WithTimeout(common::Context::Background(), std::chrono::seconds(20));
      auto tls = co_await component::reality::GetRealityConn(ctx.first, conn, std::move(cfg), d.user_agent,
                                                             d.reality);
      // Ends the 20-second context once the handshake is over; the request and the reads below do
      // not use it.
      ctx.second();
      if (!tls) co_return common::Fail(tls.error());
      const std::string req = "GET http://127.0.0.1:" + std::to_string(web) +
                              "/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web) +
                              "\r\nProxy-Authorization: Basic dXNlcjpwYXNz"
                              "\r\nConnection: close\r\n\r\n";
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(req.data()), req.size());
      auto w = co_await (*tls)->Write(bytes);
      if (!w) co_return common::Fail(w.error());
      std::string got;
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await (*tls)->Read(buf);
        // An error and a normal end both just stop the loop, and whatever arrived is returned as
        // success. Callers therefore have to look at the text, not only at the result.
        // "Connection: close" in the request is what brings the end about.
        if (!n || *n == 0) break;
        got.append(buf.begin(), buf.begin() + *n);
      }
      (void)(*tls)->Close();
      co_return got;
    }(d, port, nginx_->port));
  }

  // The access-log lines of requests sent with this User-Agent, once one has arrived.
  static std::vector<std::string> LoggedRequests(const std::string& user_agent) {
    std::vector<std::string> lines;
    // Polls because nginx may write the line after the client has already failed. At 50 ms a round
    // this gives up after about 10 seconds and returns an empty list.
    for (int i = 0; i < 200 && lines.empty(); ++i) {
      std::istringstream log(ReadFile(nginx_->dir.File("access.log")));
      for (std::string line; std::getline(log, line);) {
        // The "|" ends the User-Agent field of the log format, so an agent that merely begins with
        // the same text does not match.
        if (line.starts_with(user_agent + "|")) lines.push_back(line);
      }
      if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

  static inline tt::Chain* chain_ = nullptr;
  static inline component::http::testutil::Nginx* nginx_ = nullptr;
  static inline bool nginx_started = false;
  testutil::LoopbackLan lan;
  std::array<uint8_t, 32> public_key_{};
  std::unique_ptr<http::Listener> proxy;
  uint16_t port = 0;
};

TEST_F(Reality, AuthenticatedClientReachesTheProxy) {
  for (std::string_view id : {"0123abcd", ""}) {
    auto got = Fetch({.reality = Settings(id)});
    ASSERT_TRUE(got) << id << ": " << got.error().Text();
    // The page comes from nginx's plain HTTP port, which only the proxy behind the handshake was
    // asked to contact, so finding it proves the whole path.
    EXPECT_NE(got->find("hello from nginx"), std::string::npos) << *got;
  }
  // A browser's list without Ed25519: the hello keeps it so, the temporary certificate still serves.
  using namespace lib::tls::sig;
  auto got = Fetch({.reality = Settings(),
                    .signature_schemes = {kEcdsaSecp256r1Sha256, kRsaPssRsaeSha256, kRsaPkcs1Sha256}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NE(got->find("hello from nginx"), std::string::npos) << *got;
}

TEST_F(Reality, HybridKeyShare) {
  constexpr uint16_t kHybrid = component::reality::token::kGroupX25519MLKEM768;
  if (!lib::tls::FindGroup(kHybrid)) GTEST_SKIP() << "the engine has no X25519MLKEM768";
  // Works on a copy, so the flag is set on a separate object and the settings from the helper stay
  // as they were.
  auto hybrid = std::make_shared<component::tls::RealityConfig>(*Settings());
  hybrid->SupportX25519MLKEM768 = true;
  // Only the hybrid share: its X25519 half keys the token. Then beside the classical share.
  for (const auto& groups : {std::vector<uint16_t>{kHybrid}, std::vector<uint16_t>{kHybrid, 29}}) {
    // In the second round the hello carries both shares, and Authenticate then prefers the one for
    // group 29, X25519, over the half inside the hybrid share. The client must have derived its
    // token key to match.
    auto got = Fetch({.reality = hybrid, .key_share_groups = groups});
    ASSERT_TRUE(got) << groups.size() << ": " << got.error().Text();
    EXPECT_NE(got->find("hello from nginx"), std::string::npos) << *got;
  }
}

TEST_F(Reality, UnknownClientsAreRelayedToDest) {
  auto wrong_key = std::make_shared<component::tls::RealityConfig>(*Settings());
  // One flipped bit gives the client a different shared secret from the server's, so the token
  // does not open.
  wrong_key->PublicKey[0] ^= 1;
  struct Case {
    std::string what;
    Dial dial;
  } cases[] = {
      {"short id", {.reality = Settings("0123abce"), .user_agent = "ua-short-id"}},
      {"key", {.reality = wrong_key, .user_agent = "ua-key"}},
      {"clock", {.reality = Settings(), .user_agent = "ua-clock", .skew_clock = true}},
      {"name", {.server_name = "other.test", .reality = Settings(), .user_agent = "ua-name"}},
  };
  // Each case spoils a single condition and leaves the others valid: an id ending in ce instead of
  // cd, the altered key, the shifted clock, or a name that nginx's certificate covers but
  // ServerNames lacks. The separate User-Agents keep their lines apart in the shared log.
  for (const auto& c : cases) {
    auto got = Fetch(c.dial);
    ASSERT_FALSE(got) << c.what;
    // The relayed handshake succeeds with nginx's genuine certificate, which chains to the root in
    // SSL_CERT_FILE, so the client reports the absent proof and not a certificate error.
    EXPECT_EQ(got.error().Text(), "REALITY authentication failed") << c.what;
    // nginx answered one browser-like request with the padding cookie.
    auto lines = LoggedRequests(c.dial.user_agent);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    // Matches the log format field by field: the agent, a padding cookie of 30 to 61 zeros, and
    // HTTP/2 as the protocol.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.dial.user_agent + R"(\|0{30,61}\|HTTP/2\.0)")))
        << c.what << ": " << lines[0];
  }
}

TEST_F(Reality, ProbeSeesTheRealSite) {
  int status = 0;
  std::string out = testutil::Run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                      " -servername dest.test </dev/null 2>/dev/null | openssl x509 -noout "
                                      "-fingerprint -sha256",
                                  &status);
  std::string want =
      testutil::Run("openssl x509 -noout -fingerprint -sha256 -in " + nginx_->dir.File("dest.crt"));
  // Without this, two failed commands would both print nothing and the comparison below would
  // pass.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(out, want);
  // Bytes that are no ClientHello at all reach the real site too.
  std::string plain =
      testutil::Run("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/hello");
  // The request starts with 'G', not with record type 22, so ReadHello gives up on it and the
  // bytes are relayed. The expected text is nginx's own answer to plain HTTP on a TLS port.
  EXPECT_NE(plain.find("The plain HTTP request was sent to HTTPS port"), std::string::npos) << plain;
}

TEST_F(Reality, ServerWithoutProofAndWrongCertificateFailsVerification) {
  // Straight to nginx, for a name its certificate does not carry: no fallback, the check's error.
  auto got = RunTask([](component::tls::RealityConfigPtr r, uint16_t tls_port) -> Task<common::Result<void>> {
    // Dials nginx itself, so the REALITY listener from SetUp plays no part in this handshake.
    ConnPtr conn = co_await tt::Dial(tls_port);
    lib::tls::ClientConfig cfg;
    cfg.server_name = "unknown.test";
    const common::Context background = common::Context::Background();
    auto tls = co_await component::reality::GetRealityConn(background, conn, std::move(cfg), "ua-unknown", r);
    if (!tls) co_return common::Fail(tls.error());
    co_return common::Result<void>{};
  }(Settings(), nginx_->tls_port));
  ASSERT_FALSE(got);
  // Looks for the certificate error to tell this outcome from "REALITY authentication failed",
  // which is what a valid certificate without proof produces.
  EXPECT_NE(got.error().Text().find("x509"), std::string::npos) << got.error().Text();
}

}  // namespace
}  // namespace listener::reality

namespace listener::reality {
namespace {

TEST(FallbackLimiter, FreeBytesThenTokenBucket) {
  using std::chrono::milliseconds;
  // An hour past the clock's epoch, which is where the limiter's last time starts. The first call
  // must fill the bucket outright and not measure from there.
  const auto t0 = FallbackLimiter::Clock::time_point{} + std::chrono::hours(1);
  FallbackLimiter::Clock::duration wait{};

  FallbackLimiter off({.AfterBytes = 0, .BytesPerSec = 0, .BurstBytesPerSec = 0});
  EXPECT_FALSE(off.Active());
  EXPECT_EQ(off.Allow(1 << 20, t0, &wait), size_t{1} << 20);

  FallbackLimiter l({.AfterBytes = 10, .BytesPerSec = 100, .BurstBytesPerSec = 0});
  EXPECT_EQ(l.Allow(50, t0, &wait), 10u);  // the free part first
  l.Used(10);
  EXPECT_EQ(l.Allow(500, t0, &wait), 100u);  // a burst of at least one second's rate
  l.Used(100);
  // The bucket is at exactly 0 and one token takes 1 / 100 s, so the wait comes to about 10 ms.
  EXPECT_EQ(l.Allow(1, t0, &wait), 0u);
  EXPECT_GT(wait, milliseconds(5));
  EXPECT_LE(wait, milliseconds(10));
  // Half a second at 100 bytes per second refills 50 tokens.
  EXPECT_EQ(l.Allow(500, t0 + milliseconds(500), &wait), 50u);
  l.Used(20);  // fewer than allowed: the rest stays
  // The time has not moved, so nothing is refilled and 50 - 20 = 30 remain.
  EXPECT_EQ(l.Allow(500, t0 + milliseconds(500), &wait), 30u);
  // The 59.5 seconds since the last call would add 5950 tokens to the 30 left, but the bucket
  // holds only 100.
  EXPECT_EQ(l.Allow(500, t0 + std::chrono::seconds(60), &wait), 100u);  // refill caps at the burst

  FallbackLimiter burst({.AfterBytes = 0, .BytesPerSec = 10, .BurstBytesPerSec = 1000});
  // The bucket starts full at the larger of the two rates, so 1000 bytes pass at once although the
  // refill is only 10 per second.
  EXPECT_EQ(burst.Allow(5000, t0, &wait), 1000u);
}

}  // namespace
}  // namespace listener::reality
