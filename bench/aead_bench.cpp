// Seal and open throughput of every AEAD of the registry against libcrypto's AES-128-GCM, measured in
// the same run (the machine is shared and noisy).
//
//   aead_bench [MiB per cipher (64)] [rounds (5)]
//
// Each round seals the MiB in 16 KiB messages (the size of a Shadowsocks chunk) and opens them again,
// for the reference and then for the cipher, for each cipher in turn. Prints
// "<cipher>/aes-128-gcm throughput ratio: R" per cipher, R the median of the rounds' ratios.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/crypto/cpu.h"

namespace {

constexpr size_t kMessage = 16 * 1024;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// libcrypto's AES-128-GCM through EVP, one context per direction keyed once, as a careful caller uses it.
double ReferenceRound(std::vector<uint8_t>& data, size_t messages) {
  const uint8_t key[16] = {1, 2, 3};
  uint8_t nonce[12] = {};
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(seal, EVP_aes_128_gcm(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(open, EVP_aes_128_gcm(), nullptr, key, nullptr);
  const size_t stride = kMessage + 16;
  int len = 0;
  const auto start = Clock::now();
  for (size_t m = 0; m < messages; ++m) {
    uint8_t* p = data.data() + m * stride;
    nonce[0] = static_cast<uint8_t>(m), nonce[1] = static_cast<uint8_t>(m >> 8);
    EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(seal, p, &len, p, kMessage);
    EVP_EncryptFinal_ex(seal, p + kMessage, &len);
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, p + kMessage);
  }
  bool ok = true;
  for (size_t m = 0; m < messages; ++m) {
    uint8_t* p = data.data() + m * stride;
    nonce[0] = static_cast<uint8_t>(m), nonce[1] = static_cast<uint8_t>(m >> 8);
    EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(open, p, &len, p, kMessage);
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, p + kMessage);
    ok &= EVP_DecryptFinal_ex(open, p + kMessage, &len) == 1;
  }
  const double s = Seconds(start);
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(open);
  if (!ok) std::fprintf(stderr, "reference: a message did not open\n"), std::exit(1);
  return s;
}

double CipherRound(const lib::crypto::AeadKind& kind, std::vector<uint8_t>& data, size_t messages) {
  std::vector<uint8_t> key(kind.key_size, 7), nonce(kind.nonce_size, 0);
  auto aead = lib::crypto::NewAead(kind.name, key);
  if (!aead) std::fprintf(stderr, "%s: %s\n", kind.name.data(), aead.error().what()), std::exit(1);
  const size_t stride = kMessage + kind.tag_size;
  const auto start = Clock::now();
  for (size_t m = 0; m < messages; ++m) {
    std::span<uint8_t> p(data.data() + m * stride, stride);
    nonce[0] = static_cast<uint8_t>(m), nonce[1] = static_cast<uint8_t>(m >> 8);
    if (!(*aead)->Seal(nonce, {}, p.first(kMessage), p)) std::exit(1);
  }
  for (size_t m = 0; m < messages; ++m) {
    std::span<uint8_t> p(data.data() + m * stride, stride);
    nonce[0] = static_cast<uint8_t>(m), nonce[1] = static_cast<uint8_t>(m >> 8);
    if (!(*aead)->Open(nonce, {}, p, p.first(kMessage))) {
      std::fprintf(stderr, "%s: a message did not open\n", kind.name.data());
      std::exit(1);
    }
  }
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const size_t messages = mib * 1024 * 1024 / kMessage;
  std::vector<uint8_t> data(messages * (kMessage + 32), 0x5a);
  std::printf("%zu MiB sealed and opened per cipher in %zu-byte messages, %d rounds; AES-NI %s\n", mib,
              kMessage, rounds, lib::crypto::HaveAesRound() ? "present" : "absent");

  // Each cipher's round is paired with a reference round just before it; the figure is the median of
  // the pairs' ratios, so that a burst of load elsewhere moves both sides of a pair alike.
  const auto kinds = lib::crypto::AeadKinds();
  std::vector<std::vector<double>> ratios(kinds.size());
  std::vector<double> fastest(kinds.size(), 1e30);
  double reference = 1e30;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < kinds.size(); ++i) {
      const double ref = ReferenceRound(data, messages);
      const double t = CipherRound(kinds[i], data, messages);
      ratios[i].push_back(ref / t);
      reference = std::min(reference, ref);
      fastest[i] = std::min(fastest[i], t);
    }
  }
  const double total = 2.0 * messages * kMessage / (1024.0 * 1024.0);
  std::printf("reference aes-128-gcm (libcrypto): %.0f MiB/s at best\n", total / reference);
  bool below = false;
  for (size_t i = 0; i < kinds.size(); ++i) {
    auto& v = ratios[i];
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];
    std::printf("%s/aes-128-gcm throughput ratio: %.3f (%.0f MiB/s at best)\n", kinds[i].name.data(), median,
                total / fastest[i]);
    below |= median < 0.05;
  }
  if (below) std::printf("a cipher is below 0.05 of the reference\n");
  return 0;
}
