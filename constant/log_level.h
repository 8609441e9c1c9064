// The engine's log level as configuration and control requests carry it: text-written, and text-read
// (lower-cased and looked up; any other text fails with "invalid log-level"). The JSON form is in
// log/log.h beside the enumeration, the YAML form in constant/yaml.h.
#pragma once

#include <string_view>

#include "common/error.h"
#include "log/log.h"

namespace logging {

// Also the option decoder's text parser for LogLevel fields; a record with such a field includes this
// header so that the decoder reads the level from its text rather than from a number.
common::Result<void> UnmarshalText(LogLevel& v, std::string_view text);

}  // namespace logging

namespace constant {

using LogLevel = logging::LogLevel;

}  // namespace constant
