// The main of every module's tests: after the last test the engine's threads are stopped and joined,
// so that no task still winding down (an accept loop woken by its listener's close, a relay's last
// write) runs into the static destructors of the exiting process.
#include <gtest/gtest.h>

#include "common/runtime.h"

namespace {

class StopEngine : public testing::Environment {
 public:
  void TearDown() override { common::Shutdown(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new StopEngine);
  return RUN_ALL_TESTS();
}
