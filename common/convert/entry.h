// A proxy entry being written: a string-keyed map in the form of a configuration `proxies` entry.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/structure/value.h"

namespace common::convert {

class Entry {
 public:
  // Replaces the value of an existing key in place, else appends.
  Entry& Set(std::string_view key, structure::Value v) {
    for (auto& e : map_) {
      if (e.key.kind() == structure::Value::Kind::String && e.key.AsString() == key) {
        e.value = std::move(v);
        return *this;
      }
    }
    map_.push_back({structure::Value(std::string(key)), std::move(v)});
    return *this;
  }
  bool Empty() const { return map_.empty(); }
  const structure::Map& Map() const { return map_; }
  structure::Value Value() const { return structure::Value(map_); }

 private:
  structure::Map map_;
};

// Text split at every `sep` (an empty text gives one empty piece), as a list value.
inline structure::Value SplitList(std::string_view text, char sep) {
  structure::List out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    out.emplace_back(std::string(text.substr(start, at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return structure::Value(std::move(out));
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether brackets in `text` nest deeper than a link's JSON ever does (64); such text is not parsed.
inline bool JsonTooDeep(std::string_view text) {
  int depth = 0;
  for (char c : text) {
    if (c == '{' || c == '[') {
      if (++depth > 64) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// A decimal integer with an optional sign, as the link formats write them.
bool ParseDecimal(std::string_view text, int64_t& out);

// Proxy names made distinct within one conversion: the first keeps its name, repeats get "-01", ...
using NameRegistry = std::map<std::string, int>;
std::string uniqueName(NameRegistry& names, const std::string& name);

}  // namespace common::convert
