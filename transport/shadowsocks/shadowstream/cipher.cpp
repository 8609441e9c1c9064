/*
 * Builds keystreams for six stream ciphers behind one Cipher interface. The public factories check
 * the key length where the cipher fixes one, then wrap a copy of the key in a KeyedCipher tagged
 * with its Kind. The object does not change after construction, so one can serve many connections:
 * each Encrypter or Decrypter call yields a new keystream that starts at the given IV.
 */
#include "transport/shadowsocks/shadowstream/cipher.h"

#include <fmt/format.h>

#include <vector>

#include "lib/crypto/digest.h"

namespace transport::shadowsocks::shadowstream {

const common::Error ErrShortPacket = common::Error::Sentinel("short packet");

// Carries the size as text and as a KeySizeError detail, so callers can read the number back with
// As instead of parsing the message.
common::Error NewKeySizeError(int size) {
  return common::Error::WithDetail(fmt::format("key size error: need {} bytes", size), KeySizeError{size});
}

namespace {

using lib::crypto::KeystreamPtr;

enum class Kind { kCtr, kCfb, kRc4Md5, kChacha, kChachaIetf, kXChacha };

class KeyedCipher final : public Cipher {
 public:
  KeyedCipher(Kind kind, std::span<const uint8_t> key) : kind_(kind), key_(key.begin(), key.end()) {}
  ~KeyedCipher() override { std::fill(key_.begin(), key_.end(), 0); }

  common::Result<KeystreamPtr> Decrypter(std::span<const uint8_t> iv) const override {
    return Make(iv, false);
  }
  common::Result<KeystreamPtr> Encrypter(std::span<const uint8_t> iv) const override {
    return Make(iv, true);
  }
  // Callers slice packets and size IV buffers by this number before calling Make, so it has to
  // agree with what each constructor there takes. CTR, CFB and RC4-MD5 share the default of 16.
  size_t IVSize() const override {
    switch (kind_) {
      case Kind::kChacha:
        return 8;
      case Kind::kChachaIetf:
        return 12;
      case Kind::kXChacha:
        return 24;
      default:
        return 16;
    }
  }

 private:
  // Only CFB uses `encrypt`: its feedback is the ciphertext, which is the output when sealing but
  // the input when opening. The others XOR the same keystream both ways.
  common::Result<KeystreamPtr> Make(std::span<const uint8_t> iv, bool encrypt) const {
    switch (kind_) {
      case Kind::kCtr:
        return lib::crypto::NewAesCtr(key_, iv);
      case Kind::kCfb:
        return lib::crypto::NewAesCfb(key_, iv, encrypt);
      // RC4 has no IV input, so the IV enters through the key: the 16-byte digest differs for each
      // IV even though key_ stays the same.
      case Kind::kRc4Md5: {
        auto key = lib::crypto::Md5(key_, iv);
        return lib::crypto::NewRc4(key);
      }
      case Kind::kChacha:
        return lib::crypto::NewChacha20(key_, iv);
      case Kind::kChachaIetf:
        return lib::crypto::NewChacha20Ietf(key_, iv);
      case Kind::kXChacha:
        return lib::crypto::NewXChacha20(key_, iv);
    }
    return common::Fail("cipher not supported");
  }

  Kind kind_;
  std::vector<uint8_t> key_;
};

common::Result<CipherPtr> MakeAes(Kind kind, std::span<const uint8_t> key) {
  // The AES-128, AES-192 and AES-256 key lengths; 15 or 64 bytes fail here, before an object
  // exists.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return common::Fail("crypto: invalid key size");
  return CipherPtr(std::make_shared<KeyedCipher>(kind, key));
}

common::Result<CipherPtr> MakeChacha(Kind kind, std::span<const uint8_t> key) {
  if (key.size() != 32) return common::Fail(NewKeySizeError(32));
  return CipherPtr(std::make_shared<KeyedCipher>(kind, key));
}

}  // namespace

common::Result<CipherPtr> AESCTR(std::span<const uint8_t> key) { return MakeAes(Kind::kCtr, key); }
common::Result<CipherPtr> AESCFB(std::span<const uint8_t> key) { return MakeAes(Kind::kCfb, key); }
common::Result<CipherPtr> RC4MD5(std::span<const uint8_t> key) {
  return CipherPtr(std::make_shared<KeyedCipher>(Kind::kRc4Md5, key));
}
common::Result<CipherPtr> ChaCha20(std::span<const uint8_t> key) { return MakeChacha(Kind::kChacha, key); }
common::Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key) {
  return MakeChacha(Kind::kChachaIetf, key);
}
common::Result<CipherPtr> Xchacha20(std::span<const uint8_t> key) { return MakeChacha(Kind::kXChacha, key); }

}  // namespace transport::shadowsocks::shadowstream
