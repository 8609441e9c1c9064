// A simple NTP client: one request and its answer over a UDP connection, and the clock offset they
// give.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "constant/interfaces.h"

namespace ntp {

struct Response {
  // Server's clock minus the local clock: half the sum of the two one-way differences.
  std::chrono::nanoseconds ClockOffset{0};
  // The server's transmit time.
  std::chrono::system_clock::time_point Time;
  std::chrono::nanoseconds RTT{0};
  int Stratum = 0;
};

// How long one exchange may take.
inline constexpr std::chrono::seconds kExchangeTimeout{5};

// Opens a UDP connection to `server` ("host:port") through `dialer` and asks it for the time, within
// kExchangeTimeout.
common::net::Task<common::Result<Response>> Query(common::Context ctx, constant::Dialer& dialer,
                                                  const std::string& server);

// The request to send for a local transmit time `t1`.
void BuildRequest(std::chrono::system_clock::time_point t1, std::span<uint8_t, 48> out);

// Checks `answer` against the request sent at `t1` (its origin timestamp must echo it) and, with the
// local receive time `t4`, gives the offset. Answers that are short, not from a server, unsynchronised
// or a kiss-of-death are errors.
common::Result<Response> ParseResponse(std::span<const uint8_t> answer,
                                       std::chrono::system_clock::time_point t1,
                                       std::chrono::system_clock::time_point t4);

}  // namespace ntp
