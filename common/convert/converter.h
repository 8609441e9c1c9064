// Share-link subscriptions: content that is one link per line, often wrapped in one base64 block,
// turned into proxy entries in the form of configuration `proxies` entries.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/structure/value.h"

namespace common::convert {

inline constexpr char kFormatInvalid[] = "convert v2ray subscribe error: format invalid";

// The entries of every link that converts, in line order; fails with kFormatInvalid when none does.
Result<structure::List> ConvertsV2Ray(std::string_view content);

}  // namespace common::convert
