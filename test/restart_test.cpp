// POST /restart on the real program: the reply comes first, then the process ends with status 0 and
// its successor, started with the same command line, connects to the same control endpoint.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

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
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 1000 && reaped <= 0; ++i) {
    reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped == 0) ::usleep(10000);
  }
  EXPECT_GT(reaped, 0);
  EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
