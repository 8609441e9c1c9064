// Bytes from the system's cryptographic random source (getrandom through libsodium; no process-wide lock).
#pragma once

#include <cstdint>
#include <span>

namespace lib::crypto {

// Fills `out`; false when the source cannot be used.
bool SystemRandom(std::span<uint8_t> out);

}  // namespace lib::crypto
