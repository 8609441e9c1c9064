/*
 * Derives keys with HKDF over SHA-256 through one-shot HMAC calls: extraction gives a 32-byte
 * pseudorandom key, expansion stretches it to the wanted length, and the label form packs its
 * arguments into the info that it passes to expansion.
 */
#include "lib/crypto/hkdf.h"

#include <openssl/hmac.h>

#include <string>

namespace lib::crypto {

namespace {
constexpr std::string_view kLabelPrefix = "tls13 ";
}

std::array<uint8_t, kSha256Size> HkdfExtractSha256(std::span<const uint8_t> salt,
                                                   std::span<const uint8_t> ikm) {
  std::array<uint8_t, kSha256Size> prk{};
  // RFC 5869: an absent salt is a string of HashLen zeros.
  std::array<uint8_t, kSha256Size> zeros{};
  if (salt.empty()) salt = zeros;
  unsigned int len = 0;
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), prk.data(), &len);
  return prk;
}

common::Result<std::vector<uint8_t>> HkdfExpandSha256(std::span<const uint8_t> prk,
                                                      std::span<const uint8_t> info, size_t length) {
  // The block counter is a single byte, so 255 blocks or 8160 bytes are the most it can number;
  // this check also ends the loop before the counter is used as 0.
  if (length > 255 * kSha256Size) return common::Fail("hkdf: entropy limit reached");
  std::vector<uint8_t> out;
  out.reserve(length);
  // T(i) = HMAC(PRK, T(i-1) | info | i), each block in one HMAC call.
  std::vector<uint8_t> block;
  std::array<uint8_t, kSha256Size> t{};
  size_t t_len = 0;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    // t_len is 0 on the first pass, so T(1) covers info and the counter alone.
    block.assign(t.begin(), t.begin() + t_len);
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter);
    unsigned int n = 0;
    if (HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), block.data(), block.size(), t.data(),
             &n) == nullptr) {
      return common::Fail("hkdf: HMAC failed");
    }
    t_len = n;
    // The last block is cut to fit: a length of 42 takes 32 bytes, then 10.
    out.insert(out.end(), t.begin(), t.begin() + std::min(t_len, length - out.size()));
  }
  return out;
}

common::Result<std::vector<uint8_t>> HkdfExpandLabelSha256(std::span<const uint8_t> secret,
                                                           std::string_view label,
                                                           std::span<const uint8_t> context, size_t length) {
  // These bounds are the widths of the fields written below. The prefix uses 6 of the 255 label
  // bytes, which leaves 249 for the caller.
  if (length > 0xffff || kLabelPrefix.size() + label.size() > 255 || context.size() > 255) {
    return common::Fail("hkdf: label too long");
  }
  std::vector<uint8_t> info;
  info.reserve(4 + kLabelPrefix.size() + label.size() + context.size());
  // For length 32, label "key" and no context, info is 00 20, then 09, the nine characters "tls13
  // key", and 00.
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(kLabelPrefix.size() + label.size()));
  info.insert(info.end(), kLabelPrefix.begin(), kLabelPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HkdfExpandSha256(secret, info, length);
}

}  // namespace lib::crypto
