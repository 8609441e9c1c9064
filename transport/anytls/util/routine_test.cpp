#include "transport/anytls/util/routine.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace transport::anytls::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The routine calls its function every interval and ends once the context is done.
TEST(AnyTLSRoutine, EndsWithContext) {
  asio::io_context io;
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  int calls = 0;
  StartRoutine(ctx, io.get_executor(), 1ms, [&calls, cancel = cancel] {
    if (++calls == 3) cancel();
  });
  io.run();  // returns once the routine has ended
  EXPECT_EQ(calls, 3);
}

// A stopped watcher never runs its action; one that fired ignores a late stop.
TEST(AnyTLSRoutine, DeadlineWatcher) {
  asio::io_context io2;
  bool ran = false;
  auto stop = NewDeadlineWatcher(io2.get_executor(), 1h, [&ran] { ran = true; });
  stop();
  stop();
  io2.run();
  EXPECT_FALSE(ran);
  asio::io_context io3;
  auto stop2 = NewDeadlineWatcher(io3.get_executor(), 0s, [&ran] { ran = true; });
  io3.run();
  EXPECT_TRUE(ran);
  stop2();
}

}  // namespace
}  // namespace transport::anytls::util
