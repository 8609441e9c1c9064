// The clock a component reads its time from, handed in so that tests can move time themselves.
#pragma once

#include <chrono>
#include <functional>

namespace common {

// A reading of `Base` (std::chrono::steady_clock or std::chrono::system_clock). Components treat an
// empty one as `Base::now`.
template <typename Base>
using Clock = std::function<typename Base::time_point()>;

// Intervals, idle times and stalls.
using SteadyClock = Clock<std::chrono::steady_clock>;
// Wall time: expiry of cached answers, certificate validity, stamps shown to users.
using SystemClock = Clock<std::chrono::system_clock>;

}  // namespace common
