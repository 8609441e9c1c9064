// Unicode text helpers of the rule parser and the process rules. Invalid UTF-8 bytes read as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace rules::matcher {

// Upper-cased code point by code point (simple case mappings).
std::string ToUpperText(std::string_view s);
// Equal under simple Unicode case folding ("Chrome.EXE" and "chrome.exe").
bool EqualFold(std::string_view a, std::string_view b);
// Without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace rules::matcher
