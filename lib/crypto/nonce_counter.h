// The nonce of a sequence of messages under one key: zero at first, then incremented as a
// little-endian number after each message. An increment that would wrap fails instead, so that no
// nonce is used twice.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace lib::crypto {

// "crypto: nonce counter exhausted": every nonce of the size has been used.
extern const common::Error ErrNonceExhausted;

class NonceCounter {
 public:
  static constexpr size_t kMaxSize = 32;

  // size is 1 .. kMaxSize bytes.
  explicit NonceCounter(size_t size);
  ~NonceCounter();

  std::span<const uint8_t> Value() const { return std::span(value_).first(size_); }

  // Moves to the next nonce. Past the last one it fails with ErrNonceExhausted, every time after too,
  // and Value() stays at the last nonce.
  common::Result<void> Increment();

 private:
  std::array<uint8_t, kMaxSize> value_{};
  size_t size_;
  bool exhausted_ = false;
};

}  // namespace lib::crypto
