/*
 * Looks up an AEAD by name in the registry, checks the key length against its entry, and builds
 * the cipher over the entry's maker.
 */
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace transport::shadowsocks::shadowaead {

common::Result<CipherPtr> NewNamed(std::string_view aead_name, std::span<const uint8_t> psk) {
  const lib::crypto::AeadKind* kind = lib::crypto::FindAead(aead_name);
  if (!kind) return common::Fail("cipher not supported");
  if (psk.size() != kind->key_size) return common::Fail(NewKeySizeError(static_cast<int>(kind->key_size)));
  return NewWithMaker(psk, kind->make);
}

}  // namespace transport::shadowsocks::shadowaead
