/*
 * Splits the kernel release from uname into three numbers during static initialisation:
 * "6.1.20-generic" gives 6, 1 and 20.
 */
#include <sys/utsname.h>

#include <cstdio>

#include "constant/features/version.h"

namespace constant::features {

namespace {

struct Version {
  uint32_t major = 0, minor = 0, build = 0;
};

Version Read() {
  Version v;
  utsname u{};
  // Parts that cannot be read stay 0.
  if (uname(&u) == 0) std::sscanf(u.release, "%u.%u.%u", &v.major, &v.minor, &v.build);
  return v;
}

const Version kVersion = Read();

}  // namespace

// Initialised after kVersion because definitions in one file run in order.
const uint32_t OSMajorVersion = kVersion.major;
const uint32_t OSMinorVersion = kVersion.minor;
const uint32_t OSBuildNumber = kVersion.build;

}  // namespace constant::features
