/*
 * Wraps OpenSSL's EVP interface for one AES-128 block and for AES-128-GCM sealing and opening. The
 * functions keep no state between calls: each checks the sizes, creates its own context, runs the
 * EVP steps in the order OpenSSL requires and frees the context on return. The shared error for a
 * failed open is also defined here, and the AEAD helpers return it too.
 */
#include "lib/crypto/aes.h"

#include <openssl/evp.h>

#include <memory>

namespace lib::crypto {

// Aes128GcmOpen returns this both for input shorter than a tag and for a tag mismatch, so callers
// see one error for either.
const common::Error ErrOpen = common::Error::Sentinel("cipher: message authentication failed");

namespace {
// Frees the context on every return path, the early failures included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
}  // namespace

common::Result<std::array<uint8_t, kAesBlockSize>> Aes128EncryptBlock(std::span<const uint8_t> key,
                                                                      std::span<const uint8_t> block) {
  if (key.size() != kAes128KeySize) return common::Fail("crypto/aes: invalid key size");
  if (block.size() != kAesBlockSize) return common::Fail("crypto/aes: input not full block");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::array<uint8_t, kAesBlockSize> out{};
  int n = 0;
  // With padding off and no final call, one block in gives exactly one block out; the check on n
  // holds OpenSSL to that.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, block.data(), static_cast<int>(block.size())) != 1 ||
      n != static_cast<int>(kAesBlockSize)) {
    return common::Fail("crypto/aes: encryption failed");
  }
  return out;
}

common::Result<size_t> Aes128GcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                                     std::span<uint8_t> out) {
  if (key.size() != kAes128KeySize) return common::Fail("crypto/aes: invalid key size");
  if (nonce.size() != kGcmNonceSize) return common::Fail("cipher: incorrect nonce length given to GCM");
  if (sealed.size() < kGcmTagSize) return common::Fail(ErrOpen);
  // GCM ciphertext is as long as the plaintext: 20 sealed bytes leave n = 4. The size check above
  // keeps this subtraction from wrapping.
  const size_t n = sealed.size() - kGcmTagSize;
  if (out.size() < n) return common::Fail("crypto/aes: output too short");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // No call sets the nonce length because 12 bytes is the GCM default. A null output pointer marks
  // the input as associated data, which must go in before the ciphertext.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return common::Fail("crypto/aes: decryption failed");
  }
  // EVP_DecryptUpdate accepts out == in; the tag is set before the final check.
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1) {
    return common::Fail("crypto/aes: decryption failed");
  }
  uint8_t tag[kGcmTagSize];
  std::copy(sealed.begin() + n, sealed.end(), tag);
  // The final call compares the tag, so success before this point says nothing about authenticity.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) != 1) {
    return common::Fail(ErrOpen);
  }
  return n;
}

common::Result<void> Aes128GcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> aad, std::span<const uint8_t> plain,
                                   std::span<uint8_t> out) {
  if (key.size() != kAes128KeySize) return common::Fail("crypto/aes: invalid key size");
  if (nonce.size() != kGcmNonceSize) return common::Fail("cipher: incorrect nonce length given to GCM");
  if (out.size() < plain.size() + kGcmTagSize) return common::Fail("crypto/aes: output too short");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The chain stops at the first failure. The tag can be read only after the final call, and goes
  // right behind the ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      (!plain.empty() &&
       EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + plain.size()) != 1) {
    return common::Fail("crypto/aes: encryption failed");
  }
  return {};
}

}  // namespace lib::crypto
