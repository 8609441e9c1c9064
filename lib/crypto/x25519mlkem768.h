// The X25519MLKEM768 hybrid key exchange of TLS 1.3 (named group 0x11EC): ML-KEM-768 and X25519 side
// by side, each half of a share and of the secret in that order (ML-KEM first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/secret.h"

namespace lib::crypto {

inline constexpr uint16_t kX25519MLKEM768 = 0x11ec;
inline constexpr size_t kX25519MlKem768ClientShareSize =
    kMlKem768EncapsulationKeySize + kX25519KeySize;                                                 // 1216
inline constexpr size_t kX25519MlKem768ServerShareSize = kMlKem768CiphertextSize + kX25519KeySize;  // 1120
inline constexpr size_t kX25519MlKem768SecretSize = kMlKemSharedSecretSize + kEcdhSecretSize;       // 64

using X25519MlKem768Secret = Secret<kX25519MlKem768SecretSize>;

// The client's half: its key share for the ClientHello and the private keys to finish with. It may
// be kept across a HelloRetryRequest that asks for this group again.
class X25519MlKem768Client {
 public:
  static common::Result<X25519MlKem768Client> Generate();
  // From fixed keys: the ML-KEM seeds d and z and an X25519 private key (tests).
  static common::Result<X25519MlKem768Client> FromSeeds(std::span<const uint8_t> mlkem_d,
                                                        std::span<const uint8_t> mlkem_z,
                                                        std::span<const uint8_t> x25519_private);

  // The key_share payload: ML-KEM-768 encapsulation key (1184) || X25519 public key (32).
  std::span<const uint8_t> KeyShare() const { return share_; }

  // The shared secret of the server's key share (ciphertext 1088 || X25519 public key 32). Fails with
  // "x25519mlkem768: invalid server key share" on a wrong length or a rejected X25519 key.
  common::Result<X25519MlKem768Secret> Finish(std::span<const uint8_t> server_share) const;

 private:
  X25519MlKem768Client(MlKem768DecapsulationKey mlkem, Secret<kX25519KeySize> x25519)
      : mlkem_(std::move(mlkem)), x25519_(x25519) {}
  MlKem768DecapsulationKey mlkem_;
  Secret<kX25519KeySize> x25519_;
  std::vector<uint8_t> share_;
};

struct X25519MlKem768ServerAnswer {
  std::vector<uint8_t> key_share;  // ciphertext (1088) || X25519 public key (32)
  X25519MlKem768Secret shared_secret;
};

// The server's answer to a client key share. Fails with "x25519mlkem768: invalid client key share"
// on a wrong length, an encapsulation key failing its checks or a rejected X25519 key.
common::Result<X25519MlKem768ServerAnswer> X25519MlKem768Respond(std::span<const uint8_t> client_share);

// The same with fixed randomness: the ML-KEM message m and the server's X25519 private key (tests).
common::Result<X25519MlKem768ServerAnswer> X25519MlKem768RespondDerand(
    std::span<const uint8_t> client_share, std::span<const uint8_t> mlkem_m,
    std::span<const uint8_t> x25519_private);

}  // namespace lib::crypto
