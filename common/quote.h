// Go-style text conversions for messages: %q (Quote), %T (TypeName), pieces of %#v, and unsigned
// decimal parsing with the platform parser's error texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "log/quote.h"

namespace common {

// The text quoting itself lives in the lowest layer, the logger, which prints every value with it.
using logging::DecodeRune;
using logging::IsPrint;
using logging::Quote;

// An unsigned decimal number of at most `bit_size` bits; errors read
// "strconv.ParseUint: parsing \"x\": invalid syntax" or "...: value out of range".
Result<uint64_t> ParseUint(std::string_view s, int bit_size = 64);

// The %#v form of a list of texts: []string{"a", "b"}; an unset list is []string(nil).
std::string GoStringList(const std::optional<std::vector<std::string>>& list);

// Type names as messages print them (%T): "string", "bool", "int", "int64", "uint16", "float64",
// "[]string", "map[string]interface {}", "*T".
//
// A type names itself with a member `static constexpr std::string_view kTypeName = "pkg.Name";`,
// or by a specialisation of TypeNameOf:
//   template <> struct common::TypeNameOf<MyType> { static std::string Get() { return "pkg.MyType"; } };
// Anything else falls back to its C++ name with the innermost namespace as package: constant::TUNStack
// prints "constant.TUNStack", common::net::Addr "net.Addr"; template instances keep their C++ name.
template <typename T, typename = void>
struct TypeNameOf;

template <typename T>
std::string TypeName() {
  return TypeNameOf<std::remove_cvref_t<T>>::Get();
}
template <typename T>
std::string TypeName(const T&) {
  return TypeName<T>();
}

namespace detail {
std::string FallbackTypeName(const char* mangled);
template <typename T>
inline constexpr bool kHasTypeName = requires {
  T::kTypeName;
};
}  // namespace detail

template <typename T, typename>
struct TypeNameOf {
  static std::string Get() {
    if constexpr (detail::kHasTypeName<T>) {
      return std::string(T::kTypeName);
    } else {
      return detail::FallbackTypeName(typeid(T).name());
    }
  }
};

#define KORVEX_GO_TYPE_NAME(T, NAME)          \
  template <>                                 \
  struct TypeNameOf<T> {                      \
    static std::string Get() { return NAME; } \
  }
KORVEX_GO_TYPE_NAME(bool, "bool");
KORVEX_GO_TYPE_NAME(std::string, "string");
KORVEX_GO_TYPE_NAME(std::string_view, "string");
KORVEX_GO_TYPE_NAME(const char*, "string");
KORVEX_GO_TYPE_NAME(char, "int8");
KORVEX_GO_TYPE_NAME(signed char, "int8");
KORVEX_GO_TYPE_NAME(unsigned char, "uint8");
KORVEX_GO_TYPE_NAME(short, "int16");
KORVEX_GO_TYPE_NAME(unsigned short, "uint16");
KORVEX_GO_TYPE_NAME(int, "int");
KORVEX_GO_TYPE_NAME(unsigned int, "uint");
KORVEX_GO_TYPE_NAME(long, "int64");
KORVEX_GO_TYPE_NAME(unsigned long, "uint64");
KORVEX_GO_TYPE_NAME(long long, "int64");
KORVEX_GO_TYPE_NAME(unsigned long long, "uint64");
KORVEX_GO_TYPE_NAME(float, "float32");
KORVEX_GO_TYPE_NAME(double, "float64");
KORVEX_GO_TYPE_NAME(std::nullptr_t, "<nil>");
// The address types of common/netip.h, named as the platform's address package names them.
class IP;
class AddrPort;
class Prefix;
KORVEX_GO_TYPE_NAME(IP, "netip.Addr");
KORVEX_GO_TYPE_NAME(AddrPort, "netip.AddrPort");
KORVEX_GO_TYPE_NAME(Prefix, "netip.Prefix");
#undef KORVEX_GO_TYPE_NAME

template <typename T>
struct TypeNameOf<std::vector<T>> {
  static std::string Get() { return "[]" + TypeName<T>(); }
};
template <typename T>
struct TypeNameOf<std::optional<T>> {
  static std::string Get() { return "*" + TypeName<T>(); }
};
template <typename K, typename V>
struct TypeNameOf<std::map<K, V>> {
  static std::string Get() { return "map[" + TypeName<K>() + "]" + TypeName<V>(); }
};
template <typename K, typename V>
struct TypeNameOf<std::unordered_map<K, V>> {
  static std::string Get() { return "map[" + TypeName<K>() + "]" + TypeName<V>(); }
};

}  // namespace common
