/*
 * Parses unsigned decimals with std::from_chars and builds the list and type-name texts used in
 * messages.
 */
#include "common/quote.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <memory>

namespace common {

Result<uint64_t> ParseUint(std::string_view s, int bit_size) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // On overflow from_chars still moves ptr past every digit, so trailing junk is reported as a
  // syntax error even then.
  if (s.empty() || ptr != s.data() + s.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", Quote(s)));
  }
  // Shifting a 64-bit value by 64 is undefined, so that width takes UINT64_MAX directly; 16 gives
  // 65535.
  uint64_t max = bit_size >= 64 ? UINT64_MAX : (uint64_t{1} << bit_size) - 1;
  if (ec == std::errc::result_out_of_range || v > max) {
    return Fail(fmt::format("strconv.ParseUint: parsing {}: value out of range", Quote(s)));
  }
  return v;
}

std::string GoStringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "[]string(nil)";
  std::string out = "[]string{";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out += ", ";
    out += Quote((*list)[i]);
  }
  out += '}';
  return out;
}

namespace detail {
std::string FallbackTypeName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !name) return mangled;
  std::string_view full(name.get());
  // Template arguments may contain "::" themselves, so such names are left whole.
  if (full.find('<') != std::string_view::npos) return std::string(full);
  size_t last = full.rfind("::");
  if (last == std::string_view::npos) return std::string(full);
  // For common::net::Addr, last is 11 and this finds 6, so pkg becomes 8 and the result is
  // net.Addr.
  size_t pkg = full.rfind("::", last - 1);
  pkg = last == 0 || pkg == std::string_view::npos ? 0 : pkg + 2;
  return fmt::format("{}.{}", full.substr(pkg, last - pkg), full.substr(last + 2));
}
}  // namespace detail

}  // namespace common
