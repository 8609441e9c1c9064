// The AnyTLS outbound as a user meets it: curl through the mixed port, the dispatcher in global mode
// and an `anytls` proxy entry, with the test-side AnyTLS server relaying to nginx.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "adapter/parser.h"
#include "common/structure/value.h"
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
  // Each request closed its stream before the next: one session served them all.
  EXPECT_EQ(server.accepted.load(), 1);
  (void)(*mixed)->Close();
  (void)(*proxy)->Close();
  work.reset();
  io.stop();
  thread.join();
}

}  // namespace
