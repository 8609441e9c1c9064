// The dispatcher's mode and status enumerations.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace tunnel {

enum class TunnelMode : int32_t { Global = 0, Rule = 1, Direct = 2 };
enum class TunnelStatus : int32_t { Suspend = 0, Inner = 1, Running = 2 };

// "global", "rule", "direct"; "Unknown" for other values.
std::string_view String(TunnelMode mode);
// Case-insensitive; else "invalid mode".
common::Result<TunnelMode> ParseTunnelMode(std::string_view text);
// "suspend", "inner", "running"; "Unknown" for other values.
std::string_view String(TunnelStatus status);

}  // namespace tunnel
