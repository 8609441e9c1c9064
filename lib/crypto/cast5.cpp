// CAST5 from OpenSSL's legacy provider. The provider is loaded into a library context of its own, so
// the default context the rest of the process fetches from keeps its providers and properties.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "lib/crypto/block.h"

namespace lib::crypto {

namespace {

// Fetched once and kept for the process's life (freeing at exit would race OpenSSL's own clean-up).
const EVP_CIPHER* Cast5Ecb() {
  static const EVP_CIPHER* cipher = []() -> const EVP_CIPHER* {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (!ctx) return nullptr;
    if (!OSSL_PROVIDER_load(ctx, "legacy")) {
      OSSL_LIB_CTX_free(ctx);
      return nullptr;
    }
    return EVP_CIPHER_fetch(ctx, "CAST5-ECB", nullptr);
  }();
  return cipher;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

class Cast5 final : public Block {
 public:
  explicit Cast5(std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx) : ctx_(std::move(ctx)) {}
  size_t BlockSize() const override { return 8; }
  void Encrypt(const uint8_t* in, uint8_t* out) const override {
    int n = 0;
    EVP_EncryptUpdate(ctx_.get(), out, &n, in, 8);
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

}  // namespace

common::Result<BlockPtr> NewCast5(std::span<const uint8_t> key) {
  if (key.size() < 5 || key.size() > 16) return common::Fail("crypto: invalid key size");
  const EVP_CIPHER* cipher = Cast5Ecb();
  if (!cipher) return common::Fail("crypto: cipher unavailable");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !EVP_EncryptInit_ex2(ctx.get(), cipher, nullptr, nullptr, nullptr) ||
      !EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) ||
      !EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nullptr, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0))
    return common::Fail("crypto: cipher unavailable");
  return BlockPtr(std::make_unique<Cast5>(std::move(ctx)));
}

}  // namespace lib::crypto
