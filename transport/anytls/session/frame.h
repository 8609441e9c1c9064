// The session's frames: a 7-byte header (command, stream id, payload length; big-endian) and the
// payload. Pure bytes, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace transport::anytls::session {

enum Command : uint8_t {
  Discard = 0,
  Open = 1,
  Data = 2,
  Finish = 3,
  Settings = 4,
  Alert = 5,
  PaddingUpdate = 6,
  OpenResult = 7,
  Ping = 8,
  Pong = 9,
  ServerSettings = 10,
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxPayload = 65535;

class rawHeader {
 public:
  explicit rawHeader(std::span<const uint8_t, kHeaderSize> b) { std::copy(b.begin(), b.end(), b_.begin()); }
  uint8_t Cmd() const { return b_[0]; }
  uint32_t StreamID() const {
    return uint32_t{b_[1]} << 24 | uint32_t{b_[2]} << 16 | uint32_t{b_[3]} << 8 | b_[4];
  }
  uint16_t Length() const { return static_cast<uint16_t>(b_[5] << 8 | b_[6]); }
  // The payload bytes that follow: none for the header-only commands, whatever the length says.
  size_t PayloadLength() const;

 private:
  std::array<uint8_t, kHeaderSize> b_{};
};

// Open, Finish, Ping, Pong and every unknown command carry no payload.
bool HeaderOnly(uint8_t cmd);

// Appends one frame; `payload` is at most kMaxPayload bytes.
void AppendFrame(std::vector<uint8_t>& out, uint8_t cmd, uint32_t sid, std::span<const uint8_t> payload = {});
// Appends `data` as Data frames of at most kMaxPayload bytes each (one empty frame for no data).
void AppendData(std::vector<uint8_t>& out, uint32_t sid, std::span<const uint8_t> data);
// Appends Discard frames of zero filler that take exactly `total` bytes (at least kHeaderSize).
void AppendDiscard(std::vector<uint8_t>& out, size_t total);

// A frame found by SplitFrame.
struct FrameView {
  uint8_t cmd = 0;
  uint32_t sid = 0;
  uint16_t length = 0;  // as the header says
  std::span<const uint8_t> payload;
};
// Takes one whole frame off the front of `in`; nothing (and `in` unchanged) when it is incomplete.
std::optional<FrameView> SplitFrame(std::span<const uint8_t>& in);

}  // namespace transport::anytls::session
