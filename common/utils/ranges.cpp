/*
 * Parses range lists such as "80,443/8080-8090" into pairs of bounds in two steps. SplitRangeText
 * cuts the text into items and limits their number; ParseRangeItems turns each non-empty item into
 * a pair. Failures carry ErrIntRanges.
 */
#include "common/utils/ranges.h"

#include "common/quote.h"

namespace common::utils {

const Error ErrIntRanges = Error::Sentinel("intRanges error");

namespace detail {
namespace {

std::string_view TrimPiece(std::string_view s) {
  constexpr std::string_view kCut = "[ ]";
  size_t b = s.find_first_not_of(kCut);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kCut) - b + 1);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

// The items are views into the caller's text, which must outlive them. Blank text and "*" both
// give an empty list, not an error.
Result<std::vector<std::string_view>> SplitRangeText(std::string_view text) {
  text = TrimSpace(text);
  std::vector<std::string_view> items;
  if (text.empty() || text == "*") return items;
  size_t start = 0;
  // Going one step past the end lets the last item be stored by the same branch as the others.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == '/') {
      items.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (items.size() > kMaxRanges) {
    return Fail(Wrapf(ErrIntRanges, "{}, too many ranges to use, maximum support {} ranges", ErrIntRanges,
                      kMaxRanges));
  }
  return items;
}

Result<std::vector<std::pair<uint64_t, uint64_t>>> ParseRangeItems(
    const std::vector<std::string_view>& items) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(items.size());
  for (std::string_view item : items) {
    // Empty items, as in "80,,443", are skipped here, though they counted towards the limit above.
    if (item.empty()) continue;
    uint64_t bounds[2];
    size_t n = 0;
    size_t start = 0;
    for (size_t i = 0; i <= item.size(); ++i) {
      if (i != item.size() && item[i] != '-') continue;
      // A third bound, as in "1-2-3", is refused before it could be written past the array.
      if (n == 2) return Fail(ErrIntRanges);
      auto v = ParseUint(TrimPiece(item.substr(start, i - start)));
      if (!v) return Fail(ErrIntRanges);
      bounds[n++] = *v;
      start = i + 1;
    }
    // A single number is a range of one: "80" becomes (80, 80).
    out.emplace_back(bounds[0], n == 2 ? bounds[1] : bounds[0]);
  }
  return out;
}

}  // namespace detail
}  // namespace common::utils
