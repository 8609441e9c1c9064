// POST /restart and /upgrade on the real program: the reply comes first, then the process ends with
// status 0 and its successor, started with the same command line, connects to the same control
// endpoint. The upgrade runs the test-only program `updatable_core`, whose update key and release
// address come from the environment.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "component/http/http_testutil.h"
#include "hub/updater/core.h"
#include "hub/updater/updater_testutil.h"
#include "test/kit/control_link.h"
#include "test/kit/loopback.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"

namespace {

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  ::pclose(f);
  return out;
}

// Reaps the successor once its link has ended.
void ReapSuccessor() {
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 1000 && reaped <= 0; ++i) {
    reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped == 0) ::usleep(10000);
  }
  EXPECT_GT(reaped, 0);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(Restart, SuccessorConnectsToTheSameControlEndpoint) {
  // The successor outlives its parent: it becomes this process's child, so it can be reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testkit::TempDir home("korvex-restart");
  const uint16_t api = testkit::FreeLoopbackPort();
  std::ofstream(home.File("config.yaml")) << "external-controller: 127.0.0.1:" << api << "\n";
  testkit::ControlProgram ctl(CORE_BINARY);
  ASSERT_TRUE(ctl.StartCore());
  testkit::Session first(ctl);
  ASSERT_EQ(first.Ask("initZarth", nlohmann::json({{"home-dir", home.Path().string()}}).dump()), true);
  ASSERT_EQ(first.Ask("setupConfig", "{}"), "");

  const std::string reply =
      Output("curl -s -S --max-time 10 -X POST -w ' %{http_code}' http://127.0.0.1:" + std::to_string(api) +
             "/restart");
  EXPECT_EQ(reply, "{\"status\":\"ok\"}\n 200");
  EXPECT_EQ(ctl.Wait(), 0);

  ASSERT_TRUE(ctl.AcceptNext());
  // The controller's port went with its process: the successor holds none of its sockets.
  const int api_conn = testkit::DialLoopback(api);
  EXPECT_LT(api_conn, 0);
  if (api_conn >= 0) ::close(api_conn);
  testkit::Session second(ctl);
  EXPECT_EQ(second.Ask("initZarth", nlohmann::json({{"home-dir", home.Path().string()}}).dump()), true);
  // The link's end ends the successor.
  ctl.Hangup();
  ReapSuccessor();
}

TEST(Upgrade, SignedPackageReplacesTheProgramAndItsSuccessorConnects) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer build of the program, even stripped, is larger than an update package may be";
#endif
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_GE(sodium_init(), 0);
  namespace fs = std::filesystem;
  using hub::updater::testutil::Slurp;
  // The program folder: a stripped copy, small enough for a package; the new build is the same
  // program with a mark at its end.
  testkit::TempDir prog("korvex-upgrade");
  const std::string exe = prog.File("core");
  fs::copy_file(UPDATABLE_CORE, exe);
  ASSERT_EQ(std::system(("strip " + exe).c_str()), 0);
  const std::string mark = "\n#upgraded build\n";
  const std::string next = Slurp(exe) + mark;

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  char hex[sizeof pk * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
  const std::string package = hub::updater::testutil::MakeArchive(hub::updater::testutil::Format::Zip,
                                                                  {{hub::updater::PackageStem(), next}});
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(package.data()), package.size(), sk);

  auto chain = component::tls::testutil::MakeChain();
  component::http::testutil::Nginx nginx;
  nginx.Write("leaf.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
  nginx.Write("leaf.key", chain.leaf.key_pem);
  nginx.Write("www/release/version.txt", "9.9.9\n");
  const std::string name = "www/release/" + hub::updater::PackageStem() + "-9.9.9.zip";
  nginx.Write(name, package);
  nginx.Write(name + ".sig", sig);
  ASSERT_TRUE(nginx.Start(R"(
server { listen 127.0.0.1:PORT; }
server { listen 127.0.0.1:TLSPORT ssl; ssl_certificate DIR/leaf.pem; ssl_certificate_key DIR/leaf.key; root DIR/www; })"))
      << nginx.peer->Output();
  ::setenv("KORVEX_TEST_UPDATE_KEY", hex, 1);
  ::setenv("KORVEX_TEST_UPDATE_URL",
           ("https://127.0.0.1:" + std::to_string(nginx.tls_port) + "/release/version.txt").c_str(), 1);

  testkit::TempDir home("korvex-upgrade-home");
  const uint16_t api = testkit::FreeLoopbackPort();
  nlohmann::json root_pem = chain.root.cert_pem;
  std::ofstream(home.File("config.yaml"))
      << "external-controller: 127.0.0.1:" << api << "\ntls:\n  custom-certifactes:\n    - "
      << root_pem.dump() << "\n";
  testkit::ControlProgram ctl(exe);
  ASSERT_TRUE(ctl.StartCore());
  testkit::Session first(ctl);
  ASSERT_EQ(first.Ask("initZarth", nlohmann::json({{"home-dir", home.Path().string()}}).dump()), true);
  ASSERT_EQ(first.Ask("setupConfig", "{}"), "");

  const std::string reply =
      Output("curl -s -S --max-time 60 -X POST -w ' %{http_code}' 'http://127.0.0.1:" + std::to_string(api) +
             "/upgrade?channel=release'");
  EXPECT_EQ(reply, "{\"status\":\"ok\"}\n 200");
  EXPECT_EQ(ctl.Wait(30000), 0);
  EXPECT_EQ(Slurp(exe), next);
  EXPECT_EQ(Slurp(prog.File("quorv-backup/core")) + mark, next);
  EXPECT_FALSE(fs::exists(prog.File("quorv-update")));

  ASSERT_TRUE(ctl.AcceptNext());
  testkit::Session second(ctl);
  EXPECT_EQ(second.Ask("initZarth", nlohmann::json({{"home-dir", home.Path().string()}}).dump()), true);
  ctl.Hangup();
  ReapSuccessor();
  ::unsetenv("KORVEX_TEST_UPDATE_KEY");
  ::unsetenv("KORVEX_TEST_UPDATE_URL");
}

}  // namespace
