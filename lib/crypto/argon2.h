// Argon2id (RFC 9106), version 0x13, without secret or associated data.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"

namespace lib::crypto {

struct Argon2Params {
  uint32_t passes;
  uint32_t memory_kib;
  uint32_t lanes;
};

// Fills `out` with the tag of `password` and `salt` (at least 8 bytes); bad parameters fail with
// the library's text.
common::Result<void> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                              const Argon2Params& params, std::span<uint8_t> out);

}  // namespace lib::crypto
