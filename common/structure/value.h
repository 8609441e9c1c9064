// The generic value tree of configuration entries: what YAML or JSON documents are read into before
// option records are filled from them.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace YAML {
class Node;
}

namespace common::structure {

class Value;

struct MapEntry;
using List = std::vector<Value>;
// Entries in document order; keys are usually text.
using Map = std::vector<MapEntry>;

// A value already of some C++ type (for example a record built by code rather than read from text).
struct Opaque {
  std::shared_ptr<const std::any> value;
  std::string type_name;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, List, Map, Opaque };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(Opaque o) : v_(std::move(o)) {}

  template <typename T>
  static Value Of(T v, std::string type_name) {
    return Value(Opaque{std::make_shared<const std::any>(std::move(v)), std::move(type_name)});
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const Opaque& AsOpaque() const { return std::get<Opaque>(v_); }

  // The value of the first entry whose key is the text `key`; nullptr when there is none or this is
  // not a map.
  const Value* Find(std::string_view key) const;

  // The name of the value's type as messages print it: "bool", "int", "uint64", "float64", "string",
  // "[]interface {}", "map[string]interface {}"; an opaque value gives its own type name.
  std::string TypeName() const;
  // The kind as messages print it: "bool", "int", "uint64", "float64", "string", "slice", "map",
  // "struct"; "invalid" for null.
  std::string_view KindName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, Opaque>
      v_;
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// The text a map key is written as: text as it is, numbers and booleans in their usual text form.
std::string KeyString(const Value& key);

// Reads a YAML node with the YAML 1.2 core schema: null, ~ and the empty scalar are null; true/false in
// lower, capitalised or upper case are booleans; decimal, 0x and 0o integers; decimal floats with
// .inf and .nan; every other plain scalar, and every quoted one, is text. Mapping keys that are
// scalars become text. Merge keys ("<<" with a map or a list of maps) apply: keys written in the map
// win over merged ones, and earlier maps of a list over later ones. A key given twice, a merge of
// anything but maps, nesting past a depth limit, or a tree whose expanded size (aliases copy what they
// name) passes 64 MiB is an error.
Result<Value> FromYaml(const YAML::Node& node);
// Parses YAML text (the first document) and reads it as above.
Result<Value> ParseYaml(std::string_view text);

// JSON numbers that are integers become Int (or Uint beyond the signed range), others Float. Nesting
// deeper than the YAML reader allows is an error.
Result<Value> FromJson(const nlohmann::json& j);
// Non-text map keys are written as their text; opaque values as null.
nlohmann::json ToJson(const Value& v);

}  // namespace common::structure
