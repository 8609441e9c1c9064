// The printed form of a log line on standard output.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "log/log.h"

namespace logging {

// RFC 3339 local time with nine fractional digits: 2026-01-02T03:04:05.123456789+01:00 (Z for UTC).
std::string FormatTime(const std::timespec& ts);

// A key=value value: bare when made only of ASCII letters, digits and "-./@^_+", else double-quoted
// with backslash escapes.
std::string QuoteValue(std::string_view value);

// The whole line, ending in "\n". Plain: time="..." level=info msg="...". Coloured: the level in a
// colour escape, the time in brackets and the message padded to 44 characters.
std::string FormatLine(LogLevel level, std::string_view message, const std::timespec& ts, bool colored);

// Whether the environment asks for the coloured form (CLICOLOR_FORCE set and not "0").
bool ColoredFromEnvironment();

// Redirects printed lines to `fd` (standard output by default); returns the previous descriptor.
int SetOutputFd(int fd);

}  // namespace logging
