// Glob matching of names: "*" stands for any run of bytes (none included), "?" for exactly one byte,
// every other byte for itself. Comparison is byte-exact; case folding is the caller's.
#pragma once

#include <string_view>

namespace component::wildcard {

// Linear in practice: on a mismatch the scan backtracks only to the last "*" seen.
bool Match(std::string_view pattern, std::string_view name);

}  // namespace component::wildcard
