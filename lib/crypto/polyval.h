// POLYVAL, the universal hash of AES-GCM-SIV (RFC 8452): carry-less multiplication with PCLMULQDQ
// where the processor has it, else a constant-time portable loop.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace lib::crypto {

class Polyval {
 public:
  explicit Polyval(std::span<const uint8_t, 16> h);
  ~Polyval();
  Polyval(const Polyval&) = delete;
  Polyval& operator=(const Polyval&) = delete;

  // Absorbs `data`, zero-padded to whole 16-byte blocks.
  void Update(std::span<const uint8_t> data);
  std::array<uint8_t, 16> Sum() const;

 private:
  void Blocks(const uint8_t* p, size_t blocks);

  bool clmul_;
  // The key and its powers H^k x^(-128(k-1)), k = 1..4, as (low, high) 64-bit halves.
  alignas(16) uint64_t h_[4][2];
  alignas(16) uint64_t s_[2] = {0, 0};
};

}  // namespace lib::crypto
