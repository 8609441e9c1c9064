/*
 * Compares the stored major and minor numbers with a fresh uname call; the trailing dot keeps 6.1
 * from matching 6.12.
 */
#include "constant/features/version.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

namespace constant::features {
namespace {

TEST(OSVersion, MatchesKernelRelease) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string want = std::to_string(OSMajorVersion) + "." + std::to_string(OSMinorVersion) + ".";
  EXPECT_EQ(std::string(u.release).substr(0, want.size()), want);
  EXPECT_GE(OSMajorVersion, 3u);
}

}  // namespace
}  // namespace constant::features
