/*
 * Cuts a rule line at every comma, then gives the fields their roles according to the keyword and
 * to whether a target is expected. The fields are views into the line while parsing, and the
 * result holds its own copies, so it may outlive the line.
 */
#include "rules/matcher/payload.h"

#include <algorithm>
#include <array>

#include "rules/matcher/text.h"

namespace rules::matcher {
namespace {

// Keywords whose payload may itself hold commas: the fields are joined again and there are no
// parameters.
constexpr std::array<std::string_view, 7> kJoinedPayload = {
    "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};

// The early return covers a field that is empty or all blanks, where there is no last character to
// find.
std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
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
  for (size_t start = 0;;) {
    size_t comma = line.find(',', start);
    fields.push_back(TrimBlanks(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  RulePayload out;
  // The loop pushes a field before it can stop, so fields[0] exists even for an empty line.
  out.keyword = ToUpperText(fields[0]);
  const size_t n = fields.size();
  if (n < 2) return out;
  if (out.keyword == "MATCH") {
    // Taken as the target even when need_target is false; further fields are dropped.
    out.target = fields[1];
    return out;
  }
  if (std::find(kJoinedPayload.begin(), kJoinedPayload.end(), out.keyword) != kJoinedPayload.end()) {
    if (need_target) {
      // The last field is the target, so a trailing "no-resolve" would be taken as one.
      out.target = fields[n - 1];
      out.payload = Join(fields, 1, n - 1);
    } else {
      out.payload = Join(fields, 1, n);
    }
    return out;
  }
  out.payload = fields[1];
  if (n == 2) return out;
  size_t params_from = 2;
  if (need_target) {
    out.target = fields[2];
    params_from = 3;
  }
  // At least three fields exist here, so the start is at most the end and the list may be empty.
  out.params.assign(fields.begin() + static_cast<std::ptrdiff_t>(params_from), fields.end());
  return out;
}

}  // namespace rules::matcher
