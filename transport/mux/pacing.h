// Brutal on TCP carriers. The kernel's TCP takes no congestion controller from user space, so the rate
// agreed in the exchange becomes the carrier socket's pacing cap (SO_MAX_PACING_RATE) while the
// kernel's own congestion control stays in charge below it.
#pragma once

#include <cstdint>

#include "common/net/conn.h"

namespace transport::mux {

// Caps the sending rate of the TCP socket beneath `carrier` (found through the Upstream chain) at
// `bps` bytes per second; the first call in the process logs that brutal is approximated. False when
// no socket lies beneath or the kernel refuses the option.
bool ApplyBrutalRate(common::net::Conn& carrier, uint64_t bps);

}  // namespace transport::mux
