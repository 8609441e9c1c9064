// The receive counter check of one session: a sliding window over the last 2048 counters, in 64-bit
// blocks (RFC 6479), with one spare block so that the whole 2048 stay exact.
#pragma once

#include <array>
#include <cstdint>

namespace transport::wireguard {

inline constexpr uint64_t kReplayWindow = 2048;
// Reject-After-Messages: a counter at or above it is never accepted.
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t(1) << 13);

class ReplayWindow {
 public:
  // Accepts `counter` once: false for a counter seen before, older than the window or too large.
  // Call only after the message has authenticated.
  bool Accept(uint64_t counter);
  void Reset() { *this = ReplayWindow(); }

 private:
  static constexpr size_t kBlocks = kReplayWindow / 64 + 1;
  std::array<uint64_t, kBlocks> bits_{};
  uint64_t last_ = 0;  // greatest counter accepted
  bool any_ = false;
};

}  // namespace transport::wireguard
