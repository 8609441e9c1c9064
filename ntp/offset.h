// The process-wide clock offset learnt by NTP. Everything that puts the current time on the wire or
// checks a peer's time reads Now() instead of the local clock.
#pragma once

#include <chrono>

namespace ntp {

// Added to the local clock, gives the NTP server's time. 0 at start and whenever NTP is off.
void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds GetOffset();
// Sets the offset back to 0 only while it is still `expected`; true when it did.
bool ResetOffsetIf(std::chrono::nanoseconds expected);

// The local wall clock moved by the offset. A plain function, so it can be handed on as a clock.
std::chrono::system_clock::time_point Now();

}  // namespace ntp
