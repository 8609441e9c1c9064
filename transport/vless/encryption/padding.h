// The padding rules that shape handshake messages: segment lengths and the pauses between segments,
// each drawn from a (probability, low, high) rule.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace transport::vless::encryption {

struct PaddingRule {
  int64_t p = 0;  // percent
  int64_t l = 0;
  int64_t h = 0;
  bool operator==(const PaddingRule&) const = default;
};

// Appends the rules of `text` ("P-L-H" items joined by "."; even positions are segment rules, odd
// ones pause rules). An empty text adds nothing.
common::Result<void> ParsePadding(std::string_view text, std::vector<PaddingRule>& lens,
                                  std::vector<PaddingRule>& gaps);

struct PaddingShape {
  int64_t total = 0;             // sum of the segment lengths
  std::vector<int64_t> lens;     // bytes per segment
  std::vector<int64_t> gaps_ms;  // pause after segment i
};

// Draws one handshake shape; without segment rules the built-in shape is used (and `gaps` ignored).
PaddingShape CreatPadding(const std::vector<PaddingRule>& lens, const std::vector<PaddingRule>& gaps);

// `from` when both are equal, else the smaller plus a uniform value in [0, difference).
int64_t RandBetween(int64_t from, int64_t to);

}  // namespace transport::vless::encryption
