// Process-wide TCP keep-alive settings, applied to every dialled socket and every accepted one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/error.h"
#include "common/utils/callback.h"

namespace component::keepalive {

// 0 means the socket layer's default of 15 seconds.
extern std::atomic<std::chrono::nanoseconds> KeepAliveIdle;
extern std::atomic<std::chrono::nanoseconds> KeepAliveInterval;
extern std::atomic<bool> DisableKeepAlive;
// Told the switch's value each time the applier stores it, so listeners re-apply the settings.
extern common::utils::Callback<bool> DisableKeepAliveChanged;

// What a new socket gets.
struct KeepAliveConfig {
  bool Enable = false;
  std::chrono::nanoseconds Idle{0};      // 0: 15 s
  std::chrono::nanoseconds Interval{0};  // 0: 15 s
  int Count = 0;                         // 0: 9 probes; -1: leave the system's count
};

// The configuration for a new socket. The first call probes, once per process, whether the system
// lets the probe count be set.
KeepAliveConfig keepAliveConfig();

// The settings a dialer record or listen configuration carries: the configuration, or keep-alive off
// (the period -1) while DisableKeepAlive is set.
struct SocketKeepAlive {
  KeepAliveConfig config;
  std::chrono::nanoseconds period{0};  // -1 s: off
};
SocketKeepAlive setNetDialer();
SocketKeepAlive setNetListenConfig();

// Sets the keep-alive options on a TCP socket descriptor.
common::Result<void> Apply(int fd, const SocketKeepAlive& ka);

}  // namespace component::keepalive
