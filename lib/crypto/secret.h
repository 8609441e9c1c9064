// Fixed-size secret bytes (keys, shared secrets, seeds) that are wiped when they go.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lib::crypto {

// Overwrites `size` bytes at `data` in a way the compiler keeps.
void Wipe(void* data, size_t size);

template <size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const uint8_t, N> bytes) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { Wipe(bytes_.data(), N); }

  static constexpr size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t, N> Span() { return bytes_; }
  std::span<const uint8_t, N> Span() const { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

}  // namespace lib::crypto
