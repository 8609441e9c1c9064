/*
 * Seals and opens messages with an AEAD whose counter blocks start from its own tag, using AES in
 * ECB mode as the bare block cipher. For each message DeriveKeys makes an authentication key and
 * an encryption key from the nonce and installs the latter in msg_, which Tag and Ctr both use, so
 * it must run before them. Seal computes the tag and then encrypts; Open must decrypt before it
 * can check, and wipes the output on failure. Since msg_ is rekeyed per message, an object handles
 * one call at a time.
 */
#include "lib/crypto/gcm_siv.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/polyval.h"

namespace lib::crypto {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// In bytes, applied to the text and the associated data separately.
constexpr uint64_t kMaxLength = uint64_t{1} << 36;
// Counter blocks encrypted per call of the block cipher.
constexpr size_t kBatch = 256;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// n must be a multiple of 16: EVP holds back a partial block, and len then differs from n.
bool Ecb(EVP_CIPHER_CTX* c, const uint8_t* in, uint8_t* out, size_t n) {
  int len = 0;
  return EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(n)) == 1 && len == static_cast<int>(n);
}

class GcmSiv final : public Aead {
 public:
  static common::Result<AeadPtr> Make(std::span<const uint8_t> key) {
    // Any size other than 16 selects AES-256, so the key length must have been checked before, as
    // NewAesGcmSiv does.
    const EVP_CIPHER* ecb = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    auto a = std::unique_ptr<GcmSiv>(new GcmSiv(key.size()));
    // kgk_ gets its key for good here. msg_ gets only the cipher, as its key follows with each
    // message.
    if (!a->kgk_ || !a->msg_ || EVP_EncryptInit_ex(a->kgk_.get(), ecb, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(a->kgk_.get(), 0) != 1 ||
        EVP_EncryptInit_ex(a->msg_.get(), ecb, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(a->msg_.get(), 0) != 1) {
      return common::Fail("crypto: cipher setup failed");
    }
    return AeadPtr(std::move(a));
  }

  size_t NonceSize() const override { return kNonce; }
  size_t TagSize() const override { return kTag; }

  common::Result<void> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plain, std::span<uint8_t> out) override {
    if (auto ok = detail::CheckSeal(kNonce, kTag, nonce, plain, out); !ok) return ok;
    if (plain.size() > kMaxLength || aad.size() > kMaxLength) return common::Fail("crypto: message too long");
    const size_t n = plain.size();
    std::array<uint8_t, 16> auth_key;
    std::array<uint8_t, kTag> tag;
    // The tag covers the plaintext, so it is computed before sealing in place overwrites it.
    bool ok = DeriveKeys(nonce, auth_key) && Tag(auth_key, nonce, aad, plain, tag) &&
              Ctr(tag, plain.data(), out.data(), n);
    detail::Wipe(auth_key.data(), auth_key.size());
    if (!ok) {
      detail::Wipe(out.data(), n + kTag);
      return common::Fail("crypto: encryption failed");
    }
    std::copy(tag.begin(), tag.end(), out.begin() + n);
    return {};
  }

  common::Result<size_t> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> sealed, std::span<uint8_t> out) override {
    auto checked = detail::CheckOpen(kNonce, kTag, nonce, sealed, out);
    if (!checked) return checked;
    const size_t n = *checked;
    if (n > kMaxLength || aad.size() > kMaxLength) return common::Fail(ErrOpen);
    std::array<uint8_t, kTag> tag, want;
    // Needed before decryption, because the received tag is also the starting point of the counter
    // blocks.
    std::copy_n(sealed.data() + n, kTag, tag.data());
    std::array<uint8_t, 16> auth_key;
    // The order is fixed: Tag reads the plaintext that Ctr has just written to out, under the keys
    // that DeriveKeys made.
    bool ok = DeriveKeys(nonce, auth_key) && Ctr(tag, sealed.data(), out.data(), n) &&
              Tag(auth_key, nonce, aad, out.first(n), want) &&
              detail::TagEqual(tag.data(), want.data(), kTag);
    detail::Wipe(auth_key.data(), auth_key.size());
    if (!ok) {
      // The tag can only be checked over the decrypted text: none of it leaves when it fails.
      detail::Wipe(out.data(), n);
      return common::Fail(ErrOpen);
    }
    return n;
  }

 private:
  explicit GcmSiv(size_t key_size)
      : key_size_(key_size), kgk_(EVP_CIPHER_CTX_new()), msg_(EVP_CIPHER_CTX_new()) {}

  // The per-nonce authentication key, and the per-nonce encryption key installed in msg_.
  bool DeriveKeys(std::span<const uint8_t> nonce, std::array<uint8_t, 16>& auth_key) {
    // Each block yields 8 bytes of key: two blocks for the authentication key, then 2 for a
    // 16-byte key or 4 for a 32-byte one, so 4 or 6 in all.
    const size_t blocks = 2 + key_size_ / 8;
    uint8_t in[6 * 16], enc[6 * 16], key[32];
    for (size_t i = 0; i < blocks; ++i) {
      detail::Store32(in + 16 * i, static_cast<uint32_t>(i));
      std::copy(nonce.begin(), nonce.end(), in + 16 * i + 4);
    }
    bool ok = Ecb(kgk_.get(), in, enc, 16 * blocks);
    // Only the first half of each encrypted block is used; the other 8 bytes are dropped.
    std::copy_n(enc, 8, auth_key.data());
    std::copy_n(enc + 16, 8, auth_key.data() + 8);
    for (size_t i = 2; i < blocks; ++i) std::copy_n(enc + 16 * i, 8, key + 8 * (i - 2));
    // A null cipher keeps the one set in Make and changes just the key.
    ok = ok && EVP_EncryptInit_ex(msg_.get(), nullptr, nullptr, key, nullptr) == 1;
    detail::Wipe(enc, sizeof enc);
    detail::Wipe(key, sizeof key);
    return ok;
  }

  bool Tag(const std::array<uint8_t, 16>& auth_key, std::span<const uint8_t> nonce,
           std::span<const uint8_t> aad, std::span<const uint8_t> plain, std::array<uint8_t, kTag>& tag) {
    Polyval pv(auth_key);
    pv.Update(aad);
    pv.Update(plain);
    uint8_t lengths[16];
    detail::Store64(lengths, uint64_t(aad.size()) * 8);
    detail::Store64(lengths + 8, uint64_t(plain.size()) * 8);
    pv.Update(lengths);
    std::array<uint8_t, 16> s = pv.Sum();
    // The nonce covers the first 12 of the 16 bytes; the last 4 stay as hashed.
    for (size_t i = 0; i < kNonce; ++i) s[i] ^= nonce[i];
    // Ctr sets this same bit in its blocks, so the block encrypted for the tag cannot equal a
    // counter block under the same key.
    s[15] &= 0x7f;
    const bool ok = Ecb(msg_.get(), s.data(), tag.data(), 16);
    detail::Wipe(s.data(), s.size());
    return ok;
  }

  // AES-CTR from the tag with its top bit set, the first 32 bits a little-endian counter.
  bool Ctr(const std::array<uint8_t, kTag>& tag, const uint8_t* in, uint8_t* out, size_t n) {
    alignas(16) uint8_t ctr[kBatch * 16], ks[kBatch * 16];
    // The count wraps from 0xffffffff to 0 without a carry into the other 12 bytes, which stay
    // those of the tag.
    uint32_t count = detail::Load32(tag.data());
    bool ok = true;
    while (n > 0 && ok) {
      // 5000 bytes take 256 blocks for the first 4096, then 57 blocks for the remaining 904. An
      // empty text skips the loop and succeeds.
      const size_t blocks = std::min(kBatch, (n + 15) / 16);
      for (size_t b = 0; b < blocks; ++b) {
        std::copy(tag.begin(), tag.end(), ctr + 16 * b);
        ctr[16 * b + 15] |= 0x80;
        detail::Store32(ctr + 16 * b, count++);
      }
      ok = Ecb(msg_.get(), ctr, ks, 16 * blocks);
      const size_t step = std::min(n, 16 * blocks);
      for (size_t i = 0; i < step; ++i) out[i] = in[i] ^ ks[i];
      in += step;
      out += step;
      n -= step;
    }
    detail::Wipe(ks, sizeof ks);
    return ok;
  }

  size_t key_size_;
  CipherCtx kgk_;  // the key-generating key
  CipherCtx msg_;  // the key of the current message
};

}  // namespace

common::Result<AeadPtr> NewAesGcmSiv(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 32) return detail::BadKeySize();
  return GcmSiv::Make(key);
}

}  // namespace lib::crypto
