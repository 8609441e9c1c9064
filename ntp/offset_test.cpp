#include "ntp/offset.h"

#include <gtest/gtest.h>

namespace ntp {
namespace {

using namespace std::chrono_literals;

// The local clock is read between two readings of Now(), so the comparison needs no tolerance.
void ExpectBehindLocal(std::chrono::seconds behind) {
  auto before = std::chrono::system_clock::now();
  auto now = Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(now, before - behind);
  EXPECT_LE(now, after - behind);
}

TEST(Offset, NowFollowsTheOffset) {
  EXPECT_EQ(GetOffset(), 0ns);
  ExpectBehindLocal(0s);

  SetOffset(-90s);
  EXPECT_EQ(GetOffset(), -90s);
  ExpectBehindLocal(90s);

  SetOffset(0s);
  ExpectBehindLocal(0s);
}

}  // namespace
}  // namespace ntp
