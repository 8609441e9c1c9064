// Inclusive ranges of unsigned integers written like "80/443/8000-9000": ports, DSCP values, user ids,
// expected HTTP status codes and received-data intervals.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common::utils {

// The base error of every parse failure, recognisable with Is(): "intRanges error".
extern const Error ErrIntRanges;

// The most ranges one text may hold ("," and "/" separated parts, empty ones counted).
inline constexpr size_t kMaxRanges = 28;

template <typename T>
requires std::is_unsigned_v<T>
class Range {
 public:
  Range(T start, T end) : start_(start), end_(end) {}
  T Start() const { return start_; }
  T End() const { return end_; }
  bool Contains(T v) const { return start_ <= v && v <= end_; }
  bool operator==(const Range&) const = default;

 private:
  T start_;
  T end_;
};

namespace detail {
// Parses the items into (low, high) pairs of full 64-bit numbers, each pair ordered only after the
// caller cuts them to its width. Empty items are skipped.
Result<std::vector<std::pair<uint64_t, uint64_t>>> ParseRangeItems(
    const std::vector<std::string_view>& items);
// Trims the text and splits it into items; enforces kMaxRanges. An empty or "*" text gives no items.
Result<std::vector<std::string_view>> SplitRangeText(std::string_view text);
}  // namespace detail

// Ranges in the order written; overlaps allowed. The empty list means no restriction.
template <typename T>
requires std::is_unsigned_v<T>
class IntRanges : public std::vector<common::utils::Range<T>> {
 public:
  using std::vector<common::utils::Range<T>>::vector;

  // True when the list is empty or some range holds v.
  bool Check(T v) const {
    if (this->empty()) return true;
    return std::any_of(this->begin(), this->end(),
                       [v](const common::utils::Range<T>& r) { return r.Contains(v); });
  }

  // "*" when empty, else "a" or "a-b" per range joined by "/".
  std::string String() const {
    if (this->empty()) return "*";
    std::string out;
    for (const common::utils::Range<T>& r : *this) {
      if (!out.empty()) out += '/';
      out += std::to_string(static_cast<uint64_t>(r.Start()));
      if (r.Start() != r.End()) out += '-' + std::to_string(static_cast<uint64_t>(r.End()));
    }
    return out;
  }

  // Calls visit(v) for every value of every range, ascending within a range, until it returns false.
  template <typename Visitor>
  void Range(Visitor&& visit) const {
    for (const auto& r : *this) {
      for (T v = r.Start();; ++v) {
        if (!visit(v)) return;
        if (v == r.End()) break;  // no wrap-around past the type's largest value
      }
    }
  }

  // Sorts by start and joins overlapping and adjacent ranges, in place.
  IntRanges Merge() {
    if (this->empty()) return *this;
    std::sort(this->begin(), this->end(),
              [](const common::utils::Range<T>& a, const common::utils::Range<T>& b) {
                return a.Start() < b.Start();
              });
    size_t cur = 0;
    for (size_t i = 1; i < this->size(); ++i) {
      auto& c = (*this)[cur];
      const auto& n = (*this)[i];
      if (c.End() == std::numeric_limits<T>::max() || n.Start() <= c.End() + 1) {
        c = {c.Start(), std::max(c.End(), n.End())};
      } else {
        (*this)[++cur] = n;
      }
    }
    this->resize(cur + 1, {0, 0});
    return *this;
  }
};

namespace detail {
template <typename T>
IntRanges<T> CutToWidth(const std::vector<std::pair<uint64_t, uint64_t>>& raw) {
  IntRanges<T> out;
  out.reserve(raw.size());
  for (auto [a, b] : raw) {
    T lo = static_cast<T>(a), hi = static_cast<T>(b);
    out.emplace_back(std::min(lo, hi), std::max(lo, hi));
  }
  return out;
}
}  // namespace detail

// Parses "80/443,8000-9000": parts split at "," or "/", at most 28 of them; each part a number or
// "low-high" (a reversed pair is ordered), with "[", " " and "]" trimmed from each number. Numbers are
// read as 64-bit and cut to the width of T (65537 reads as 1 for 16 bits). "" and "*" give the empty
// list.
template <typename T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto items = detail::SplitRangeText(text);
  if (!items) return Fail(items.error());
  auto raw = detail::ParseRangeItems(*items);
  if (!raw) return Fail(raw.error());
  return detail::CutToWidth<T>(*raw);
}

// Parses each item as one part of NewUnsignedRanges, with no limit on their number.
template <typename T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& list) {
  std::vector<std::string_view> items(list.begin(), list.end());
  auto raw = detail::ParseRangeItems(items);
  if (!raw) return Fail(raw.error());
  return detail::CutToWidth<T>(*raw);
}

}  // namespace common::utils
