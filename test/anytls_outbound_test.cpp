// The AnyTLS outbound as a user meets it: curl through the mixed port, the dispatcher in global mode
// and an `anytls` proxy entry, with the test-side AnyTLS server relaying to nginx.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "adapter/parser.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "component/tls/tls_testutil.h"
#include "listener/inbound/parse.h"
#include "listener/mixed/mixed.h"
#include "listener/serve/server_testutil.h"
#include "test/outbound_e2e_testutil.h"
#include "transport/anytls/server_testutil.h"

namespace {

using outbound_e2e::GlobalTunnel;

namespace asio = boost::asio;
using listener::testutil::Curl;
using listener::testutil::RunTask;

TEST(AnyTLSOutbound, CurlThroughTheMixedPort) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl missing";
  auto nginx = listener::testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  transport::anytls::testutil::TestServer server(
      io.get_executor(), "pass", std::string(transport::anytls::padding::kDefaultPaddingScheme),
      /*relay=*/true);
  std::thread thread([&io] { io.run(); });

  listener::testutil::LoopbackLan lan;
  listener::config::AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = listener::auth::NilAuthStore();
  auto mixed = RunTask(listener::mixed::NewWithConfig(cfg, GlobalTunnel()));
  ASSERT_TRUE(mixed) << mixed.error().Text();
  const std::string port = (*mixed)->Address().substr((*mixed)->Address().rfind(':') + 1);

  const std::string entry = fmt::format(
      "{{name: at, type: anytls, server: 127.0.0.1, port: {}, password: pass, skip-cert-verify: true, "
      "client-fingerprint: none}}",
      server.port);
  auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(entry));
  ASSERT_TRUE(proxy) << proxy.error().Text();
  RunTask(GlobalTunnel().UpdateProxies({{"GLOBAL", *proxy}}, {}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Curl("-x http://127.0.0.1:" + port + " " + nginx->Url("/hello")), "hello from nginx\n");
  }
  EXPECT_EQ(Curl("--socks5 127.0.0.1:" + port + " " + nginx->Url("/big")), std::string(300000, 'b'));
  // Each request closed its stream before the next: one session per loop served them all.
  EXPECT_LE(server.accepted.load(), static_cast<int>(std::min(4u, common::LoopCount())));
  (void)(*mixed)->Close();
  (void)(*proxy)->Close();
  work.reset();
  io.stop();
  thread.join();
}

// The engine at both ends: curl through the mixed port and kdig through a UDP forward, the GLOBAL
// proxy an `anytls` entry, to the engine's own `anytls` listener, whose streams and UoT v2 flows go
// through the dispatcher (pinned to DIRECT) to nginx and dnsmasq.
class AnyTLSBothEnds : public outbound_e2e::MixedPortFixture {
 protected:
  void SetUp() override {
    for (const char* p : {"curl", "kdig"})
      if (!outbound_e2e::Installed(p)) GTEST_SKIP() << p << " missing";
    if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
    StartFront("10.1.2.3 peer.test\n");
  }
  void TearDown() override {
    if (inbound_) (void)inbound_->Close();
    MixedPortFixture::TearDown();
  }
  std::shared_ptr<constant::InboundListener> inbound_;
};

TEST_F(AnyTLSBothEnds, CurlAndKdigThroughTheEngineListener) {
  const auto cert =
      component::tls::testutil::MakeCert({.common_name = "localhost", .dns_names = {"localhost"}});
  common::structure::Map entry;
  auto put = [&entry](const char* k, common::structure::Value v) {
    entry.push_back({common::structure::Value(k), std::move(v)});
  };
  const uint16_t port = testkit::FreeLoopbackPort();
  put("name", common::structure::Value("at-in"));
  put("type", common::structure::Value("anytls"));
  put("listen", common::structure::Value("127.0.0.1"));
  put("port", common::structure::Value(static_cast<int>(port)));
  put("proxy", common::structure::Value("DIRECT"));
  put("certificate", common::structure::Value(cert.cert_pem));
  put("private-key", common::structure::Value(cert.key_pem));
  put("users", *common::structure::ParseYaml("{carol: secret}"));
  auto in = listener::inbound::ParseListener(common::structure::Value(std::move(entry)));
  ASSERT_TRUE(in) << in.error().Text();
  inbound_ = *in;
  ASSERT_TRUE(RunTask(inbound_->Listen(GlobalTunnel())));

  auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(fmt::format(
      "{{name: at, type: anytls, server: 127.0.0.1, port: {}, password: secret, skip-cert-verify: true, "
      "udp: true}}",
      port)));
  ASSERT_TRUE(proxy) << proxy.error().Text();
  auto direct = adapter::ParseProxy(*common::structure::ParseYaml("{name: DIRECT, type: direct}"));
  ASSERT_TRUE(direct) << direct.error().Text();
  RunTask(GlobalTunnel().UpdateProxies({{"GLOBAL", *proxy}, {"DIRECT", *direct}}, {}));

  EXPECT_EQ(Curl("-x http://127.0.0.1:" + port_ + " " + nginx_->Url("/hello")), "hello from nginx\n");
  // A name the engine's hosts table resolves at the listener's end.
  listener::testutil::DirectTunnel();
  const std::string big = Curl("--socks5-hostname 127.0.0.1:" + port_ + " http://" +
                               listener::testutil::kOriginName + ":" + std::to_string(nginx_->port) + "/big");
  EXPECT_TRUE(big == std::string(300000, 'b')) << big.substr(0, 200);
  EXPECT_EQ(listener::testutil::Run("kdig +short +time=5 +retry=0 @127.0.0.1 -p " + std::to_string(dns_fwd_) +
                                    " peer.test A"),
            "10.1.2.3\n");
  // A wrong password gets nothing through.
  auto wrong = adapter::ParseProxy(*common::structure::ParseYaml(fmt::format(
      "{{name: at, type: anytls, server: 127.0.0.1, port: {}, password: guess, skip-cert-verify: true}}",
      port)));
  ASSERT_TRUE(wrong);
  RunTask(GlobalTunnel().UpdateProxies({{"GLOBAL", *wrong}, {"DIRECT", *direct}}, {}));
  EXPECT_EQ(Curl("--max-time 5 -x http://127.0.0.1:" + port_ + " " + nginx_->Url("/hello")).find("hello"),
            std::string::npos);
  (void)(*wrong)->Close();
  (void)(*proxy)->Close();
}

}  // namespace
