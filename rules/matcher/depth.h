// Bounds on nesting, so that no rule text and no configuration can overflow the stack.
//
// Parsing: logic rules nest at most kMaxParseDepth levels; a deeper line is a parse error.
// Matching: logic rules, sub-rule lists and rule sets may reach each other again (a sub-rule list that
// names itself, a rule set that contains itself). Each of them holds a MatchDepthGuard while it
// matches; beyond kMaxMatchDepth levels on one thread the walk is tripped: every level still on the
// stack answers no match and stops at once, so a cycle costs a bounded amount of work. The condition
// is logged once per process. Matching never suspends, so the count lives with the thread.
#pragma once

namespace rules::matcher {

inline constexpr int kMaxParseDepth = 32;
// Room for any tree the parser accepts, reached through a few sub-rule lists or rule sets.
inline constexpr int kMaxMatchDepth = 2 * kMaxParseDepth;

class MatchDepthGuard {
 public:
  MatchDepthGuard();
  ~MatchDepthGuard();
  MatchDepthGuard(const MatchDepthGuard&) = delete;
  MatchDepthGuard& operator=(const MatchDepthGuard&) = delete;

  // True once the walk this guard belongs to went too deep; the caller answers no match.
  static bool Tripped();
};

}  // namespace rules::matcher
