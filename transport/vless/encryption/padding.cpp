/*
 * Parses the padding rules of an option text and draws concrete segment lengths and pauses from
 * them. ParsePadding checks the rules and sorts them by position into two lists; CreatPadding
 * later turns these, or the built-in ones, into one random shape. The draws go through RandBetween
 * and a generator that each thread has for itself, so they need no lock.
 */
#include "transport/vless/encryption/padding.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <string>

namespace transport::vless::encryption {

using common::Fail;
using common::Result;

namespace {

constexpr int64_t kMaxPadding = 18 + 65535;

std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

int64_t Draw(const PaddingRule& r) {
  // The roll is 0 to 99, so a probability of 100 never skips. A skipped rule still yields an entry
  // of 0, which keeps the positions of segments and pauses in step.
  if (RandBetween(0, 100) > r.p) return 0;
  return RandBetween(r.l, r.h);
}

Result<int64_t> ParseNumber(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) {
    return Fail(common::Errorf("invalid padding number: {}", s));
  }
  return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

int64_t RandBetween(int64_t from, int64_t to) {
  if (from == to) return from;
  if (to < from) std::swap(from, to);
  // The distribution includes both ends, hence the 1 taken off. Equal bounds have returned above,
  // as they would give the invalid range 0 to -1.
  std::uniform_int_distribution<int64_t> d(0, to - from - 1);
  return from + d(Generator());
}

Result<void> ParsePadding(std::string_view text, std::vector<PaddingRule>& lens,
                          std::vector<PaddingRule>& gaps) {
  if (text.empty()) return {};
  int64_t max_total = 0;
  const auto items = Split(text, '.');
  for (size_t i = 0; i < items.size(); ++i) {
    const auto parts = Split(items[i], '-');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      // Rules before the bad item have already been appended, so after an error the caller's lists
      // may be partly filled.
      return Fail(common::Errorf("invalid padding lenth/gap parameter: {}", items[i]));
    }
    PaddingRule r;
    int64_t* fields[] = {&r.p, &r.l, &r.h};
    for (size_t k = 0; k < 3; ++k) {
      auto v = ParseNumber(parts[k]);
      if (!v) return Fail(v.error());
      *fields[k] = *v;
    }
    if (i == 0 && (r.p < 100 || r.l < 35 || r.h < 35)) {
      return Fail("first padding length must not be smaller than 35");
    }
    if (i % 2 == 0) {
      lens.push_back(r);
      // Capped so that the running sum cannot overflow.
      max_total += std::min(std::max(r.l, r.h), kMaxPadding + 1);
      if (max_total > kMaxPadding) break;
    } else {
      gaps.push_back(r);
    }
  }
  if (max_total > kMaxPadding) return Fail("total padding length must not be larger than 65553");
  return {};
}

PaddingShape CreatPadding(const std::vector<PaddingRule>& lens, const std::vector<PaddingRule>& gaps) {
  static const std::vector<PaddingRule> kLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingRule> kGaps = {{75, 0, 111}};
  // Only empty segment rules select the built-in shape; configured segments without pause rules
  // give no pauses.
  const bool builtin = lens.empty();
  const auto& use_lens = builtin ? kLens : lens;
  const auto& use_gaps = builtin ? kGaps : gaps;
  PaddingShape s;
  for (const auto& r : use_lens) {
    s.lens.push_back(Draw(r));
    s.total += s.lens.back();
  }
  for (const auto& r : use_gaps) s.gaps_ms.push_back(Draw(r));
  return s;
}

}  // namespace transport::vless::encryption
