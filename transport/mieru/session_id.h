// The session id a mieru client draws for a new session: random, so that ids tell nothing across
// underlays, and never 0 nor one the underlay already holds.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib/crypto/digest.h"

namespace transport::mieru {

template <typename Sessions>
inline uint32_t NewSessionId(const Sessions& taken) {
  uint32_t id = 0;
  do {
    uint8_t b[4];
    (void)lib::crypto::RandomBytes(b);
    std::memcpy(&id, b, 4);
  } while (id == 0 || taken.contains(id));
  return id;
}

}  // namespace transport::mieru
