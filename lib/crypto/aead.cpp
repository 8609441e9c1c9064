#include "lib/crypto/aead.h"

#include <array>

#include "lib/crypto/aes.h"
#include "lib/crypto/aez.h"
#include "lib/crypto/ascon.h"
#include "lib/crypto/deoxys.h"
#include "lib/crypto/lea.h"

namespace lib::crypto {

namespace {

// One line per AEAD; the order is the order AeadKinds lists them in.
constexpr AeadKind kKinds[] = {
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

std::span<const AeadKind> AeadKinds() { return kKinds; }

const AeadKind* FindAead(std::string_view name) {
  for (const AeadKind& kind : kKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

common::Result<AeadPtr> NewAead(std::string_view name, std::span<const uint8_t> key) {
  const AeadKind* kind = FindAead(name);
  if (!kind) return common::Fail("cipher not supported");
  if (key.size() != kind->key_size) return common::Fail("crypto: invalid key size");
  return kind->make(key);
}

}  // namespace lib::crypto
