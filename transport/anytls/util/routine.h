// Timed helpers of the AnyTLS transport: a watcher that runs an action after a delay unless stopped
// first, and a routine that calls a function periodically until a context ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>

#include "common/context.h"

namespace transport::anytls::util {

// Runs `action` on `ex` once `delay` has passed, unless the returned stop function ran first. Stop is
// safe from any thread; calls after the first, or after the action ran, do nothing.
std::function<void()> NewDeadlineWatcher(const boost::asio::any_io_executor& ex,
                                         std::chrono::steady_clock::duration delay,
                                         std::function<void()> action);

// On `ex`: sleeps `interval`, calls `fn`, and ends once `ctx` is done (checked after each call), so the
// first call comes one interval after the start and one more call may follow the end of `ctx`. An
// exception thrown by `fn` is logged as a fault and ends the routine.
void StartRoutine(common::Context ctx, const boost::asio::any_io_executor& ex,
                  std::chrono::steady_clock::duration interval, std::function<void()> fn);

}  // namespace transport::anytls::util
