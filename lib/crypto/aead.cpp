#include "lib/crypto/aead.h"

#include <array>

namespace lib::crypto {

namespace {

// One line per AEAD; the order is the order AeadKinds lists them in.
constexpr std::array<AeadKind, 0> kKinds{};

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
