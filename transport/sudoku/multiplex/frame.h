// The frames of the sudoku stream multiplexer, pure over bytes: a 9-byte header (type, stream id and
// payload length, big-endian) and up to 256 KiB of payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace transport::sudoku::multiplex {

inline constexpr uint8_t kFrameOpen = 1;
inline constexpr uint8_t kFrameData = 2;
inline constexpr uint8_t kFrameClose = 3;
inline constexpr uint8_t kFrameReset = 4;

inline constexpr size_t kFrameHeaderSize = 9;
inline constexpr uint32_t kMaxFramePayload = 262144;
// Stream writes go out in data frames of at most this many bytes.
inline constexpr size_t kMaxDataFrame = 32768;

struct Frame {
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> payload;
};

std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(uint8_t type, uint32_t id, uint32_t length);

// Collects bytes and hands out whole frames. A length over the limit or an unknown type fails this and
// every later call.
class FrameReader {
 public:
  common::Result<void> Feed(std::span<const uint8_t> bytes, std::vector<Frame>& out);
  // Bytes the reader still wants before the current frame is whole (at least 1).
  size_t Wanted() const;

 private:
  std::array<uint8_t, kFrameHeaderSize> header_{};
  size_t header_have_ = 0;
  Frame frame_;
  size_t payload_want_ = 0;
  std::optional<common::Error> failed_;
};

}  // namespace transport::sudoku::multiplex
