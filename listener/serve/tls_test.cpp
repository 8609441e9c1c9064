#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "component/ech/ech.h"
#include "component/ech/ech_conn.h"
#include "component/ech/ech_testutil.h"
#include "component/tls/tls_testutil.h"
#include "lib/tls/tls_testutil.h"
#include "listener/http/server.h"
#include "listener/reality/builder.h"
#include "listener/serve/listen.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/loopback.h"
#include "test/kit/ports.h"

namespace listener::serve {
namespace {

namespace tt = component::tls::testutil;
using testutil::Curl;
using testutil::RunTask;

class ServerTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx = testutil::SharedNginx();
    ASSERT_TRUE(nginx);
    testutil::DirectTunnel();
    dir.Write("good.crt", client_good.cert_pem);
    dir.Write("good.key", client_good.key_pem);
    dir.Write("stranger.crt", client_stranger.cert_pem);
    dir.Write("stranger.key", client_stranger.key_pem);
  }
  config::AuthServer Cfg() const {
    config::AuthServer cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = auth::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}}));
    cfg.Certificate = chain.leaf.cert_pem;
    cfg.PrivateKey = chain.leaf.key_pem;
    return cfg;
  }
  std::unique_ptr<http::Listener> Start(const config::AuthServer& cfg) {
    auto l = RunTask(http::NewWithConfig(cfg, testutil::DirectTunnel()));
    EXPECT_TRUE(l) << l.error().Text();
    return l ? std::move(*l) : nullptr;
  }
  static std::string Port(const http::Listener& l) { return l.Address().substr(l.Address().rfind(':') + 1); }

  testutil::LoopbackLan lan;
  std::shared_ptr<component::http::testutil::Nginx> nginx;
  tt::Chain chain = tt::MakeChain();
  tt::TestCert client_good = tt::MakeCert({.common_name = "client", .issuer = &chain.root});
  tt::TestCert client_stranger = tt::MakeCert({.common_name = "stranger"});
  tt::TempDir dir;
};

TEST_F(ServerTLS, HttpsProxyWithCurl) {
  auto l = Start(Cfg());
  ASSERT_TRUE(l);
  const std::string proxy = "--proxy https://user:pass@127.0.0.1:" + Port(*l) + " --proxy-insecure ";
  EXPECT_EQ(Curl(proxy + nginx->Url("/hello")), "hello from nginx\n");
  EXPECT_EQ(Curl("-p " + proxy + nginx->Url("/hello")), "hello from nginx\n");
  // Plain HTTP to a TLS port is refused.
  EXPECT_EQ(Curl("--max-time 2 -x http://user:pass@127.0.0.1:" + Port(*l) + " " + nginx->Url("/hello"))
                .find("hello"),
            std::string::npos);
}

// A client that stays silent, or speaks plain HTTP, on a TLS port is closed once its handshake runs out
// of time; the server's first read returns the deadline's error.
TEST_F(ServerTLS, HandshakeDeadlineClosesSilentAndPlainClients) {
  config::AuthServer plain;
  plain.Listen = "127.0.0.1:0";
  auto raw = RunTask(OpenListener(plain));
  ASSERT_TRUE(raw) << raw.error().Text();
  auto ln = WrapTLS(Cfg(), *raw, std::chrono::milliseconds(100));
  ASSERT_TRUE(ln) << ln.error().Text();
  const uint16_t port = (*ln)->ListenAddr().ToAddrPort()->Port();
  const std::string plain_http = "GET " + nginx->Url("/hello") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const std::string& sent : {std::string(), plain_http}) {
    int fd = testkit::DialLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    auto first_read = [&]() -> common::net::Task<common::Result<size_t>> {
      auto c = co_await (*ln)->Accept();
      if (!c) co_return common::Fail(c.error());
      std::array<uint8_t, 64> buf;
      auto r = co_await (*c)->Read(buf);
      (void)(*c)->Close();
      co_return r;
    };
    auto got = RunTask(first_read(), std::chrono::seconds(10));
    ASSERT_FALSE(got) << sent;
    EXPECT_TRUE(got.error().Is(common::errors::ErrDeadlineExceeded)) << got.error().Text();
    // The client sees the connection end.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    ssize_t n = ::read(fd, &b, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN)) << n;
    ::close(fd);
  }
  (void)(*ln)->Close();
}

// A listener with an ECH key serves through the engine's TLS: the client's inner hello for the
// certificate's name is served, and its proxy request reaches nginx.
TEST_F(ServerTLS, EchKeyServesTheInnerHello) {
  const auto key = component::ech::testutil::RunScript(dir.Path(), "ech");
  auto cfg = Cfg();
  cfg.Certificate = chain.leaf.cert_pem + chain.intermediate.cert_pem;
  cfg.EchKey = key.pem;
  auto l = Start(cfg);
  ASSERT_TRUE(l);
  const uint16_t port = static_cast<uint16_t>(std::stoi(Port(*l)));
  const std::string url = nginx->Url("/hello");
  const std::string host = url.substr(7, url.find('/', 7) - 7);
  const std::string request = "GET " + url + " HTTP/1.1\r\nHost: " + host +
                              "\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\nConnection: close\r\n\r\n";
  auto got = RunTask(component::ech::testutil::ExchangeOverEch(port, key.list, chain.root.cert_pem, request),
                     std::chrono::seconds(20));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NE(got->find("hello from nginx"), std::string::npos) << *got;
  // A silent client is closed when the bounded handshake runs out of time.
  config::AuthServer plain;
  plain.Listen = "127.0.0.1:0";
  auto raw = RunTask(OpenListener(plain));
  ASSERT_TRUE(raw) << raw.error().Text();
  auto ln = WrapTLS(cfg, *raw, std::chrono::milliseconds(100));
  ASSERT_TRUE(ln) << ln.error().Text();
  int fd = testkit::DialLoopback((*ln)->ListenAddr().ToAddrPort()->Port());
  ASSERT_GE(fd, 0);
  auto first_read = [](common::net::ListenerPtr ln) -> common::net::Task<common::Result<size_t>> {
    auto c = co_await ln->Accept();
    if (!c) co_return common::Fail(c.error());
    std::array<uint8_t, 64> buf;
    auto r = co_await (*c)->Read(buf);
    (void)(*c)->Close();
    co_return r;
  };
  auto silent = RunTask(first_read(*ln), std::chrono::seconds(10));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(common::errors::ErrDeadlineExceeded)) << silent.error().Text();
  ::close(fd);
  (void)(*ln)->Close();
}

TEST_F(ServerTLS, ClientCertificateModes) {
  const std::string good =
      "--proxy-cert " + dir.File("good.crt") + " --proxy-key " + dir.File("good.key") + " ";
  const std::string stranger =
      "--proxy-cert " + dir.File("stranger.crt") + " --proxy-key " + dir.File("stranger.key") + " ";
  struct Case {
    std::string type;
    bool with_ca;
    bool none_ok, good_ok, stranger_ok;
  } cases[] = {
      {"request", false, true, true, true},
      {"require-any", false, false, true, true},
      {"verify-if-given", true, true, true, false},
      {"require-and-verify", true, false, true, false},
      {"", true, false, true, false},        // a CA alone means require-and-verify
      {"Request", false, true, true, true},  // unknown text: no client certificate asked
  };
  for (const auto& c : cases) {
    auto cfg = Cfg();
    cfg.ClientAuthType = c.type;
    if (c.with_ca) cfg.ClientAuthCert = chain.root.cert_pem;
    auto l = Start(cfg);
    ASSERT_TRUE(l) << c.type;
    const std::string proxy = "--proxy https://user:pass@127.0.0.1:" + Port(*l) + " --proxy-insecure ";
    auto ok = [&](const std::string& extra) {
      return Curl(extra + proxy + nginx->Url("/hello")) == "hello from nginx\n";
    };
    EXPECT_EQ(ok(""), c.none_ok) << c.type;
    EXPECT_EQ(ok(good), c.good_ok) << c.type;
    EXPECT_EQ(ok(stranger), c.stranger_ok) << c.type;
  }
}

TEST_F(ServerTLS, HalfAKeyPairServesPlain) {
  for (int half = 0; half < 2; ++half) {
    auto cfg = Cfg();
    (half ? cfg.Certificate : cfg.PrivateKey).clear();
    auto l = Start(cfg);
    ASSERT_TRUE(l);
    EXPECT_EQ(Curl("-x http://user:pass@127.0.0.1:" + Port(*l) + " " + nginx->Url("/hello")),
              "hello from nginx\n");
  }
}

TEST_F(ServerTLS, ConstructionErrorsCloseTheSocket) {
  const std::string good_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 32 zero bytes
  struct Case {
    std::function<void(config::AuthServer&)> set;
    std::string err;
  } cases[] = {
      {[&](auto& c) { c.RealityConfig.PrivateKey = good_key; }, "certificate is unavailable in reality"},
      {[&](auto& c) {
         c.Certificate.clear();
         c.ClientAuthType = "request";
         c.RealityConfig.PrivateKey = good_key;
       },
       "client-auth is unavailable in reality"},
      {[&](auto& c) {
         c.Certificate.clear();
         c.ClientAuthCert = chain.root.cert_pem;
         c.RealityConfig.PrivateKey = good_key;
       },
       "client-auth is unavailable in reality"},
      {[&](auto& c) {
         c.Certificate.clear();
         c.RealityConfig.PrivateKey = good_key;
         c.RealityConfig.ShortID = {"0123456789abcdef01"};
       },
       "invalid short_id[0]: 0123456789abcdef01"},
      {[&](auto& c) { c.ClientAuthType = "verify-if-given"; }, ""},  // no CA to load: the loader's error
      {[&](auto& c) { c.PrivateKey = "not a key"; }, ""},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg();
    uint16_t port = testkit::FreeLoopbackPort();
    cfg.Listen = "127.0.0.1:" + std::to_string(port);
    c.set(cfg);
    auto l = RunTask(http::NewWithConfig(cfg, testutil::DirectTunnel()));
    ASSERT_FALSE(l) << c.err;
    if (!c.err.empty()) {
      EXPECT_EQ(l.error().Text(), c.err);
    }
    // The port is free again.
    auto plain = Cfg();
    plain.Listen = cfg.Listen;
    auto again = RunTask(http::NewWithConfig(plain, testutil::DirectTunnel()));
    EXPECT_TRUE(again) << c.err << ": " << (again ? "" : again.error().Text());
  }
}

TEST(RealityBuild, KeysAndShortIds) {
  const std::string k32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    std::string key;
    std::vector<std::string> ids;
    std::string err_prefix;  // empty: accepted
  } cases[] = {
      {k32, {"", "0123456789abcdef"}, ""},
      {k32 + "=", {}, "decode private key: "},
      {"+/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {}, "decode private key: "},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {}, "invalid private key"},    // 31 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {}, "invalid private key"},  // 33 bytes
      {k32, {"0123456789abcdef0"}, "decode short_id[0] '0123456789abcdef0': "},
      {k32, {"", "0123456789abcdef01"}, "invalid short_id[1]: 0123456789abcdef01"},
      {k32, {"zz"}, "decode short_id[0] 'zz': "},
  };
  for (const auto& c : cases) {
    reality::Config cfg;
    cfg.PrivateKey = c.key;
    cfg.ShortID = c.ids;
    cfg.MaxTimeDifference = 1000;
    auto b = reality::Build(cfg);
    if (c.err_prefix.empty()) {
      ASSERT_TRUE(b) << b.error().Text();
      EXPECT_EQ(b->max_time_difference, std::chrono::milliseconds(1));
      EXPECT_EQ(b->short_ids.size(), 2u);
    } else {
      ASSERT_FALSE(b) << c.key;
      EXPECT_TRUE(b.error().Text().starts_with(c.err_prefix)) << b.error().Text();
    }
  }
  reality::Config one;
  one.PrivateKey = k32;
  one.ShortID = {"0a"};
  auto b = reality::Build(one);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->short_ids.begin(), (std::array<uint8_t, 8>{0x0a, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace listener::serve
