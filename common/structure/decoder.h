// The option decoder: fills a typed option record from a configuration entry (a string-keyed map of
// the value tree), driven by the record's field descriptions.
//
// A record describes its fields with a static member:
//
//   struct HttpOption : BasicOption {
//     std::string Name;
//     uint16_t Port = 0;
//     std::optional<bool> TLS;
//     static void Describe(structure::Fields<HttpOption>& f) {
//       f.Base<BasicOption>("BasicOption")
//           .Field("Name", &HttpOption::Name, R"(proxy:"name")")
//           .Field("Port", &HttpOption::Port, R"(proxy:"port")")
//           .Field("TLS", &HttpOption::TLS, R"(proxy:"tls,omitempty")");
//     }
//   };
//
// Tags are written as `tagname:"key,flag,..."` pairs separated by spaces; a tag name a field lacks
// gives the field's own name as the key. Flags read: omitempty (optional key), squash (decode the
// nested record's fields as the outer record's) and remain (receives the entries no other field took).
//
// Target types: bool, integers, enumerations (by their integer value), float, double, std::string,
// std::vector, std::map / std::unordered_map, std::optional (a reference), described records, Value
// (stored as given). A type with `static Result<T> Parse(std::string_view)` or an ADL
// `Result<void> UnmarshalText(T&, std::string_view)` is parsed from text first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/quote.h"
#include "common/structure/value.h"

namespace common::structure {

using KeyReplacer = std::function<std::string(std::string_view)>;

// Replaces every "_" with "-".
const KeyReplacer& DefaultKeyReplacer();

struct Option {
  std::string TagName;
  bool WeaklyTypedInput = false;
  // Applied to keys before the comparison without regard to case; empty for none.
  structure::KeyReplacer KeyReplacer;
};

class Decoder;

namespace detail {

// Decoding failures travel as their text: records and maps join the texts of their parts.
using ErrText = std::optional<std::string>;

struct RecordInfo;

struct FieldInfo {
  std::string name;
  bool embedded = false;
  std::vector<std::pair<std::string, std::string>> tags;  // tag name, tag text
  std::string_view kind_name;
  // The address of the field inside the record at `record`.
  std::function<void*(void*)> member;
  ErrText (*decode)(const Decoder&, const std::string& path, const Value& in, void* field) = nullptr;
  // For a record field, or a reference to a record: the record's description, and the record inside
  // the field (nullptr when the reference is not set).
  const RecordInfo& (*record_info)() = nullptr;
  void* (*record_in)(void* field) = nullptr;

  std::string_view Tag(std::string_view tag_name) const;
};

struct RecordInfo {
  std::vector<FieldInfo> fields;
};

std::vector<std::pair<std::string, std::string>> ParseTags(std::string_view tags);

ErrText DecodeBool(const Decoder& d, const std::string& path, const Value& in, const std::string& type,
                   bool& out);
ErrText DecodeSigned(const Decoder& d, const std::string& path, const Value& in, int bits,
                     const std::string& type, int64_t& out);
ErrText DecodeUnsigned(const Decoder& d, const std::string& path, const Value& in, int bits,
                       const std::string& type, uint64_t& out);
ErrText DecodeFloat(const Decoder& d, const std::string& path, const Value& in, int bits,
                    const std::string& type, double& out);
ErrText DecodeText(const Decoder& d, const std::string& path, const Value& in, const std::string& type,
                   std::string& out);
// The text an input gives under the text rules, if it gives one.
std::optional<std::string> TextOf(const Decoder& d, const Value& in);
ErrText DecodeBase64(const std::string& path, const std::string& text, std::vector<uint8_t>& out);
ErrText DecodeRecord(const Decoder& d, const std::string& path, const Value& in, const RecordInfo& info,
                     void* record);
ErrText ParseError(const std::string& path, const std::string& type, const std::string& err);
ErrText NotSupported(std::string_view kind);
ErrText NotAMap(const std::string& path, const Value& in);
ErrText Unconvertible(const std::string& path, const std::string& type, const Value& in);
bool WeaklyTyped(const Decoder& d);
std::string IndexPath(const std::string& path, std::size_t i);
std::string KeyPath(const std::string& path, const Value& key);
std::string JoinErrors(const std::vector<std::string>& errs);

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

}  // namespace detail

template <typename T>
class Fields;

template <typename T>
concept Record = requires(Fields<T>& f) {
  T::Describe(f);
};

template <typename T>
concept ParsesItselfStatic = requires(std::string_view s) {
  { T::Parse(s) } -> std::same_as<Result<T>>;
};
template <typename T>
concept ParsesItselfAdl = requires(T& v, std::string_view s) {
  { UnmarshalText(v, s) } -> std::same_as<Result<void>>;
};
template <typename T>
concept ParsesItself = ParsesItselfStatic<T> || ParsesItselfAdl<T>;

namespace detail {

template <typename T>
constexpr std::string_view KindName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return KindName<std::underlying_type_t<T>>();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (std::is_same_v<T, int>) return "int";
    if constexpr (std::is_same_v<T, unsigned>) return "uint";
    if constexpr (sizeof(T) == 1) return s ? "int8" : "uint8";
    if constexpr (sizeof(T) == 2) return s ? "int16" : "uint16";
    if constexpr (sizeof(T) == 4) return s ? "int32" : "uint32";
    return s ? "int64" : "uint64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "slice";
  } else if constexpr (IsMap<T>::value) {
    return "map";
  } else if constexpr (IsOptional<T>::value) {
    return "ptr";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface";
  } else if constexpr (IsArray<T>::value) {
    return "array";
  } else {
    return "struct";
  }
}

template <typename T>
const RecordInfo& RecordOf();

template <typename T>
ErrText DecodeValue(const Decoder& d, const std::string& path, const Value& in, T& target);

template <typename T>
ErrText DecodeInto(const Decoder& d, const std::string& path, const Value& in, void* field) {
  return DecodeValue(d, path, in, *static_cast<T*>(field));
}

template <typename T>
ErrText ParseText(const std::string& path, const std::string& text, T& target) {
  if constexpr (ParsesItselfStatic<T>) {
    auto parsed = T::Parse(text);
    if (!parsed) return ParseError(path, TypeName<T>(), parsed.error().Text());
    target = std::move(*parsed);
  } else {
    auto r = UnmarshalText(target, std::string_view(text));
    if (!r) return ParseError(path, TypeName<T>(), r.error().Text());
  }
  return std::nullopt;
}

template <typename T>
ErrText DecodeValue(const Decoder& d, const std::string& path, const Value& in, T& target) {
  if (in.IsNull()) return std::nullopt;

  if constexpr (IsOptional<T>::value) {
    if (!target) target.emplace();
    return DecodeValue(d, path, in, *target);
  } else {
    if constexpr (ParsesItself<T>) {
      if (auto text = TextOf(d, in)) return ParseText(path, *text, target);
    }

    if constexpr (std::is_same_v<T, bool>) {
      return DecodeBool(d, path, in, TypeName<T>(), target);
    } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
      using I = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
      constexpr int bits = static_cast<int>(sizeof(I) * 8);
      if constexpr (std::is_signed_v<I>) {
        int64_t v = 0;
        if (auto err = DecodeSigned(d, path, in, bits, TypeName<T>(), v)) return err;
        target = static_cast<T>(static_cast<I>(v));
      } else {
        uint64_t v = 0;
        if (auto err = DecodeUnsigned(d, path, in, bits, TypeName<T>(), v)) return err;
        target = static_cast<T>(static_cast<I>(v));
      }
      return std::nullopt;
    } else if constexpr (std::is_floating_point_v<T>) {
      double v = 0;
      if (auto err = DecodeFloat(d, path, in, static_cast<int>(sizeof(T) * 8), TypeName<T>(), v)) return err;
      target = static_cast<T>(v);
      return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return DecodeText(d, path, in, TypeName<T>(), target);
    } else if constexpr (std::is_same_v<T, Value>) {
      target = in;
      return std::nullopt;
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      if constexpr (std::is_same_v<E, uint8_t>) {
        if (in.kind() == Value::Kind::String) return DecodeBase64(path, in.AsString(), target);
      }
      if (in.kind() != Value::Kind::List) return fmt::format("'{}' is not a slice", path);
      const List& list = in.AsList();
      T out(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        std::string elem_path = IndexPath(path, i);
        if (list[i].IsNull()) {
          if (!WeaklyTyped(d) && !IsVector<E>::value && !IsMap<E>::value) {
            return fmt::format("'{}' can not be null", elem_path);
          }
          continue;
        }
        if (auto err = DecodeValue(d, elem_path, list[i], out[i])) return err;
      }
      target = std::move(out);
      return std::nullopt;
    } else if constexpr (IsMap<T>::value) {
      if (in.kind() != Value::Kind::Map) return NotAMap(path, in);
      std::vector<std::string> errs;
      for (const MapEntry& e : in.AsMap()) {
        std::string entry_path = KeyPath(path, e.key);
        typename T::key_type key{};
        if (auto err = DecodeValue(d, entry_path, e.key, key)) {
          errs.push_back(std::move(*err));
          continue;
        }
        if (e.value.IsNull()) {
          errs.push_back(fmt::format("filed {} invalid", entry_path));
          continue;
        }
        typename T::mapped_type value{};
        if (auto err = DecodeValue(d, entry_path, e.value, value)) {
          errs.push_back(std::move(*err));
          continue;
        }
        target.insert_or_assign(std::move(key), std::move(value));
      }
      if (!errs.empty()) return JoinErrors(errs);
      return std::nullopt;
    } else if constexpr (Record<T>) {
      if (in.kind() == Value::Kind::Opaque) {
        if (const T* same = std::any_cast<T>(in.AsOpaque().value.get())) {
          target = *same;
          return std::nullopt;
        }
      }
      return DecodeRecord(d, path, in, RecordOf<T>(), &target);
    } else if constexpr (IsArray<T>::value) {
      return NotSupported(KindName<T>());
    } else if constexpr (ParsesItself<T>) {
      // Input that gives no text meets the record rules: only a map would do, and since a map names
      // nothing such a value holds, it is refused too rather than silently ignored.
      if (in.kind() == Value::Kind::Opaque) {
        if (const T* same = std::any_cast<T>(in.AsOpaque().value.get())) {
          target = *same;
          return std::nullopt;
        }
      }
      if (in.kind() != Value::Kind::Map) return NotAMap(path, in);
      return Unconvertible(path, TypeName<T>(), in);
    } else {
      static_assert(sizeof(T) == 0, "type cannot be decoded: describe it or give it a text parser");
    }
  }
}

}  // namespace detail

// The field descriptions of record type T, in declaration order.
template <typename T>
class Fields {
 public:
  template <typename M>
  Fields& Field(std::string_view name, M T::*member, std::string_view tags = {}) {
    Add<M>(name, false, tags, [member](void* r) -> void* { return &(static_cast<T*>(r)->*member); });
    return *this;
  }

  // A record included whole as a member, like an embedded record.
  template <typename M>
  Fields& Embed(std::string_view name, M T::*member, std::string_view tags = {}) {
    Add<M>(name, true, tags, [member](void* r) -> void* { return &(static_cast<T*>(r)->*member); });
    return *this;
  }

  // A base class of T, included as an embedded record.
  template <typename B>
  Fields& Base(std::string_view name, std::string_view tags = {}) {
    static_assert(std::is_base_of_v<B, T>);
    Add<B>(name, true, tags, [](void* r) -> void* { return static_cast<B*>(static_cast<T*>(r)); });
    return *this;
  }

  detail::RecordInfo Build() && { return std::move(info_); }

 private:
  template <typename M>
  void Add(std::string_view name, bool embedded, std::string_view tags, std::function<void*(void*)> member) {
    detail::FieldInfo f;
    f.name = std::string(name);
    f.embedded = embedded;
    f.tags = detail::ParseTags(tags);
    f.member = std::move(member);
    f.decode = &detail::DecodeInto<M>;
    if constexpr (Record<M>) {
      f.kind_name = "struct";
      f.record_info = &detail::RecordOf<M>;
      f.record_in = [](void* p) -> void* { return p; };
    } else if constexpr (detail::IsOptional<M>::value) {
      f.kind_name = "ptr";
      if constexpr (Record<typename M::value_type>) {
        f.record_info = &detail::RecordOf<typename M::value_type>;
        f.record_in = [](void* p) -> void* {
          auto& o = *static_cast<M*>(p);
          return o ? &*o : nullptr;
        };
      }
    } else {
      f.kind_name = detail::KindName<M>();
    }
    info_.fields.push_back(std::move(f));
  }

  detail::RecordInfo info_;
};

namespace detail {
template <typename T>
const RecordInfo& RecordOf() {
  static const RecordInfo info = [] {
    Fields<T> f;
    T::Describe(f);
    return std::move(f).Build();
  }();
  return info;
}
}  // namespace detail

class Decoder {
 public:
  explicit Decoder(Option option) : option_(std::move(option)) {}

  // Fills `*dst` from `src`. Keys `src` lacks leave their fields as they were; keys no field asks for
  // are ignored. On error the record is partly written and should be discarded.
  template <typename T>
  Result<void> Decode(const Value& src, T* dst) const {
    if (dst == nullptr) return Fail(std::string(kErrNotPointer));
    if (auto err = detail::DecodeValue(*this, std::string(), src, *dst)) return Fail(std::move(*err));
    return {};
  }

  const Option& option() const { return option_; }

  static constexpr std::string_view kErrNotPointer = "decode must recive a ptr struct";

 private:
  Option option_;
};

inline Decoder NewDecoder(Option option) { return Decoder(std::move(option)); }

// The engine's decoders, all weakly typed; "proxy" and "inbound" read "_" in keys as "-".
const Decoder& ProxyDecoder();
const Decoder& InboundDecoder();
const Decoder& GroupDecoder();
const Decoder& ProviderDecoder();
const Decoder& ObfsDecoder();

}  // namespace common::structure
