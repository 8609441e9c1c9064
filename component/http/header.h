// A header list with case-insensitive names, in the order the fields were added.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace component::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of `name` with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace component::http
