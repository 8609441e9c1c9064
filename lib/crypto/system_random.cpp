/*
 * Fills buffers through libsodium, which is initialised once, on the first call.
 */
#include "lib/crypto/system_random.h"

#include <sodium.h>

namespace lib::crypto {

bool SystemRandom(std::span<uint8_t> out) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return false;
  randombytes_buf(out.data(), out.size());
  return true;
}

}  // namespace lib::crypto
