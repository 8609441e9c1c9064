// Log formats shared by the TCP and UDP roads.
#pragma once

#include <string_view>

namespace tunnel::texts {

inline constexpr std::string_view kMetadataNotValid = "[Metadata] not valid: {}";
inline constexpr std::string_view kPreHandleError = "[Metadata PreHandle] error: {}";

}  // namespace tunnel::texts
