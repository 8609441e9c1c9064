// Forward declarations of the small tools the interfaces name (defined in common/utils).
#pragma once

namespace common::utils {
template <typename T>
class IntRanges;
struct HashType;
template <typename T>
class Callback;
}  // namespace common::utils
