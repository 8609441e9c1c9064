// The entry count a strategy reports: a binary header's count is outside input of any size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace rules::provider {

inline int ClampCount(int64_t n) {
  return static_cast<int>(
      std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace rules::provider
