// YAML forms of the atomic values: those of the value held.
#pragma once

#include <yaml-cpp/yaml.h>

#include "common/atomic/type.h"

namespace common::atomic {

namespace detail {
// Converts a node with yaml-cpp's own conversion; its failure becomes an Error.
template <typename T>
Result<T> DecodeYAML(const YAML::Node& node) {
  try {
    return node.as<T>();
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
}
}  // namespace detail

template <typename A>
requires requires(A& a) { a.Load(); }
YAML::Node MarshalYAML(const A& a) { return YAML::Node(a.Load()); }

// Decodes the value held by `a` from `node`; on error `a` is unchanged.
template <typename A>
requires requires(A& a) { a.Store(a.Load()); }
Result<void> UnmarshalYAML(A& a, const YAML::Node& node) {
  auto v = detail::DecodeYAML<decltype(a.Load())>(node);
  if (!v) return Fail(v.error());
  a.Store(std::move(*v));
  return {};
}

}  // namespace common::atomic

namespace YAML {
template <>
struct convert<common::atomic::Bool> {
  static Node encode(const common::atomic::Bool& v) { return common::atomic::MarshalYAML(v); }
  static bool decode(const Node& node, common::atomic::Bool& v) {
    return common::atomic::UnmarshalYAML(v, node).has_value();
  }
};
template <>
struct convert<common::atomic::Int64> {
  static Node encode(const common::atomic::Int64& v) { return common::atomic::MarshalYAML(v); }
  static bool decode(const Node& node, common::atomic::Int64& v) {
    return common::atomic::UnmarshalYAML(v, node).has_value();
  }
};
template <typename T>
struct convert<common::atomic::TypedValue<T>> {
  static Node encode(const common::atomic::TypedValue<T>& v) { return common::atomic::MarshalYAML(v); }
  static bool decode(const Node& node, common::atomic::TypedValue<T>& v) {
    return common::atomic::UnmarshalYAML(v, node).has_value();
  }
};
}  // namespace YAML
