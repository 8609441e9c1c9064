// BLAKE2s (RFC 7693): the 256-bit hash, the keyed form with any output length up to 32 bytes, and
// HMAC over BLAKE2s-256 (RFC 2104 with a 64-byte block).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lib::crypto {

inline constexpr size_t kBlake2sSize = 32;
inline constexpr size_t kBlake2sBlockSize = 64;

class Blake2s {
 public:
  // `out_size` in 1..32; `key` of at most 32 bytes (empty for the plain hash).
  explicit Blake2s(size_t out_size = kBlake2sSize, std::span<const uint8_t> key = {});
  ~Blake2s();
  Blake2s(const Blake2s&) = default;
  Blake2s& operator=(const Blake2s&) = default;

  void Update(std::span<const uint8_t> data);
  // Writes out_size bytes; the object is spent afterwards.
  void Final(std::span<uint8_t> out);

 private:
  void Compress(bool last);

  std::array<uint32_t, 8> h_{};
  std::array<uint32_t, 2> t_{};
  std::array<uint8_t, kBlake2sBlockSize> buf_{};
  size_t buf_len_ = 0;
  size_t out_size_;
};

std::array<uint8_t, kBlake2sSize> Blake2s256(std::span<const uint8_t> data);
// BLAKE2s-256 of two pieces joined.
std::array<uint8_t, kBlake2sSize> Blake2s256(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Keyed BLAKE2s with a 16-byte output (the MAC of the WireGuard family).
std::array<uint8_t, 16> Blake2sMac128(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, kBlake2sSize> HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace lib::crypto
