/*
 * Reads the header text in one pass: NewSubscriptionInfo normalises it, cuts it at semicolons and
 * tries each value as an integer, then as a floating-point number. A bad piece never fails the
 * call. The figures go back out as JSON through to_json.
 */
#include "adapter/provider/subscription_info.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "log/log.h"

namespace adapter::provider {

namespace {

// from_chars takes no leading plus, so one is removed first and a second is refused. A number
// beyond 64 bits gives nothing here and is left to ParseFloatToInt.
std::optional<int64_t> ParseInt(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty() || v[0] == '+') return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

std::optional<int64_t> ParseFloatToInt(std::string_view v) {
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || std::isnan(d)) return std::nullopt;
  // Cut to an integer, saturating where the figure leaves the 64-bit range.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  // Casting a double outside the int64_t range is undefined, so both ends are handled before the
  // cast, which turns 1.9 into 1.
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SubscriptionInfo& s) {
  j = nlohmann::ordered_json{
      {"Upload", s.Upload}, {"Download", s.Download}, {"Total", s.Total}, {"Expire", s.Expire}};
}

SubscriptionInfo NewSubscriptionInfo(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == ' ') continue;
    s += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  SubscriptionInfo info;
  std::string_view rest = s;
  while (true) {
    size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    // A piece without an equals sign, such as the empty one after a closing semicolon, is skipped
    // without a log line.
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
      auto n = ParseInt(value);
      // Integers go first because a double cannot hold every value above 2^53 exactly.
      if (!n) n = ParseFloatToInt(value);
      if (!n) {
        logging::Warnln("[Provider] get subscription-userinfo: failed to parse value '{}'", value);
      } else if (key == "upload") {
        info.Upload = *n;
      } else if (key == "download") {
        info.Download = *n;
      } else if (key == "total") {
        info.Total = *n;
      } else if (key == "expire") {
        info.Expire = *n;
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return info;
}

}  // namespace adapter::provider
