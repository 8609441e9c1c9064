/*
 * Matches in a single scan, letting "*" take nothing at first and one byte more each time the rest
 * fails to fit.
 */
#include "component/wildcard/wildcard.h"

#include <cstddef>

namespace component::wildcard {

bool Match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*" || pattern == name) return true;
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t pi = 0, ni = 0, star = kNone, mark = 0;
  while (ni < name.size()) {
    // Tested before the literal case, or a "*" in the name would use up the star as a plain byte.
    if (pi < pattern.size() && pattern[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (pi < pattern.size() && (pattern[pi] == '?' || pattern[pi] == name[ni])) {
      ++pi;
      ++ni;
    } else if (star != kNone) {
      ni = ++mark;
      pi = star + 1;
    } else {
      return false;
    }
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}

}  // namespace component::wildcard
