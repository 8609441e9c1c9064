// Lock-free values that running connections read while the configuration changes them, with the JSON
// form of the value they hold. YAML forms are in common/atomic/yaml.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_dump.h"

namespace common::atomic {

namespace detail {
// Parses `text` as JSON and converts it with `get`; a parse or type error becomes an Error.
template <typename T, typename Get>
Result<T> DecodeJSON(std::string_view text, Get get) {
  try {
    return get(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}
// Strict readers that throw the JSON library's errors, as its own readers do.
template <typename BasicJsonType>
bool ReadBool(const BasicJsonType& j) {
  if (!j.is_boolean()) {
    throw BasicJsonType::type_error::create(302, std::string("type must be boolean, but is ") + j.type_name(),
                                            &j);
  }
  return j.template get<bool>();
}
template <typename BasicJsonType>
int64_t ReadInt64(const BasicJsonType& j) {
  if (j.is_number_unsigned() && j.template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    throw BasicJsonType::out_of_range::create(406, "number out of range of int64: " + DumpJSON(j), &j);
  }
  if (!j.is_number_integer()) {
    throw BasicJsonType::type_error::create(
        302, std::string("type must be an integer, but is ") + j.type_name(), &j);
  }
  return j.template get<int64_t>();
}
}  // namespace detail

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const { return v_.load(); }
  void Store(bool v) { v_.store(v); }
  // Stores `v` and returns the previous value.
  bool Swap(bool v) { return v_.exchange(v); }
  std::string String() const { return Load() ? "true" : "false"; }

  std::string MarshalJSON() const { return String(); }
  // A JSON boolean; anything else is an error and leaves the value unchanged.
  Result<void> UnmarshalJSON(std::string_view text);

 private:
  std::atomic<bool> v_{false};
};

class Int64 {
 public:
  Int64() = default;
  explicit Int64(int64_t v) : v_(v) {}
  Int64(const Int64&) = delete;
  Int64& operator=(const Int64&) = delete;

  // Adds atomically and returns the new value.
  int64_t Add(int64_t delta) { return v_.fetch_add(delta) + delta; }
  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.store(v); }
  std::string String() const { return std::to_string(Load()); }

  std::string MarshalJSON() const { return String(); }
  // A JSON integer within 64 signed bits; anything else is an error and leaves the value unchanged.
  Result<void> UnmarshalJSON(std::string_view text);

 private:
  std::atomic<int64_t> v_{0};
};

// An enumeration held in a 32-bit atomic integer; zero (the enumeration's value 0) initially.
template <typename E>
class Int32Enum {
 public:
  Int32Enum() = default;
  explicit Int32Enum(E v) : v_(static_cast<int32_t>(v)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  E Load() const { return static_cast<E>(v_.load()); }
  void Store(E v) { v_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> v_{0};
};

// Any value type T held through a separately stored copy whose reference is swapped atomically:
// readers see the old or the new value whole. Before the first store the value is T{}.
template <typename T>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T v) { Store(std::move(v)); }
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  T Load() const {
    auto p = p_.load();
    return p ? *p : T{};
  }
  void Store(T v) { p_.store(std::make_shared<const T>(std::move(v))); }

  // Replaces the held value (T{} before any store) with `next` if it equals `old`; false as soon as the
  // held value differs from `old`.
  bool CompareAndSwap(const T& old, T next) {
    auto replacement = std::make_shared<const T>(std::move(next));
    auto current = p_.load();
    for (;;) {
      bool equal = current ? *current == old : T{} == old;
      if (!equal) return false;
      if (p_.compare_exchange_weak(current, replacement)) return true;
    }
  }

  std::string MarshalJSON() const { return DumpJSON(nlohmann::json(Load())); }
  // Decodes a T; on error the value is unchanged.
  Result<void> UnmarshalJSON(std::string_view text) {
    auto v = detail::DecodeJSON<T>(text, [](const nlohmann::json& j) { return j.get<T>(); });
    if (!v) return Fail(v.error());
    Store(std::move(*v));
    return {};
  }

 private:
  std::atomic<std::shared_ptr<const T>> p_;
};

template <typename BasicJsonType>
void to_json(BasicJsonType& j, const Bool& v) {
  j = v.Load();
}
template <typename BasicJsonType>
void from_json(const BasicJsonType& j, Bool& v) {
  v.Store(detail::ReadBool(j));
}
template <typename BasicJsonType>
void to_json(BasicJsonType& j, const Int64& v) {
  j = v.Load();
}
template <typename BasicJsonType>
void from_json(const BasicJsonType& j, Int64& v) {
  v.Store(detail::ReadInt64(j));
}
template <typename BasicJsonType, typename T>
void to_json(BasicJsonType& j, const TypedValue<T>& v) {
  j = v.Load();
}
template <typename BasicJsonType, typename T>
void from_json(const BasicJsonType& j, TypedValue<T>& v) {
  v.Store(j.template get<T>());
}

}  // namespace common::atomic
