// Processor features that the AEADs of this directory use when present.
#pragma once

namespace lib::crypto {

// AES-NI (the AES round of AEGIS), and PCLMULQDQ (POLYVAL).
bool HaveAesRound();
bool HaveClmul();

// Turns the accelerated paths off (or back on) for objects made afterwards, so that tests reach the
// portable code on any processor.
void SetAccelerationForTest(bool on);

}  // namespace lib::crypto
