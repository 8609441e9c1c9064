// Which local program owns a TCP or UDP endpoint, for the process rules, and the find-process mode
// that tells the dispatcher when to ask.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/netip.h"
#include "constant/metadata.h"

namespace component::process {

enum class FindProcessMode : int32_t {
  Strict = 0,  // only when a rule asks for the process
  Always = 1,  // for every connection, before the rules
  Off = 2,     // never
};

// "always", "off"; "strict" for every other value.
std::string_view String(FindProcessMode mode);
// Case-insensitive; else "invalid find process mode".
common::Result<FindProcessMode> ParseFindProcessMode(std::string_view text);

extern const common::Error ErrInvalidNetwork;      // "invalid network"
extern const common::Error ErrNotFound;            // "process not found"
extern const common::Error ErrPlatformNotSupport;  // "not support on this platform"

struct Owner {
  uint32_t Uid = 0;
  std::string Path;  // the program's full path
};

// The owner of the local endpoint (ip, port) of a "tcp" (established connections only) or "udp"
// socket; a UDP socket bound to the unspecified address matches any IP.
common::Result<Owner> FindProcessName(std::string_view network, const common::IP& ip, uint16_t port);

// The package name of the program; no platform here names programs by package.
common::Result<std::string> FindPackageName(const constant::Metadata& metadata);

}  // namespace component::process
