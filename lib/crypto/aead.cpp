/*
 * Holds the table that ties a cipher name to its sizes and its factory, and looks ciphers up in
 * it. NewAead finds the row, checks the key length against it and only then calls the factory,
 * which receives nothing but the key.
 */
#include "lib/crypto/aead.h"

#include "lib/crypto/aegis.h"
#include "lib/crypto/chacha.h"
#include "lib/crypto/gcm_siv.h"
#include "lib/crypto/library_aead.h"
#include "lib/crypto/rabbit.h"
#include "lib/crypto/aes.h"
#include "lib/crypto/aez.h"
#include "lib/crypto/ascon.h"
#include "lib/crypto/deoxys.h"
#include "lib/crypto/lea.h"

namespace lib::crypto {

namespace {

// One line per AEAD; the order is the order AeadKinds lists them in.
constexpr AeadKind kKinds[] = {
    // Computed by OpenSSL and libsodium.
    {"aes-128-gcm", 16, 12, 16, NewAesGcm},
    {"aes-192-gcm", 24, 12, 16, NewAesGcm},
    {"aes-256-gcm", 32, 12, 16, NewAesGcm},
    {"aes-128-ccm", 16, 12, 16, NewAesCcm},
    {"aes-192-ccm", 24, 12, 16, NewAesCcm},
    {"aes-256-ccm", 32, 12, 16, NewAesCcm},
    {"chacha20-ietf-poly1305", 32, 12, 16, NewChacha20Poly1305},
    {"xchacha20-ietf-poly1305", 32, 24, 16, NewXChacha20Poly1305},
    // Despite its name the full 20-round XChaCha20-Poly1305, as peers speak it.
    {"xchacha8-ietf-poly1305", 32, 24, 16, NewXChacha20Poly1305},
    // Written here.
    {"chacha8-ietf-poly1305", 32, 12, 16, NewChacha8Poly1305},
    {"aes-128-gcm-siv", 16, 12, 16, NewAesGcmSiv},
    {"aes-256-gcm-siv", 32, 12, 16, NewAesGcmSiv},
    {"rabbit128-poly1305", 16, 8, 16, NewRabbitPoly1305},
    {"aegis-128l", 16, 16, 16, NewAegis128L},
    {"aegis-256", 32, 32, 16, NewAegis256},
    // AEZ, Deoxys-II, LEA-GCM and Ascon: written here.
    {"aez-384", kAezKeySize, kAezNonceSize, kAezTagSize, NewAez384},
    {"deoxys-ii-256-128", kDeoxysKeySize, kDeoxysNonceSize, kDeoxysTagSize, NewDeoxysII256},
    {"lea-128-gcm", 16, kGcmNonceSize, kGcmTagSize, NewLea128Gcm},
    {"lea-192-gcm", 24, kGcmNonceSize, kGcmTagSize, NewLea192Gcm},
    {"lea-256-gcm", 32, kGcmNonceSize, kGcmTagSize, NewLea256Gcm},
    {"ascon128", kAsconKeySize, kAsconNonceSize, kAsconTagSize, NewAscon128},
    {"ascon128a", kAsconKeySize, kAsconNonceSize, kAsconTagSize, NewAscon128a},
};

}  // namespace

// A view of the constant table itself, so this span and the pointers FindAead returns stay valid
// for the whole run.
std::span<const AeadKind> AeadKinds() { return kKinds; }

const AeadKind* FindAead(std::string_view name) {
  for (const AeadKind& kind : kKinds) {
    // An exact, case-sensitive match: "AES-128-GCM" finds nothing.
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

common::Result<AeadPtr> NewAead(std::string_view name, std::span<const uint8_t> key) {
  const AeadKind* kind = FindAead(name);
  if (!kind) return common::Fail("cipher not supported");
  // Rows share factories, and a factory never learns the name. Without this check a 32-byte key
  // given for "aes-128-gcm" would reach NewAesGcm, which also serves aes-256-gcm, and could be
  // accepted as a key for that cipher.
  if (key.size() != kind->key_size) return common::Fail("crypto: invalid key size");
  return kind->make(key);
}

}  // namespace lib::crypto
