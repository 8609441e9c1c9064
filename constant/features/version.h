// The running operating system's version, read once at process start. On Linux these are the
// kernel's release numbers (major.minor.patch); the patch level stands in for the build number.
#pragma once

#include <cstdint>

namespace constant::features {

extern const uint32_t OSMajorVersion;
extern const uint32_t OSMinorVersion;
extern const uint32_t OSBuildNumber;

}  // namespace constant::features
