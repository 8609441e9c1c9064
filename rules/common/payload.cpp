/*
 * Cuts a rule line into trimmed views at its commas, then hands the fields out by keyword. The
 * keyword is upper-cased first, because the tests for MATCH and for the joining keywords compare
 * upper-case text. The views point into the caller's line, while the result holds copies and may
 * outlive it.
 */
#include "rules/common/payload.h"

#include <algorithm>
#include <array>

namespace rules::common {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  // For an empty or all-blank field, substr(npos) would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Keywords whose payloads may hold commas.
bool JoinsPayload(std::string_view keyword) {
  static constexpr std::array<std::string_view, 7> kJoined = {
      "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
  return std::find(kJoined.begin(), kJoined.end(), keyword) != kJoined.end();
}

std::string Join(const std::vector<std::string_view>& fields, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i != from) out += ',';
    out += fields[i];
  }
  return out;
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool need_target) {
  std::vector<std::string_view> fields;
  // The last field is pushed before the break, so even an empty line gives one field and fields[0]
  // exists.
  for (size_t start = 0;;) {
    size_t comma = line.find(',', start);
    fields.push_back(TrimBlanks(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  RulePayload out;
  out.keyword = std::string(fields[0]);
  std::transform(out.keyword.begin(), out.keyword.end(), out.keyword.begin(), [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c);
  });
  const size_t n = fields.size();
  if (n < 2) return out;
  if (out.keyword == "MATCH") {
    out.target = std::string(fields[1]);
    return out;
  }
  if (JoinsPayload(out.keyword)) {
    if (need_target) {
      // "AND,((A,b),(C,d)),X" has six fields: the last is the target and fields 1 to 4 join back
      // to "((A,b),(C,d))".
      out.target = std::string(fields[n - 1]);
      out.payload = Join(fields, 1, n - 1);
    } else {
      out.payload = Join(fields, 1, n);
    }
    return out;
  }
  out.payload = std::string(fields[1]);
  if (n == 2) return out;
  size_t params_from = 2;
  if (need_target) {
    out.target = std::string(fields[2]);
    params_from = 3;
  }
  for (size_t i = params_from; i < n; ++i) out.params.emplace_back(fields[i]);
  return out;
}

}  // namespace rules::common
