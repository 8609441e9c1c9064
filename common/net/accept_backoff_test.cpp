/*
 * Checks the sequence of accept delays by feeding each result back in, without running a timer.
 */
#include "common/net/accept_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace common::net {
namespace {

TEST(AcceptBackoff, StartsAtFiveMillisecondsAndDoublesToOneSecond) {
  using std::chrono::milliseconds;
  std::vector<milliseconds> got;
  milliseconds d{0};
  // Starting from zero gives 5; after 640, doubling to 1280 is cut to 1000 and stays there.
  for (int i = 0; i < 10; ++i) got.push_back(d = NextAcceptDelay(d));
  EXPECT_EQ(got,
            (std::vector<milliseconds>{milliseconds(5), milliseconds(10), milliseconds(20), milliseconds(40),
                                       milliseconds(80), milliseconds(160), milliseconds(320),
                                       milliseconds(640), milliseconds(1000), milliseconds(1000)}));
}

}  // namespace
}  // namespace common::net
