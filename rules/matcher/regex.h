// Case-insensitive regular expressions (PCRE2, backtracking) for the domain and process rules.
//
// Patterns come from configurations and downloaded rule sets, so matching is bounded: a search that
// needs more than kMatchLimit backtracking steps or kHeapLimitKiB of memory fails, and a failed search
// counts as no match.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rules::matcher {

inline constexpr uint32_t kMatchLimit = 100000;
inline constexpr uint32_t kHeapLimitKiB = 4096;

class Regex {
 public:
  // Compiles with case-insensitive UTF-8 matching; the engine's compile error is returned as it
  // reports it, with the offset into the pattern.
  static common::Result<Regex> Compile(std::string_view pattern);

  // True when the expression matches anywhere in `text` (no implied anchors). Safe from any thread.
  bool Search(std::string_view text) const;
  const std::string& Source() const { return source_; }

 private:
  struct Code;
  Regex(std::string source, std::shared_ptr<const Code> code) : source_(std::move(source)), code_(code) {}
  std::string source_;
  std::shared_ptr<const Code> code_;
};

}  // namespace rules::matcher
