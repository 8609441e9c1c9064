// AEGIS-128L (16-byte key and nonce) and AEGIS-256 (32-byte key and nonce) with 16-byte tags, as the
// CFRG AEGIS draft defines them. The AES round comes from AES-NI when the processor has it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"

namespace lib::crypto {

common::Result<AeadPtr> NewAegis128L(std::span<const uint8_t> key);
common::Result<AeadPtr> NewAegis256(std::span<const uint8_t> key);

// One AES encryption round, AESRound(in, rk) = MixColumns(ShiftRows(SubBytes(in))) ^ rk, through the
// path objects made now would take.
std::array<uint8_t, 16> AesRoundForTest(std::span<const uint8_t, 16> in, std::span<const uint8_t, 16> rk);

}  // namespace lib::crypto
