/*
 * Converts the find-process mode to and from its text and defines the errors that process lookups
 * return.
 */
#include "component/process/process.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace component::process {

const common::Error ErrInvalidNetwork = common::Error::Sentinel("invalid network");
const common::Error ErrNotFound = common::Error::Sentinel("process not found");
const common::Error ErrPlatformNotSupport = common::Error::Sentinel("not support on this platform");

std::string_view String(FindProcessMode mode) {
  switch (mode) {
    case FindProcessMode::Always:
      return "always";
    case FindProcessMode::Off:
      return "off";
    default:
      return "strict";
  }
}

common::Result<FindProcessMode> ParseFindProcessMode(std::string_view text) {
  std::string lower(text);
  // std::tolower needs a value in the unsigned char range; a negative plain char from non-ASCII
  // text would be undefined behaviour.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "strict") return FindProcessMode::Strict;
  if (lower == "always") return FindProcessMode::Always;
  if (lower == "off") return FindProcessMode::Off;
  return common::Fail("invalid find process mode");
}

// The parameter stays unnamed because the answer does not depend on it.
common::Result<std::string> FindPackageName(const constant::Metadata&) {
  return common::Fail(ErrPlatformNotSupport);
}

}  // namespace component::process
