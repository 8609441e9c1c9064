// The SSH outbound as a user meets it: curl through the mixed port, the dispatcher in global mode and
// an `ssh` proxy entry to nginx, with openssh-server as the SSH peer.
#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "constant/path.h"
#include "listener/mixed/mixed.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/sshd.h"
#include "test/outbound_e2e_testutil.h"

namespace {

using outbound_e2e::GlobalTunnel;

using listener::testutil::Curl;
using listener::testutil::RunTask;

TEST(SshOutbound, CurlThroughTheMixedPortWithEachLogin) {
  if (const std::string why = testkit::Sshd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl missing";
  testkit::Sshd sshd;
  ASSERT_TRUE(sshd.Ready()) << sshd.Log();
  auto nginx = listener::testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  constant::Path().SetHomeDir(sshd.Dir().Path().string());  // the key files lie there
  listener::testutil::LoopbackLan lan;
  listener::config::AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = listener::auth::NilAuthStore();
  auto mixed = RunTask(listener::mixed::NewWithConfig(cfg, GlobalTunnel()));
  ASSERT_TRUE(mixed) << mixed.error().Text();
  const std::string port = (*mixed)->Address().substr((*mixed)->Address().rfind(':') + 1);

  const std::string common = fmt::format(
      "{{name: ssh, type: ssh, server: 127.0.0.1, port: {}, username: {}, ", sshd.Port(), sshd.User());
  struct Case {
    const char* name;
    std::string keys;
  } cases[] = {
      {"ed25519", fmt::format("private-key: {}}}", sshd.Ed25519Key())},
      {"rsa", fmt::format("private-key: {}}}", sshd.RsaKey())},
      {"encrypted", fmt::format("private-key: {}, private-key-passphrase: '{}'}}", sshd.EncryptedKey(),
                                sshd.EncryptedKeyPassphrase())},
      {"password", fmt::format("password: '{}'}}", sshd.Password())},
  };
  const int before = sshd.Accepted();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(common + c.keys));
    ASSERT_TRUE(proxy) << proxy.error().Text();
    RunTask(GlobalTunnel().UpdateProxies({{"GLOBAL", *proxy}}, {}));
    EXPECT_EQ(Curl("-x http://127.0.0.1:" + port + " " + nginx->Url("/hello")), "hello from nginx\n");
    // A name goes to the SSH server unresolved, which resolves it itself.
    EXPECT_EQ(Curl("--socks5-hostname 127.0.0.1:" + port +
                   " http://localhost:" + std::to_string(nginx->port) + "/big"),
              std::string(300000, 'b'));
  }
  // One login per outbound, shared by its two requests.
  EXPECT_EQ(sshd.Accepted() - before, 4) << sshd.Log();
  (void)(*mixed)->Close();
}

}  // namespace
