/*
 * Turns the textual and enumerated settings into numbers the client works with: the port bounds of
 * a binding and the session limit of an underlay. A port range, when present, replaces the single
 * port, and both pass through the same bounds check.
 */
#include "transport/mieru/options.h"

#include <charconv>

namespace transport::mieru {

namespace {

// The whole text must be a number that fits an int. A minus sign is accepted here; the range check
// in PortsOf refuses the result.
std::optional<int> Number(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

common::Result<std::pair<uint16_t, uint16_t>> PortsOf(const PortBinding& b) {
  int first = b.port, last = b.port;
  if (!b.port_range.empty()) {
    const auto dash = b.port_range.find('-');
    if (dash == std::string::npos) return common::Fail("mieru: invalid port range " + b.port_range);
    auto f = Number(std::string_view(b.port_range).substr(0, dash));
    // As the outbound reads it: text after the second number is not looked at.
    std::string_view rest = std::string_view(b.port_range).substr(dash + 1);
    // Counting digits first stops the parse at trailing text: "2000-2010x" gives 2000 and 2010,
    // while "2000-" leaves no digits and is refused.
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    auto l = Number(rest.substr(0, digits));
    if (!f || !l) return common::Fail("mieru: invalid port range " + b.port_range);
    first = *f;
    last = *l;
  }
  if (first < 1 || first > 65535 || last < 1 || last > 65535 || last < first) {
    return common::Fail(b.port_range.empty() ? common::Errorf("mieru: invalid port {}", b.port)
                                             : common::Error("mieru: invalid port range " + b.port_range));
  }
  return std::pair<uint16_t, uint16_t>{static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
}

size_t SessionsPerUnderlay(MultiplexingLevel level) {
  switch (level) {
    case MultiplexingLevel::Off:
      return 1;
    case MultiplexingLevel::Default:
    case MultiplexingLevel::Low:
      return 4;
    case MultiplexingLevel::Middle:
      return 16;
    case MultiplexingLevel::High:
      return 64;
  }
  // Reached for a value outside the enumeration, which is treated like Low.
  return 4;
}

}  // namespace transport::mieru
