// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation with implicit rejection.
// Secret-dependent work runs without secret-dependent branches or table indexes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "lib/crypto/secret.h"

namespace lib::crypto {

inline constexpr size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr size_t kMlKem768DecapsulationKeySize = 2400;
inline constexpr size_t kMlKem768CiphertextSize = 1088;
inline constexpr size_t kMlKemSharedSecretSize = 32;
inline constexpr size_t kMlKemSeedSize = 32;

using MlKemSharedSecret = Secret<kMlKemSharedSecretSize>;

struct MlKem768Encapsulation {
  std::array<uint8_t, kMlKem768CiphertextSize> ciphertext;
  MlKemSharedSecret shared_secret;
};

// Encapsulates a fresh shared secret to `encapsulation_key`. Fails with "mlkem: invalid encapsulation
// key" when the key has the wrong length or a coefficient not below the modulus.
common::Result<MlKem768Encapsulation> MlKem768Encapsulate(std::span<const uint8_t> encapsulation_key);

// The same with the 32-byte randomness `m` given (deterministic, for tests).
common::Result<MlKem768Encapsulation> MlKem768EncapsulateDerand(std::span<const uint8_t> encapsulation_key,
                                                                std::span<const uint8_t> m);

// A decapsulation key with its encapsulation key; wiped when destroyed.
class MlKem768DecapsulationKey {
 public:
  // A key from fresh randomness.
  static common::Result<MlKem768DecapsulationKey> Generate();
  // The key of the seeds d and z (32 bytes each).
  static common::Result<MlKem768DecapsulationKey> FromSeed(std::span<const uint8_t> d,
                                                           std::span<const uint8_t> z);
  // A key in its 2400-byte encoding; fails with "mlkem: invalid decapsulation key" on a wrong length
  // or when the embedded hash of the encapsulation key does not match it.
  static common::Result<MlKem768DecapsulationKey> FromBytes(std::span<const uint8_t> bytes);

  std::span<const uint8_t> EncapsulationKey() const;
  std::span<const uint8_t> Bytes() const { return dk_.Span(); }

  // The shared secret of `ciphertext`; a ciphertext that does not re-encrypt to itself yields the
  // implicit-rejection secret instead, indistinguishably. Fails only on a wrong length
  // ("mlkem: invalid ciphertext").
  common::Result<MlKemSharedSecret> Decapsulate(std::span<const uint8_t> ciphertext) const;

 private:
  MlKem768DecapsulationKey() = default;
  Secret<kMlKem768DecapsulationKeySize> dk_;
};

}  // namespace lib::crypto
