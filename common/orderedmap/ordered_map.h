// A mapping that remembers the order in which its keys were first set. The name-server policy
// sections keep the document's order through it.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "common/structure/value.h"

namespace common::orderedmap {

template <typename K, typename V>
struct Pair {
  K Key;
  V Value;
};

template <typename K, typename V>
class OrderedMap {
 public:
  using PairType = Pair<K, V>;
  using List = std::list<PairType>;

  // Replaces the value of a present key in place (returning the old value) or appends a new pair.
  std::optional<V> Set(K key, V value) {
    if (auto it = pairs_.find(key); it != pairs_.end()) {
      V old = std::move(it->second->Value);
      it->second->Value = std::move(value);
      return old;
    }
    list_.push_back(PairType{key, std::move(value)});
    pairs_.emplace(std::move(key), std::prev(list_.end()));
    return std::nullopt;
  }

  const V* Get(const K& key) const {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : &it->second->Value;
  }

  std::size_t Len() const { return list_.size(); }
  const List& Pairs() const { return list_; }
  typename List::const_iterator begin() const { return list_.begin(); }
  typename List::const_iterator end() const { return list_.end(); }

 private:
  std::unordered_map<K, typename List::iterator> pairs_;
  List list_;
};

// The instance the configuration uses. An absent map (no object) is the null pointer.
using ValueMap = OrderedMap<std::string, structure::Value>;
using ValueMapPtr = std::shared_ptr<ValueMap>;

inline std::size_t Len(const ValueMapPtr& m) { return m ? m->Len() : 0; }

// "missing key: %v"
struct KeyNotFoundError {
  std::string MissingKey;
  std::string Text() const;
};

// Reads a mapping of the value tree (as read from YAML) into `m`, keeping pairs it already holds. A
// node that is not a mapping fails with "pipeline must contain YAML mapping, has %v" holding the YAML
// node kind (2 sequence, 4 mapping, 8 scalar).
Result<void> UnmarshalYAML(ValueMap& m, const structure::Value& node);
// Reads a JSON object, keys and values in text order; a key given twice keeps its first position.
Result<void> UnmarshalJSON(ValueMap& m, std::string_view json);
// The JSON object in order; null for an absent map.
std::string MarshalJSON(const ValueMapPtr& m);
// The mapping as a value tree, in order (what a YAML writer would emit).
structure::Value MarshalYAML(const ValueMap& m);

}  // namespace common::orderedmap
