/*
 * Turns configuration values into texts. ToStringSlice accepts a text or a list and hands each
 * list element to DefaultText, which calls itself for nested lists and maps. Errors arise only
 * from the outermost kind, since DefaultText has no failure result.
 */
#include "common/utils/slice.h"

#include <algorithm>

namespace common::utils {

std::string DefaultText(const structure::Value& v) {
  using Kind = structure::Value::Kind;
  switch (v.kind()) {
    case Kind::Null:
      return "<nil>";
    case Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case Kind::Int:
      return std::to_string(v.AsInt());
    case Kind::Uint:
      return std::to_string(v.AsUint());
    case Kind::Float:
      return fmt::format("{}", v.AsFloat());
    case Kind::String:
      return v.AsString();
    case Kind::List: {
      std::string out = "[";
      for (const auto& e : v.AsList()) {
        if (out.size() > 1) out += ' ';
        out += DefaultText(e);
      }
      return out + "]";
    }
    case Kind::Map: {
      // Keys print sorted, as maps do.
      std::vector<std::pair<std::string, std::string>> entries;
      // Keys and values become text before the sort, so the order is that of the key texts, with
      // value texts breaking ties.
      for (const auto& e : v.AsMap()) entries.emplace_back(DefaultText(e.key), DefaultText(e.value));
      std::sort(entries.begin(), entries.end());
      std::string out = "map[";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ' ';
        out += entries[i].first + ":" + entries[i].second;
      }
      return out + "]";
    }
    case Kind::Opaque:
      return "{" + v.AsOpaque().type_name + "}";
  }
  return {};
}

Result<std::vector<std::string>> ToStringSlice(const structure::Value& value) {
  using Kind = structure::Value::Kind;
  if (value.kind() == Kind::String) return std::vector<std::string>{value.AsString()};
  if (value.kind() != Kind::List) return Fail("value format error, must be string or array");
  std::vector<std::string> out;
  out.reserve(value.AsList().size());
  // A nested list is not flattened: it becomes one text such as "[1 b]", so the result has one
  // entry per element.
  for (const auto& e : value.AsList()) out.push_back(DefaultText(e));
  return out;
}

}  // namespace common::utils
