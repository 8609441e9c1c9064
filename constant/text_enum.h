// Shared machinery of the enumerations with a text form: `String(v)` overloads found by argument-
// dependent lookup give the text; this header makes fmt print that text and lets a header declare the
// JSON writer and reader of an enumeration in one line.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace constant {

template <typename T>
concept TextEnum = std::is_enum_v<T> && requires(T v) {
  { String(v) } -> std::convertible_to<std::string_view>;
};

// Enumerations with a text reader also answer `UnmarshalText(T&, text)`.
template <typename T>
concept TextReadEnum = TextEnum<T> && requires(T& v, std::string_view s) {
  { UnmarshalText(v, s) } -> std::same_as<common::Result<void>>;
};

// Lower-cases ASCII letters, the way text readers normalise configuration text.
std::string ToLowerASCII(std::string_view s);

}  // namespace constant

template <constant::TextEnum T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(T v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(String(v), ctx);
  }
};

// The JSON form of an enumeration is its text. The reader, for enumerations that have one, throws the
// JSON library's other_error with the reader's error text, as the library's own readers do.
#define KORVEX_ENUM_JSON_WRITER(T)             \
  template <typename BasicJsonType>            \
  void to_json(BasicJsonType& j, const T& v) { \
    j = std::string(String(v));                \
  }
#define KORVEX_ENUM_JSON(T)                                                \
  KORVEX_ENUM_JSON_WRITER(T)                                               \
  template <typename BasicJsonType>                                        \
  void from_json(const BasicJsonType& j, T& v) {                           \
    auto text = j.template get<std::string>();                             \
    T parsed{};                                                            \
    if (auto r = UnmarshalText(parsed, text); !r) {                        \
      throw BasicJsonType::other_error::create(501, r.error().Text(), &j); \
    }                                                                      \
    v = parsed;                                                            \
  }
