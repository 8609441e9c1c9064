// Error texts of the rule records, each defined once.
#pragma once

#include <string_view>

#include "common/error.h"

namespace rules::matcher {

// An address prefix or port list that does not parse; recognisable with Is().
extern const common::Error ErrPayload;  // "payloadRule error"

inline constexpr std::string_view kErrDSCPRange = "DSCP couldn't be negative or exceed 63";
inline constexpr std::string_view kErrNetworkType = "unsupported network type, only TCP/UDP";
inline constexpr std::string_view kErrInNameEmpty = "in name couldn't be empty";
inline constexpr std::string_view kErrInUserEmpty = "in user couldn't be empty";
inline constexpr std::string_view kErrInTypeEmpty = "in type couldn't be empty";

}  // namespace rules::matcher
