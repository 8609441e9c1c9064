/*
 * Applies keep-alive settings to real, unconnected TCP sockets and reads the options back from the
 * kernel. The settings are process-wide, so the table test puts them back to their defaults when
 * it finishes.
 */
#include "component/keepalive/keepalive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace component::keepalive {
namespace {

// Gives -1 when the option can't be read, which matches none of the expected values.
int Get(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

TEST(KeepAlive, SettingsReachTheSocket) {
  struct Case {
    int idle_s, interval_s;
    bool disable;
    int want_on, want_idle, want_intvl, want_cnt;
  } cases[] = {
      {30, 0, false, 1, 30, 15, 9},
      {0, 0, false, 1, 15, 15, 9},
      {7, 3, false, 1, 7, 3, 9},
      {30, 0, true, 0, -2, -2, -2},
  };
  for (const auto& c : cases) {
    KeepAliveIdle = std::chrono::seconds(c.idle_s);
    KeepAliveInterval = std::chrono::seconds(c.interval_s);
    DisableKeepAlive = c.disable;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Apply(fd, setNetDialer()));
    EXPECT_EQ(Get(fd, SOL_SOCKET, SO_KEEPALIVE), c.want_on);
    // -2 marks values not to check: with keep-alive off, Apply leaves the timings and count alone.
    if (c.want_idle != -2) {
      EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.want_idle);
      EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.want_intvl);
      EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPCNT), c.want_cnt);
    }
    close(fd);
  }
  KeepAliveIdle = std::chrono::seconds(0);
  KeepAliveInterval = std::chrono::seconds(0);
  DisableKeepAlive = false;
}

TEST(KeepAlive, ConfigReportsCountCapability) {
  auto c = keepAliveConfig();
  EXPECT_TRUE(c.Enable);
  // 0 rather than -1 means Apply will set the count itself, to 9.
  EXPECT_EQ(c.Count, 0);  // Linux lets a program set the probe count
}

}  // namespace
}  // namespace component::keepalive
