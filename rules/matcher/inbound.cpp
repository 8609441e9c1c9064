/*
 * Turns a slash-separated payload into a list once, when a rule is built, so that matching is only
 * a linear search of that list for one Metadata field. The three factories share one splitter,
 * which differs between them only in the error given for an empty part. The name and user rules
 * keep the parts as text, while the type rule translates them into enum values first. The adapter
 * is returned whether or not the rule matched, so callers must look at the bool.
 */
#include "rules/matcher/inbound.h"

#include <algorithm>

#include "rules/matcher/errors.h"
#include "rules/matcher/text.h"

namespace rules::matcher {
namespace {

// An empty part fails the whole payload, so "", "a//b" and "a/" are all refused. For "a/" the
// second round starts at the end of the text, where substr is still valid and gives an empty part.
common::Result<std::vector<std::string>> SplitNames(std::string_view payload, std::string_view empty_error) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t slash = payload.find('/', start);
    std::string_view part =
        TrimSpace(payload.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (part.empty()) return common::Fail(std::string(empty_error));
    out.emplace_back(part);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Exact and case-sensitive, unlike the type names, which are upper-cased before parsing.
bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::pair<bool, std::string> InName::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) {
  return {Contains(names_, metadata.InName), adapter_};
}

std::pair<bool, std::string> InUser::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) {
  return {Contains(users_, metadata.InUser), adapter_};
}

std::pair<bool, std::string> InType::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) {
  return {std::find(types_.begin(), types_.end(), metadata.Type) != types_.end(), adapter_};
}

common::Result<std::shared_ptr<InName>> NewInName(std::string_view payload, std::string adapter) {
  auto names = SplitNames(payload, kErrInNameEmpty);
  if (!names) return common::Fail(names.error());
  return std::make_shared<InName>(std::move(*names), std::string(payload), std::move(adapter));
}

common::Result<std::shared_ptr<InUser>> NewInUser(std::string_view payload, std::string adapter) {
  auto users = SplitNames(payload, kErrInUserEmpty);
  if (!users) return common::Fail(users.error());
  return std::make_shared<InUser>(std::move(*users), std::string(payload), std::move(adapter));
}

common::Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string adapter) {
  auto names = SplitNames(payload, kErrInTypeEmpty);
  if (!names) return common::Fail(names.error());
  std::vector<constant::Type> types;
  for (const std::string& name : *names) {
    const std::string upper = ToUpperText(name);
    // One name becomes two entries, so "socks/http" puts three types in the list. ParseType never
    // sees this name.
    if (upper == "SOCKS") {
      types.push_back(constant::Type::Socks4);
      types.push_back(constant::Type::Socks5);
      continue;
    }
    auto t = constant::ParseType(upper);
    if (!t) return common::Fail(t.error());
    types.push_back(*t);
  }
  return std::make_shared<InType>(std::move(types), ToUpperText(payload), std::move(adapter));
}

}  // namespace rules::matcher
