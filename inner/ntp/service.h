// The NTP time service: asks one server for the time at start and then every interval, and keeps the
// measured offset in the process-wide clock offset (ntp/offset.h). At most one service runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"

namespace inner::ntp {

// Stops the current service, then, when `server` ("host:port", an IPv6 host in brackets) is set and
// `interval` (minutes) is above 0, starts one that dials through the named proxy or group
// (`dialerProxy`, empty: directly) and, with `syncSystemTime`, writes the server's time into the
// system clock after each exchange.
void ReCreateNTPService(const std::string& server, int interval, const std::string& dialerProxy,
                        bool syncSystemTime);

// The unit of `interval`: a minute; tests shorten it.
void SetIntervalUnit(std::chrono::nanoseconds unit);

// Durations as "1.5s", "2m3.25s", "850ms".
std::string FormatDuration(std::chrono::nanoseconds d);

// Writes `t` into the system clock (needs the privilege to set the time). Replaceable so that tests
// never move the machine's clock; nullptr restores the real one.
using SystemTimeSetter = std::function<common::Result<void>(std::chrono::system_clock::time_point)>;
void SetSystemTimeSetter(SystemTimeSetter setter);

}  // namespace inner::ntp
