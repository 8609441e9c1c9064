// HTTP versions in their ALPN spelling.
#pragma once

#include <string>
#include <string_view>

namespace constant {

using HTTPVersion = std::string;

inline constexpr std::string_view HTTPVersion11 = "http/1.1";
inline constexpr std::string_view HTTPVersion2 = "h2";
inline constexpr std::string_view HTTPVersion3 = "h3";

}  // namespace constant
