// Validation of the REALITY server settings into a prepared configuration.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <set>

#include "common/error.h"
#include "listener/reality/config.h"

namespace listener::reality {

// Serving REALITY needs the engine's own TLS 1.3 engine; until it lands a REALITY listener is refused
// with this error, never served as plain TLS or in the clear.
extern const common::Error ErrRealityServerUnavailable;  // "reality server is not available in this build"

struct Builder {
  Config settings;
  std::array<uint8_t, 32> private_key{};
  std::set<std::array<uint8_t, 8>> short_ids;
  std::set<std::string> server_names;
  std::chrono::microseconds max_time_difference{0};
};

// Decodes the private key and the short ids ("decode private key: %w", "invalid private key",
// "invalid short_id[%d]: %s", "decode short_id[%d] '%s': %w").
common::Result<Builder> Build(const Config& config);

}  // namespace listener::reality
