// Forward declarations of the small tools the interfaces name (defined in common/utils).
#pragma once

#include <type_traits>

namespace common::utils {
template <typename T>
requires std::is_unsigned_v<T>
class IntRanges;
struct HashType;
template <typename V>
class Callback;
}  // namespace common::utils
