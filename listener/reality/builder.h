// Validation of the REALITY server settings into a prepared configuration.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "listener/reality/config.h"

namespace listener::reality {

struct Builder {
  Config settings;
  std::array<uint8_t, 32> private_key{};
  std::set<std::array<uint8_t, 8>> short_ids;
  std::set<std::string> server_names;
  std::chrono::microseconds max_time_difference{0};
  // Opens the relay connection to Dest ("host:port").
  std::function<common::net::Task<common::Result<common::net::ConnPtr>>(common::Context ctx,
                                                                        std::string address)>
      dial;
};

// Decodes the private key and the short ids ("decode private key: %w", "invalid private key",
// "invalid short_id[%d]: %s", "decode short_id[%d] '%s': %w").
common::Result<Builder> Build(const Config& config);

}  // namespace listener::reality
