// Test-only writer of MaxMind DB files: a binary search tree of 24-bit records, the data section and
// the metadata, enough for the country and ASN layouts the readers know. IPv4 networks of an IPv6
// tree sit below ::/96, where readers look IPv4 addresses up.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace component::mmdb::testutil {

// A value to be encoded, where kind tells which member counts: s for texts, u for unsigned numbers
// and Bool, i for Int32, map and array for the containers. The map is a list of pairs, so keys are
// written in the order given and duplicates are not merged.
struct Value {
  enum class Kind { String, Uint16, Uint32, Uint64, Int32, Bool, Map, Array };
  Kind kind = Kind::String;
  std::string s;
  uint64_t u = 0;
  int32_t i = 0;
  std::vector<std::pair<std::string, Value>> map;
  std::vector<Value> array;

  // Defaulted below the class: clang would check the members' default construction while Value is
  // still incomplete.
  Value();

  static Value Of(Kind kind) {
    Value v;
    v.kind = kind;
    return v;
  }
  static Value Str(std::string text) {
    Value v = Of(Kind::String);
    v.s = std::move(text);
    return v;
  }
  static Value Number(Kind kind, uint64_t n) {
    Value v = Of(kind);
    v.u = n;
    return v;
  }
  static Value U16(uint16_t n) { return Number(Kind::Uint16, n); }
  static Value U32(uint32_t n) { return Number(Kind::Uint32, n); }
  static Value U64(uint64_t n) { return Number(Kind::Uint64, n); }
  static Value Bool(bool b) { return Number(Kind::Bool, b ? 1 : 0); }
  static Value I32(int32_t n) {
    Value v = Of(Kind::Int32);
    v.i = n;
    return v;
  }
  static Value Map(std::vector<std::pair<std::string, Value>> m) {
    Value v = Of(Kind::Map);
    v.map = std::move(m);
    return v;
  }
  static Value Array(std::vector<Value> a) {
    Value v = Of(Kind::Array);
    v.array = std::move(a);
    return v;
  }
};

inline Value::Value() = default;

namespace detail {

// Writes the bytes that precede a value: the type in the upper three bits and the size in the
// lower five. Types above 7 leave the type bits zero and put type - 7 in a second byte, so an
// array (11) of two elements gives 02 04. A text of 30 bytes gives 5D 01, as sizes from 29 up
// continue in extra bytes.
inline void Control(std::string& out, int type, size_t size) {
  const int direct = type <= 7 ? type : 0;
  uint8_t size_bits;
  std::string extra;
  if (size < 29) {
    size_bits = static_cast<uint8_t>(size);
  } else if (size < 29 + 256) {
    size_bits = 29;
    extra.push_back(static_cast<char>(size - 29));
  } else if (size < 285 + 65536) {
    size_bits = 30;
    const size_t v = size - 285;
    extra += {static_cast<char>(v >> 8), static_cast<char>(v)};
  } else {
    // Sizes from 65821, which is 285 + 65536, take three extra bytes; the largest that fits is
    // 16843036.
    size_bits = 31;
    const size_t v = size - 65821;
    extra += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  out.push_back(static_cast<char>((direct << 5) | size_bits));
  // The extended type has to come before the extra size bytes, as readers expect them in that
  // order.
  if (type > 7) out.push_back(static_cast<char>(type - 7));
  out += extra;
}

// Writes the number big-endian without leading zero bytes, and the byte count becomes the size.
// 13335 takes the two bytes 34 17; 0 has size 0 and no bytes at all.
inline void Unsigned(std::string& out, int type, uint64_t v) {
  std::string bytes;
  for (; v != 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
  Control(out, type, bytes.size());
  out += bytes;
}

}  // namespace detail

// Appends the value to out, calling itself for nested values. Containers store their number of
// entries, not their length in bytes.
inline void Encode(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind) {
    case K::String:
      detail::Control(out, 2, v.s.size());
      out += v.s;
      break;
    case K::Uint16:
      detail::Unsigned(out, 5, v.u);
      break;
    case K::Uint32:
      detail::Unsigned(out, 6, v.u);
      break;
    case K::Uint64:
      detail::Unsigned(out, 9, v.u);
      break;
    case K::Int32: {
      const auto u = static_cast<uint32_t>(v.i);
      // Always four bytes in two's complement, so -1 is written as FF FF FF FF.
      detail::Control(out, 8, 4);
      out += {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
              static_cast<char>(u)};
      break;
    }
    case K::Bool:
      // A boolean has no bytes of its own: the size field carries the 0 or 1.
      detail::Control(out, 14, v.u);
      break;
    case K::Map:
      detail::Control(out, 7, v.map.size());
      for (const auto& [key, value] : v.map) {
        Encode(out, Value::Str(key));
        Encode(out, value);
      }
      break;
    case K::Array:
      detail::Control(out, 11, v.array.size());
      for (const Value& e : v.array) Encode(out, e);
      break;
  }
}

// Builds the tree in memory, then serialises it. In a node a record of 0 or more is the index of
// another node, kEmpty means no network, and -2 or less marks data. Insert wider networks before
// the narrower ones inside them, since a later wide network replaces the whole branch below it.
class Writer {
 public:
  explicit Writer(std::string_view database_type, int ip_version = 6)
      : type_(database_type), ip_version_(ip_version), nodes_(1, {kEmpty, kEmpty}) {}

  // A network given as 4 or 16 address bytes and its prefix length.
  void Insert(const std::vector<uint8_t>& ip, int prefix, const Value& value) {
    std::vector<uint8_t> addr = ip;
    if (ip_version_ == 6 && ip.size() == 4) {
      addr.insert(addr.begin(), 12, 0);
      prefix += 96;
    }
    std::string encoded;
    Encode(encoded, value);
    // Taken before the data is appended, so it marks where this record starts: offset 0 gives -2
    // and offset 10 gives -12.
    const int64_t leaf = kDataBase - static_cast<int64_t>(data_.size());
    data_ += encoded;
    size_t node = 0;
    for (int bit = 0; bit < prefix; ++bit) {
      // Bits are walked from the highest down: bit 7 is the lowest bit of the first byte, bit 8
      // the highest of the second.
      const int side = (addr[bit / 8] >> (7 - bit % 8)) & 1;
      if (bit == prefix - 1) {
        nodes_[node][side] = leaf;
        break;
      }
      int64_t next = nodes_[node][side];
      if (next < 0) {  // empty or a wider network: split it into a node of its own
        // Both sides inherit the old record, so the rest of a wider network keeps its answer. The
        // push can move the nodes, which is why the parent is reached by index again afterwards.
        nodes_.push_back({next, next});
        next = static_cast<int64_t>(nodes_.size() - 1);
        nodes_[node][side] = next;
      }
      node = static_cast<size_t>(next);
    }
  }

  // Lays out the file as tree, separator, data, marker and metadata. It changes nothing, so more
  // networks can be inserted afterwards.
  std::string Bytes() const {
    const uint64_t count = nodes_.size();
    std::string out;
    auto record = [&](int64_t r) {
      uint64_t v;
      if (r >= 0) {
        v = static_cast<uint64_t>(r);
      } else if (r == kEmpty) {
        // A record equal to the node count tells readers that nothing was found.
        v = count;
      } else {
        // Data records count on past the nodes and the 16 separator bytes: with 120 nodes, offset
        // 0 is stored as 136.
        v = count + 16 + static_cast<uint64_t>(kDataBase - r);
      }
      out += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    for (const auto& n : nodes_) {
      record(n[0]);
      record(n[1]);
    }
    out += std::string(16, '\0');
    out += data_;
    // Readers find the metadata by this marker near the end of the file, so it has to follow the
    // data.
    out += "\xAB\xCD\xEFMaxMind.com";
    Encode(out, Value::Map({
                    {"binary_format_major_version", Value::U16(2)},
                    {"binary_format_minor_version", Value::U16(0)},
                    {"build_epoch", Value::U64(1700000000)},
                    {"database_type", Value::Str(type_)},
                    {"description", Value::Map({{"en", Value::Str("test database")}})},
                    {"ip_version", Value::U16(static_cast<uint16_t>(ip_version_))},
                    {"languages", Value::Array({Value::Str("en")})},
                    {"node_count", Value::U32(static_cast<uint32_t>(count))},
                    {"record_size", Value::U16(24)},
                }));
    return out;
  }

 private:
  static constexpr int64_t kEmpty = -1;
  static constexpr int64_t kDataBase = -2;  // kDataBase - offset marks data at that offset

  std::string type_;
  int ip_version_;
  std::vector<std::array<int64_t, 2>> nodes_;
  std::string data_;
};

}  // namespace component::mmdb::testutil
