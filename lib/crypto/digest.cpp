#include "lib/crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace lib::crypto {

std::array<uint8_t, kMd5Size> Md5(std::span<const uint8_t> data) { return Md5(data, {}); }

std::array<uint8_t, kMd5Size> Md5(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, kMd5Size> out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned len = 0;
  // MD5 is in the default provider; a failure here means the library itself is unusable.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    std::abort();
  }
  return out;
}

common::Result<std::vector<uint8_t>> HkdfSha1(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                              std::span<const uint8_t> info, size_t length) {
  if (length > 255 * 20) return common::Fail("crypto: hkdf output too long");
  std::vector<uint8_t> out(length);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t len = length;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0) {
    return common::Fail("crypto: hkdf failed");
  }
  return out;
}

common::Result<void> RandomBytes(std::span<uint8_t> out) {
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return common::Fail("crypto: random source failed");
  }
  return {};
}

}  // namespace lib::crypto
