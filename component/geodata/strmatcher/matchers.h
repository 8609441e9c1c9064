// Single string matchers of the four pattern kinds. Every comparison is byte-exact (case-sensitive);
// regular expressions are RE2 syntax and match anywhere in the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace component::geodata::strmatcher {

enum class Type : uint8_t { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

// Shared read-only by any number of threads once made.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  virtual std::string String() const = 0;
};

// Full, Substr and Domain always succeed; Regex returns the compile error. Any other kind is a
// programming error ("Unknown type").
common::Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern);

// The text ends with `pattern` and is either exactly it or has "." just before it.
bool MatchDomain(std::string_view pattern, std::string_view text);

}  // namespace component::geodata::strmatcher
