/*
 * Each decoder parses first and stores last, so a failed decode returns its error before the
 * atomic is touched and readers keep the old value.
 */
#include "common/atomic/type.h"

namespace common::atomic {
Result<void> Bool::UnmarshalJSON(std::string_view text) {
  auto v = detail::DecodeJSON<bool>(text, detail::ReadBool<nlohmann::json>);
  if (!v) return Fail(v.error());
  Store(*v);
  return {};
}

Result<void> Int64::UnmarshalJSON(std::string_view text) {
  auto v = detail::DecodeJSON<int64_t>(text, detail::ReadInt64<nlohmann::json>);
  if (!v) return Fail(v.error());
  Store(*v);
  return {};
}

}  // namespace common::atomic
