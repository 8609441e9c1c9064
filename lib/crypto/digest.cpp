#include "lib/crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <initializer_list>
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

namespace {

constexpr size_t kSha1Size = 20;
constexpr size_t kSha1Block = 64;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetched once: the implicit fetch behind EVP_sha1() and the HKDF key-derivation context cost far
// more than hashing a few blocks, and a Shadowsocks server derives two subkeys per connection.
const EVP_MD* Sha1() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

bool Digest(EVP_MD_CTX* c, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
  if (EVP_DigestInit_ex(c, Sha1(), nullptr) != 1) return false;
  for (auto p : parts) {
    if (!p.empty() && EVP_DigestUpdate(c, p.data(), p.size()) != 1) return false;
  }
  unsigned len = 0;
  return EVP_DigestFinal_ex(c, out, &len) == 1;
}

// HMAC-SHA1 (RFC 2104) of the joined `parts` under `key`.
bool HmacSha1(EVP_MD_CTX* c, std::span<const uint8_t> key,
              std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
  std::array<uint8_t, kSha1Block> pad{};
  if (key.size() > kSha1Block) {
    if (!Digest(c, {key}, pad.data())) return false;
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  for (auto& b : pad) b ^= 0x36;
  std::array<uint8_t, kSha1Size> inner;
  if (EVP_DigestInit_ex(c, Sha1(), nullptr) != 1 || EVP_DigestUpdate(c, pad.data(), pad.size()) != 1)
    return false;
  for (auto p : parts) {
    if (!p.empty() && EVP_DigestUpdate(c, p.data(), p.size()) != 1) return false;
  }
  unsigned len = 0;
  bool ok = EVP_DigestFinal_ex(c, inner.data(), &len) == 1;
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  ok = ok && Digest(c, {pad, inner}, out);
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(inner.data(), inner.size());
  return ok;
}

}  // namespace

common::Result<std::vector<uint8_t>> HkdfSha1(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                              std::span<const uint8_t> info, size_t length) {
  if (length > 255 * kSha1Size) return common::Fail("crypto: hkdf output too long");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<uint8_t, kSha1Size> prk, t;
  std::vector<uint8_t> out(length);
  // Extract, then T(i) = HMAC(PRK, T(i-1) | info | i).
  bool ok = ctx && Sha1() && HmacSha1(ctx.get(), salt, {ikm}, prk.data());
  size_t t_size = 0;
  for (size_t done = 0, i = 1; ok && done < length; ++i) {
    const uint8_t counter = static_cast<uint8_t>(i);
    ok = HmacSha1(ctx.get(), prk, {std::span(t.data(), t_size), info, std::span(&counter, 1)}, t.data());
    t_size = kSha1Size;
    const size_t n = std::min(kSha1Size, length - done);
    std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(t.data(), t.size());
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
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
