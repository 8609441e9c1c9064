/*
 * Turns a pre-shared key into a Cipher that makes a new AEAD for each salt it is given. The public
 * constructors go through Make, the ChaCha ones after a length check, and Make keys the primitive
 * once before it wraps the key in a PskCipher. From then on Encrypter runs HKDF-SHA1 over key and
 * salt and hands the subkey to the stored maker.
 */
#include "transport/shadowsocks/shadowaead/cipher.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/crypto/chacha.h"
#include "lib/crypto/digest.h"
#include "lib/crypto/library_aead.h"

namespace transport::shadowsocks::shadowaead {

const common::Error ErrZeroChunk = common::Error::Sentinel("zero chunk");
const common::Error ErrShortPacket = common::Error::Sentinel("short packet");

common::Error NewKeySizeError(int size) {
  return common::Error::WithDetail(fmt::format("key size error: need {} bytes", size), KeySizeError{size});
}

namespace {

constexpr std::string_view kSubkeyInfo = "ss-subkey";

using MakeAead = AeadMaker;

class PskCipher final : public Cipher {
 public:
  PskCipher(std::span<const uint8_t> psk, MakeAead make) : psk_(psk.begin(), psk.end()), make_(make) {}

  common::Result<lib::crypto::AeadPtr> Decrypter(std::span<const uint8_t> salt) const override {
    // Both directions derive the same key from the same salt, so one derivation serves sealing and
    // opening.
    return Encrypter(salt);
  }
  common::Result<lib::crypto::AeadPtr> Encrypter(std::span<const uint8_t> salt) const override {
    auto info = std::span(reinterpret_cast<const uint8_t*>(kSubkeyInfo.data()), kSubkeyInfo.size());
    // The subkey is as long as the pre-shared key, so a length accepted by the probe in Make suits
    // here too.
    auto subkey = lib::crypto::HkdfSha1(psk_, salt, info, psk_.size());
    if (!subkey) return common::Fail(subkey.error());
    auto aead = make_(*subkey);
    // Runs whether or not make_ succeeded. The maker gets a view of these bytes, so it must not
    // rely on them once it has returned.
    std::fill(subkey->begin(), subkey->end(), 0);
    return aead;
  }
  size_t KeySize() const override { return psk_.size(); }
  // A 32-byte key gives a 32-byte salt, an 8-byte key would still give 16.
  size_t SaltSize() const override { return std::max<size_t>(psk_.size(), 16); }

 private:
  std::vector<uint8_t> psk_;
  MakeAead make_;
};

common::Result<CipherPtr> Make(std::span<const uint8_t> psk, MakeAead make) {
  // Key the primitive once so that a key it refuses fails here, not at the first connection.
  auto probe = make(psk);
  if (!probe) return common::Fail(probe.error());
  return CipherPtr(std::make_shared<PskCipher>(psk, make));
}

common::Result<CipherPtr> MakeChacha(std::span<const uint8_t> psk, MakeAead make) {
  if (psk.size() != 32) return common::Fail(NewKeySizeError(32));
  return Make(psk, make);
}

}  // namespace

common::Result<CipherPtr> NewWithMaker(std::span<const uint8_t> psk, AeadMaker make) {
  return Make(psk, make);
}

// No length check here: which AES key lengths pass is up to the maker, through the probe.
common::Result<CipherPtr> AESGCM(std::span<const uint8_t> psk) { return Make(psk, lib::crypto::NewAesGcm); }
common::Result<CipherPtr> AESCCM(std::span<const uint8_t> psk) { return Make(psk, lib::crypto::NewAesCcm); }
common::Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk) {
  return MakeChacha(psk, lib::crypto::NewChacha20Poly1305);
}
common::Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk) {
  return MakeChacha(psk, lib::crypto::NewXChacha20Poly1305);
}
common::Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk) {
  return MakeChacha(psk, lib::crypto::NewChacha8Poly1305);
}
common::Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk) {
  return MakeChacha(psk, lib::crypto::NewXChacha20Poly1305);
}

}  // namespace transport::shadowsocks::shadowaead
