// smux frames: version (1), command (1), payload length (2, little-endian), stream id (4,
// little-endian), payload. Version 2 adds the window update, whose payload is the receiver's
// consumed byte count and window (4 bytes each, little-endian). Pure byte work.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace transport::smux {

inline constexpr uint8_t kCmdSYN = 0;
inline constexpr uint8_t kCmdFIN = 1;
inline constexpr uint8_t kCmdPSH = 2;
inline constexpr uint8_t kCmdNOP = 3;
inline constexpr uint8_t kCmdUPD = 4;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kUpdSize = 8;

struct Header {
  uint8_t version = 0;
  uint8_t cmd = 0;
  uint16_t length = 0;
  uint32_t sid = 0;
};

extern const common::Error ErrInvalidProtocol;  // "smux: invalid protocol"

void AppendFrame(std::vector<uint8_t>& out, uint8_t version, uint8_t cmd, uint32_t sid,
                 std::span<const uint8_t> payload = {});
void AppendUpd(std::vector<uint8_t>& out, uint32_t sid, uint32_t consumed, uint32_t window);

// Checks the version and the command (UPD in version 2 only, with its fixed length).
common::Result<Header> ParseHeader(std::span<const uint8_t, kHeaderSize> in, uint8_t version);

struct Upd {
  uint32_t consumed = 0;
  uint32_t window = 0;
};
Upd ParseUpd(std::span<const uint8_t, kUpdSize> in);

}  // namespace transport::smux
