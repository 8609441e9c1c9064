// The TCP/IP stack of the TUN inbound.
#pragma once

#include <string_view>

#include "common/error.h"
#include "constant/text_enum.h"

namespace constant {

enum class TUNStack : int { UserSpace = 0, System = 1, Mixed = 2 };

// "userspace", "System", "Mixed"; "unknown" for other values.
std::string_view String(TUNStack v);
// Case-insensitive: "system", "SYSTEM" and "System" all read as System; anything else fails with
// "invalid tun stack".
common::Result<void> UnmarshalText(TUNStack& v, std::string_view text);

KORVEX_ENUM_JSON(TUNStack)

}  // namespace constant
