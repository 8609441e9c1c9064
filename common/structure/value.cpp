/*
 * Reads YAML and JSON into one Value tree, and looks up, compares and writes back that tree.
 * ParseYaml loads text and hands the node to FromYaml, where a YamlReader walks it by mutual
 * recursion between Read and ReadMap, with PlainScalar choosing the type of unquoted text. One
 * byte total runs through that whole walk, so the size limit applies to the document and not to a
 * single branch. FromJson takes the simpler path through ReadJson, which shares the depth limit.
 * In the other direction ToJson and KeyString call each other, because a map key can itself be a
 * list or a map.
 */
#include "common/structure/value.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "common/json_dump.h"

namespace common::structure {

// A linear scan, so the cost grows with the map. The pointer leads into the map's shared storage
// and is good only while some Value still holds that map. Only String keys can match: an Int key 1
// is not found by "1".
const Value* Value::Find(std::string_view key) const {
  if (kind() != Kind::Map) return nullptr;
  for (const MapEntry& e : AsMap()) {
    if (e.key.kind() == Kind::String && e.key.AsString() == key) return &e.value;
  }
  return nullptr;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::Null:
      return "<nil>";
    case Kind::List:
      return "[]interface {}";
    case Kind::Map:
      return "map[string]interface {}";
    case Kind::Opaque:
      return AsOpaque().type_name;
    default:
      // The remaining kinds print the same under both naming schemes, so a change to their
      // KindName text also changes this one.
      return std::string(KindName());
  }
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::Null:
      return "invalid";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint64";
    case Kind::Float:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::List:
      return "slice";
    case Kind::Map:
      return "map";
    case Kind::Opaque:
      return "struct";
  }
  return "invalid";
}

// Kinds are compared first, with no numeric conversion: Int 1, Uint 1 and Float 1.0 all differ.
// Lists and maps recurse through their elements in order, so two maps with the same entries in a
// different order are unequal.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::Int:
      return a.AsInt() == b.AsInt();
    case Value::Kind::Uint:
      return a.AsUint() == b.AsUint();
    case Value::Kind::Float:
      return a.AsFloat() == b.AsFloat();
    case Value::Kind::String:
      return a.AsString() == b.AsString();
    case Value::Kind::List:
      return a.AsList() == b.AsList();
    case Value::Kind::Map:
      return a.AsMap() == b.AsMap();
    case Value::Kind::Opaque:
      // Compares the shared pointers, not what they hold: copies of one opaque Value are equal,
      // while two separate Value::Of calls with the same contents are not.
      return a.AsOpaque().value == b.AsOpaque().value;
  }
  return false;
}

namespace {

constexpr std::size_t kMaxExpandedBytes = std::size_t{64} << 20;
// Bounds the recursion of both readers. The root is at depth 0, so a node at depth 1000 is still
// read and one at 1001 fails.
constexpr int kMaxDepth = 1000;

bool AllOf(std::string_view s, bool (*pred)(char)) {
  // An empty run does not count as digits, which keeps a lone "+" or "-" from being taken for an
  // integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An unsigned integer in `base` as Int when it fits the signed range, else Uint; nullopt on overflow.
std::optional<Value> UnsignedValue(std::string_view digits, int base, bool negative) {
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  // The end pointer must reach the end of the text, so a partly numeric string is refused as well
  // as an overflowing one.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive: a magnitude of 2^63 is allowed and
    // gives the smallest int64_t. Subtracting from 0 in unsigned arithmetic wraps instead of
    // overflowing, so u = 5 becomes 2^64 - 5, which casts to -5.
    if (u > kMaxPositive + 1) return std::nullopt;
    return Value(static_cast<int64_t>(0 - u));
  }
  if (u <= kMaxPositive) return Value(static_cast<int64_t>(u));
  return Value(u);
}

// Checks the whole shape: optional sign, digits on at least one side of an optional point, then an
// optional exponent that needs digits of its own. "1.", ".5" and "1e3" pass; ".", "1e" and "1.5x"
// do not. It runs ahead of from_chars, which would also accept words such as "inf" and "nan".
bool IsCoreFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Tries the types from narrowest to widest and falls back to text, so the order matters: plain
// digits also have the shape of a float and must be tested as an integer first.
Value PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);

  std::string_view v = s;
  bool negative = false;
  std::string_view unsigned_part = v;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    unsigned_part = v.substr(1);
  }
  // Leading zeros stay decimal, so "010" is 10. When the number does not fit, control falls
  // through to the float branch: "18446744073709551616" (2^64) ends up as a Float.
  if (AllOf(unsigned_part, IsDigit)) {
    if (auto iv = UnsignedValue(unsigned_part, 10, negative)) return *iv;
  }
  // Tested on the text with its sign, so "-0x10" is not hexadecimal and stays text. Unlike
  // decimal, a hexadecimal or octal number past 64 bits also stays text rather than becoming a
  // Float.
  if (v.size() > 2 && v[0] == '0' && v[1] == 'x' && AllOf(v.substr(2), IsHex)) {
    if (auto iv = UnsignedValue(v.substr(2), 16, false)) return *iv;
    return Value(s);
  }
  if (v.size() > 2 && v[0] == '0' && v[1] == 'o' && AllOf(v.substr(2), IsOctal)) {
    if (auto iv = UnsignedValue(v.substr(2), 8, false)) return *iv;
    return Value(s);
  }
  // Infinity takes a sign, as it is matched without it; the .nan test below uses the full text, so
  // "+.nan" is text.
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (unsigned_part == inf) {
      return Value(negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity());
    }
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  // A match guarantees at least one character, so v[0] can be read. The leading plus is dropped
  // because from_chars accepts a minus but not a plus.
  if (IsCoreFloat(v)) {
    // Integers too large for 64 bits land here too.
    std::string_view f = v[0] == '+' ? v.substr(1) : v;
    double d = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), d);
    if (p == f.data() + f.size() && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
      if (ec == std::errc::result_out_of_range && std::abs(d) > 1) {
        d = d < 0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      }
      return Value(d);
    }
  }
  return Value(s);
}

class YamlReader {
 public:
  Result<Value> Read(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) return Fail(fmt::format("yaml: exceeded max depth of {}", kMaxDepth));
    // Charged on every visit, before anything is built, so a subtree reached through several
    // aliases is paid for each time.
    if (!Charge(sizeof(Value))) return Fail(TooLarge());
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar: {
        if (!Charge(n.Scalar().size())) return Fail(TooLarge());
        const std::string& tag = n.Tag();
        // These tags keep the text as written, with no type detection: a quoted "true" remains a
        // String, and binary data is left in its encoded form. Other tags are ignored and the text
        // alone decides, so "!!float 3" gives Int 3.
        if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "tag:yaml.org,2002:binary") {
          return Value(n.Scalar());
        }
        return PlainScalar(n.Scalar());
      }
      case YAML::NodeType::Sequence: {
        List list;
        list.reserve(n.size());
        for (const YAML::Node& item : n) {
          auto v = Read(item, depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return Value(std::move(list));
      }
      case YAML::NodeType::Map:
        return ReadMap(n, depth);
    }
    return Value();
  }

 private:
  // The bytes the tree takes: aliases let a small document name one large subtree many times, and the
  // tree holds a copy for each.
  bool Charge(std::size_t n) {
    bytes_ += n;
    return bytes_ <= kMaxExpandedBytes;
  }
  static common::Error TooLarge() {
    return common::Errorf("yaml: document expands to more than {} bytes", kMaxExpandedBytes);
  }

  // A plain "<<" key (or one tagged !!merge) merges the maps its value names into this one.
  static bool IsMergeKey(const YAML::Node& key) {
    // The tag separates a plain << from a quoted one: a quoted key does not carry "?" and stays an
    // ordinary text key.
    if (!key.IsScalar() || key.Scalar() != "<<") return false;
    return key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge";
  }

  // Works in two passes, because a merge may stand before a key that overrides it. The first reads
  // the map's own entries and notes where merges stood; the second reads the merged maps and
  // splices them in. For {a: 1, <<: {a: 2, b: 3}, c: 4}, map holds a and c, the merge is noted at
  // index 1, and the result is a: 1, b: 3, c: 4.
  Result<Value> ReadMap(const YAML::Node& n, int depth) {
    Map map;
    map.reserve(n.size());
    std::unordered_set<std::string> seen;
    // Each merge with the index of `map` it stands at; merged entries go there.
    std::vector<std::pair<std::size_t, YAML::Node>> merges;
    for (auto it = n.begin(); it != n.end(); ++it) {
      // Handled before the duplicate check, so a map may hold several merge keys.
      if (IsMergeKey(it->first)) {
        merges.emplace_back(map.size(), it->second);
        continue;
      }
      if (!Charge(sizeof(MapEntry))) return Fail(TooLarge());
      Value key;
      // Scalar keys skip PlainScalar, so 1 and true become the keys "1" and "true". A null key
      // becomes empty text and therefore clashes with an explicit "" key.
      if (it->first.IsScalar()) {
        if (!Charge(it->first.Scalar().size())) return Fail(TooLarge());
        key = Value(it->first.Scalar());
      } else if (it->first.IsNull()) {
        key = Value("");
      } else {
        auto k = Read(it->first, depth + 1);
        if (!k) return k;
        key = std::move(*k);
      }
      // The insertion also fills the set that the merge step later uses to let these keys win.
      // Marks count lines from zero, hence the + 1 in the message.
      if (key.kind() == Value::Kind::String && !seen.insert(key.AsString()).second) {
        return Fail(fmt::format("yaml: line {}: mapping key \"{}\" already defined",
                                it->first.Mark().line + 1, key.AsString()));
      }
      auto v = Read(it->second, depth + 1);
      if (!v) return v;
      map.push_back({std::move(key), std::move(*v)});
    }
    if (merges.empty()) return Value(std::move(map));

    // Keys written in the map win over merged ones; among merged maps the earlier wins.
    // Keys that are not text (a list or map written as a key) are compared by kind and JSON form.
    std::unordered_set<std::string> seen_other;
    auto other_key = [](const Value& key) {
      return fmt::format("{}:{}", static_cast<int>(key.kind()), DumpJSON(ToJson(key)));
    };
    for (const MapEntry& e : map) {
      if (e.key.kind() != Value::Kind::String) seen_other.insert(other_key(e.key));
    }
    // True when `key` is taken; takes it otherwise.
    auto take = [&](const Value& key) {
      if (key.kind() == Value::Kind::String) return !seen.insert(key.AsString()).second;
      return !seen_other.insert(other_key(key)).second;
    };
    // One bucket for each merge, so its entries can be put back at the position where that merge
    // was written.
    std::vector<Map> merged_at(merges.size());
    std::size_t merged_count = 0;
    for (std::size_t i = 0; i < merges.size(); ++i) {
      const YAML::Node& src = merges[i].second;
      std::vector<Value> sources;
      if (src.IsMap()) {
        // Reading the source through Read resolves its own merges first. The IsMap test ahead of
        // it guarantees that AsMap below gets a Map.
        auto v = Read(src, depth + 1);
        if (!v) return v;
        sources.push_back(std::move(*v));
      } else if (src.IsSequence()) {
        for (const YAML::Node& item : src) {
          // A list inside the list is refused too. The error gives the line of the whole merge
          // value, not of the item.
          if (!item.IsMap()) return Fail(MergeError(src));
          auto v = Read(item, depth + 1);
          if (!v) return v;
          sources.push_back(std::move(*v));
        }
      } else {
        return Fail(MergeError(src));
      }
      for (const Value& m : sources) {
        for (const MapEntry& e : m.AsMap()) {
          // Taking the key here is what makes later sources lose to earlier ones, across list
          // items and across separate merge keys.
          if (take(e.key)) continue;
          if (!Charge(sizeof(MapEntry))) return Fail(TooLarge());
          merged_at[i].push_back(e);
          ++merged_count;
        }
      }
    }
    Map out;
    out.reserve(map.size() + merged_count);
    std::size_t next = 0;
    // Runs one step past the last entry so that merges written after it are still emitted. The
    // recorded indexes never decrease, since map only grew while they were noted, so a single
    // cursor is enough; merges at the same index come out in written order.
    for (std::size_t i = 0; i <= map.size(); ++i) {
      for (; next < merges.size() && merges[next].first == i; ++next) {
        for (MapEntry& e : merged_at[next]) out.push_back(std::move(e));
      }
      if (i < map.size()) out.push_back(std::move(map[i]));
    }
    return Value(std::move(out));
  }

  static common::Error MergeError(const YAML::Node& value) {
    return common::Errorf("yaml: line {}: map merge requires map or sequence of maps as the value",
                          value.Mark().line + 1);
  }

  // Only ever grows, even when a merged entry is dropped, so a reader serves one document.
  // FromYaml makes a new one for each call.
  std::size_t bytes_ = 0;
};

}  // namespace

Result<Value> FromYaml(const YAML::Node& node) { return YamlReader().Read(node, 0); }

Result<Value> ParseYaml(std::string_view text) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
  // Walking the nodes can throw as well as loading them, so both steps turn library exceptions
  // into an error result. A direct call to FromYaml has no such guard.
  try {
    return FromYaml(node);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
}

namespace {

// Keeps no byte total: JSON has no aliases, so the tree cannot repeat a part that the input holds
// once.
Result<Value> ReadJson(const nlohmann::json& j, int depth) {
  if (depth > kMaxDepth) return Fail(fmt::format("json: exceeded max depth of {}", kMaxDepth));
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<int64_t>());
    // The parser stores non-negative integers as unsigned. Moving those that fit to Int makes a
    // JSON 5 equal to a YAML 5, which operator== would otherwise treat as different kinds.
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value(static_cast<int64_t>(u));
      }
      return Value(u);
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      List list;
      list.reserve(j.size());
      for (const auto& e : j) {
        auto v = ReadJson(e, depth + 1);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      Map map;
      map.reserve(j.size());
      // Entries come in the JSON object's own iteration order, which for this type is sorted by
      // key, not the order of the text.
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = ReadJson(it.value(), depth + 1);
        if (!v) return v;
        map.push_back({Value(it.key()), std::move(*v)});
      }
      return Value(std::move(map));
    }
    // Null lands here, and so do binary and discarded values.
    default:
      return Value();
  }
}

}  // namespace

Result<Value> FromJson(const nlohmann::json& j) { return ReadJson(j, 0); }

std::string KeyString(const Value& k) {
  switch (k.kind()) {
    case Value::Kind::String:
      return k.AsString();
    case Value::Kind::Bool:
      return k.AsBool() ? "true" : "false";
    case Value::Kind::Int:
      return std::to_string(k.AsInt());
    case Value::Kind::Uint:
      return std::to_string(k.AsUint());
    case Value::Kind::Float:
      return fmt::format("{}", k.AsFloat());
    default:
      // Null, list, map and opaque keys use their JSON text, which makes this function and ToJson
      // recursive through each other.
      return DumpJSON(ToJson(k));
  }
}

nlohmann::json ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.AsBool();
    case Value::Kind::Int:
      return v.AsInt();
    case Value::Kind::Uint:
      return v.AsUint();
    case Value::Kind::Float:
      return v.AsFloat();
    case Value::Kind::String:
      return v.AsString();
    case Value::Kind::List: {
      // Starting from an explicit array, and from an explicit object for maps, makes an empty
      // container come out as [] or {} instead of null.
      nlohmann::json a = nlohmann::json::array();
      for (const Value& e : v.AsList()) a.push_back(ToJson(e));
      return a;
    }
    case Value::Kind::Map: {
      nlohmann::json o = nlohmann::json::object();
      // Different keys can share one text, such as Int 1 and String "1"; the later entry then
      // overwrites the earlier.
      for (const MapEntry& e : v.AsMap()) o[KeyString(e.key)] = ToJson(e.value);
      return o;
    }
    case Value::Kind::Opaque:
      return nullptr;
  }
  return nullptr;
}

}  // namespace common::structure
