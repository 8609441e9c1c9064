/*
 * Turns the process-wide keep-alive settings into socket options. A caller takes a snapshot
 * through setNetDialer or setNetListenConfig and passes it to Apply with a descriptor; later
 * changes to the settings do not reach that socket unless both steps are repeated.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "component/keepalive/keepalive.h"

namespace component::keepalive {

std::atomic<std::chrono::nanoseconds> KeepAliveIdle{std::chrono::nanoseconds(0)};
std::atomic<std::chrono::nanoseconds> KeepAliveInterval{std::chrono::nanoseconds(0)};
std::atomic<bool> DisableKeepAlive{false};
common::utils::Callback<bool> DisableKeepAliveChanged;

namespace {

// Only ENOPROTOOPT counts as lack of support; other failures say nothing about the option. The
// result is taken before close, which could change errno.
bool CountSupported() {
  static const bool supported = [] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // every kernel this runs on has the option
    int one = 1;
    bool ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one) == 0 || errno != ENOPROTOOPT;
    close(fd);
    return ok;
  }();
  return supported;
}

constexpr std::chrono::seconds kDefaultPeriod{15};
constexpr int kDefaultCount = 9;

// Whole seconds, rounded down but at least 1: 2.9 s gives 2 and 500 ms gives 1. Zero or less
// selects 15.
int Seconds(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return static_cast<int>(kDefaultPeriod.count());
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<int>(std::max<int64_t>(1, s));
}

SocketKeepAlive Current() {
  SocketKeepAlive ka;
  if (DisableKeepAlive.load()) {
    ka.period = std::chrono::seconds(-1);
    ka.config.Enable = false;
    return ka;
  }
  ka.config = keepAliveConfig();
  return ka;
}

}  // namespace

KeepAliveConfig keepAliveConfig() {
  KeepAliveConfig c;
  c.Enable = true;
  c.Idle = KeepAliveIdle.load();
  c.Interval = KeepAliveInterval.load();
  c.Count = CountSupported() ? 0 : -1;
  return c;
}

SocketKeepAlive setNetDialer() { return Current(); }
SocketKeepAlive setNetListenConfig() { return Current(); }

// Stops at the first option that fails, leaving those already set in place. With the defaults, a
// silent peer is given up after 15 + 9 * 15 = 150 seconds.
common::Result<void> Apply(int fd, const SocketKeepAlive& ka) {
  auto set = [fd](int level, int opt, int value) -> common::Result<void> {
    if (setsockopt(fd, level, opt, &value, sizeof value) != 0) return common::Fail(common::FromErrorCode(errno, "setsockopt"));
    return {};
  };
  // A default-constructed value also lands here, since Enable starts out false.
  if (ka.period.count() < 0 || !ka.config.Enable) return set(SOL_SOCKET, SO_KEEPALIVE, 0);
  if (auto r = set(SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  if (auto r = set(IPPROTO_TCP, TCP_KEEPIDLE, Seconds(ka.config.Idle)); !r) return r;
  if (auto r = set(IPPROTO_TCP, TCP_KEEPINTVL, Seconds(ka.config.Interval)); !r) return r;
  if (ka.config.Count >= 0) {
    if (auto r = set(IPPROTO_TCP, TCP_KEEPCNT, ka.config.Count == 0 ? kDefaultCount : ka.config.Count); !r) return r;
  }
  return {};
}

}  // namespace component::keepalive
