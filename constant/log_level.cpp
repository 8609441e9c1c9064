/*
 * Turns text into a log level through ParseLevel, assigning only on success, so a failed read
 * leaves the caller's level as it was.
 */
#include "constant/log_level.h"

namespace logging {

common::Result<void> UnmarshalText(LogLevel& v, std::string_view text) {
  auto level = ParseLevel(text);
  if (!level) return common::Fail(std::string(ErrInvalidLogLevel));
  v = *level;
  return {};
}

}  // namespace logging
