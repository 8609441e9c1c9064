/*
 * Converts the dispatcher's enumerations to lower-case names and parses mode names back, with
 * String as the single source of the mode spellings in both directions.
 */
#include "tunnel/mode.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tunnel {

std::string_view String(TunnelMode mode) {
  switch (mode) {
    case TunnelMode::Global:
      return "global";
    case TunnelMode::Rule:
      return "rule";
    case TunnelMode::Direct:
      return "direct";
  }
  return "Unknown";
}

common::Result<TunnelMode> ParseTunnelMode(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter keeps bytes above 127 valid for tolower. "RULE" becomes "rule" and
  // matches on the second pass.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto m : {TunnelMode::Global, TunnelMode::Rule, TunnelMode::Direct}) {
    if (lower == String(m)) return m;
  }
  return common::Fail("invalid mode");
}

std::string_view String(TunnelStatus status) {
  switch (status) {
    case TunnelStatus::Suspend:
      return "suspend";
    case TunnelStatus::Inner:
      return "inner";
    case TunnelStatus::Running:
      return "running";
  }
  return "Unknown";
}

}  // namespace tunnel
