/*
 * Converts the ordered map to and from YAML value trees and JSON text while keeping key order.
 * Reading goes through Set, so new keys are appended and keys already present keep their place and
 * take the new value. JSON is first parsed into an ordered tree, then converted value by value;
 * writing walks the pairs in list order.
 */
#include "common/orderedmap/ordered_map.h"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "common/json_dump.h"

namespace common::orderedmap {

namespace {

using structure::Value;

// Bounds the recursion of FromOrderedJson. Member values of the top object start at depth 1, so a
// value at depth 1000 is accepted and one at 1001 fails.
constexpr int kMaxJsonDepth = 1000;

int YamlKind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List:
      return 2;
    case Value::Kind::Map:
      return 4;
    // Whatever is neither list nor map, null included, is reported as a scalar.
    default:
      return 8;
  }
}

Result<Value> FromOrderedJson(const nlohmann::ordered_json& j, int depth) {
  if (depth > kMaxJsonDepth) return Fail(fmt::format("json: exceeded max depth of {}", kMaxJsonDepth));
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null:
      return Value();
    case nlohmann::ordered_json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // The parser delivers non-negative integers as unsigned. Those that fit become signed, so 5
      // is stored the same way as -5; 9223372036854775808, one past INT64_MAX, stays unsigned.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(u);
    }
    case nlohmann::ordered_json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      structure::List list;
      for (const auto& e : j) {
        auto v = FromOrderedJson(e, depth + 1);
        if (!v) return Unexpected(v.error());
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case nlohmann::ordered_json::value_t::object: {
      structure::Map map;
      for (const auto& [k, e] : j.items()) {
        auto v = FromOrderedJson(e, depth + 1);
        if (!v) return Unexpected(v.error());
        // Appending without a duplicate check relies on the parser having merged repeated keys.
        map.push_back({Value(k), std::move(*v)});
      }
      return Value(std::move(map));
    }
    default:
      return Fail("json: unsupported value");
  }
}

}  // namespace

std::string KeyNotFoundError::Text() const { return fmt::format("missing key: {}", MissingKey); }

Result<void> UnmarshalYAML(ValueMap& m, const Value& node) {
  if (node.kind() != Value::Kind::Map) {
    return Fail(fmt::format("pipeline must contain YAML mapping, has {}", YamlKind(node)));
  }
  // Keys are stored as text, so two keys with the same KeyString result end up as one entry
  // holding the later value.
  for (const auto& e : node.AsMap()) m.Set(structure::KeyString(e.key), e.value);
  return {};
}

Result<void> UnmarshalJSON(ValueMap& m, std::string_view json) {
  // Checking the first character gives blank input and non-objects a fixed message instead of the
  // parser's own. The cast matters because isspace is undefined for negative char values.
  std::size_t i = 0;
  while (i < json.size() && std::isspace(static_cast<unsigned char>(json[i]))) ++i;
  if (i == json.size() || json[i] != '{') return Fail("expect JSON object open with '{'");
  // The reader keeps a repeated key at its first position and takes its last value.
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  if (!j.is_object()) return Fail("expect JSON object close with '}'");
  for (const auto& [k, e] : j.items()) {
    // Members are stored as they are converted, so a failure here leaves the earlier ones in the
    // map; a syntax error leaves it untouched.
    auto v = FromOrderedJson(e, 1);
    if (!v) return Unexpected(v.error());
    m.Set(k, std::move(*v));
  }
  return {};
}

std::string MarshalJSON(const ValueMapPtr& m) {
  if (!m) return "null";
  std::string out = "{";
  bool first = true;
  for (const auto& p : *m) {
    if (!first) out += ',';
    first = false;
    // Dumping the key as a JSON string adds the quotes and escapes. The object itself is assembled
    // by hand because a plain nlohmann::json object would sort its keys.
    out += DumpJSON(nlohmann::json(p.Key));
    out += ':';
    out += DumpJSON(structure::ToJson(p.Value));
  }
  out += '}';
  return out;
}

Value MarshalYAML(const ValueMap& m) {
  structure::Map map;
  for (const auto& p : m) map.push_back({Value(p.Key), p.Value});
  return Value(std::move(map));
}

}  // namespace common::orderedmap
