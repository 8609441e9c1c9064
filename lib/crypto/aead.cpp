#include "lib/crypto/aead.h"

#include <array>

#include "lib/crypto/ascon.h"

namespace lib::crypto {

namespace {

// One line per AEAD; the order is the order AeadKinds lists them in.
constexpr AeadKind kKinds[] = {
    // AEZ, Deoxys-II, LEA-GCM and Ascon: written here.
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
