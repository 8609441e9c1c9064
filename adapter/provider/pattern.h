// Case-sensitive regular expressions (PCRE2, backtracking) over proxy names: group filters and the
// name filters of registered health-check URLs. A name matches when the pattern matches anywhere in
// it. Matching is bounded like the rule engine's; a search that hits a limit counts as no match.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace adapter::provider {

class Pattern {
 public:
  static common::Result<Pattern> Compile(std::string_view pattern);

  bool Search(std::string_view text) const;
  // Every match, from the start, replaced by `target`, in which $1, ${1}, $name and ${name} insert
  // the groups (an unknown or unset group inserts nothing) and $$ a dollar sign.
  common::Result<std::string> ReplaceAll(std::string_view text, std::string_view target) const;
  const std::string& Source() const { return source_; }

 private:
  struct Code;
  Pattern(std::string source, std::shared_ptr<const Code> code)
      : source_(std::move(source)), code_(std::move(code)) {}
  std::string source_;
  std::shared_ptr<const Code> code_;
};

}  // namespace adapter::provider
