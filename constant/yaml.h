// YAML forms of the text-written enumerations: written as their text, read through their text reader.
// A failed read makes yaml-cpp's as<T>() throw its conversion error; callers that need the reader's
// own error text call UnmarshalText on the scalar.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

#include "constant/dns.h"
#include "constant/log_level.h"
#include "constant/tun.h"

namespace constant::detail {
template <typename T>
struct TextEnumYAML {
  static YAML::Node encode(const T& v) { return YAML::Node(std::string(String(v))); }
  static bool decode(const YAML::Node& node, T& v) {
    if (!node.IsScalar()) return false;
    T parsed{};
    if (!UnmarshalText(parsed, node.Scalar())) return false;
    v = parsed;
    return true;
  }
};
}  // namespace constant::detail

namespace YAML {
template <>
struct convert<constant::DNSMode> : constant::detail::TextEnumYAML<constant::DNSMode> {};
template <>
struct convert<constant::DNSPrefer> : constant::detail::TextEnumYAML<constant::DNSPrefer> {};
template <>
struct convert<constant::FilterMode> : constant::detail::TextEnumYAML<constant::FilterMode> {};
template <>
struct convert<constant::TUNStack> : constant::detail::TextEnumYAML<constant::TUNStack> {};
template <>
struct convert<logging::LogLevel> : constant::detail::TextEnumYAML<logging::LogLevel> {};
}  // namespace YAML
