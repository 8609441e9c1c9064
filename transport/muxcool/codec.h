// Mux.Cool framing: many sub-connections over one stream. A frame is a big-endian metadata length,
// the metadata (ID, status, option, and for a New frame the network and target) and, with option bit
// D, a length-prefixed data block. Pure byte work; the stream sides live in mux.h and server.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace transport::muxcool {

inline constexpr uint8_t kStatusNew = 0x01;
inline constexpr uint8_t kStatusKeep = 0x02;
inline constexpr uint8_t kStatusEnd = 0x03;
inline constexpr uint8_t kStatusKeepAlive = 0x04;
inline constexpr uint8_t kOptData = 0x01;
inline constexpr uint8_t kNetworkTCP = 0x01;
inline constexpr uint8_t kNetworkUDP = 0x02;
inline constexpr uint8_t kAddrIPv4 = 0x01;
inline constexpr uint8_t kAddrDomain = 0x02;
inline constexpr uint8_t kAddrIPv6 = 0x03;

// Longest metadata a reader accepts.
inline constexpr size_t kMaxMetaLen = 512;
// Largest data block of one frame.
inline constexpr size_t kMaxFrameData = 0xFFFF;
// The destination host that selects Mux.Cool inside an outer protocol.
inline constexpr std::string_view kMuxCoolHost = "v1.mux.cool";

extern const common::Error ErrInvalidMetaLen;  // "invalid metalen"
extern const common::Error ErrBadFrame;        // "mux.cool: bad frame"

// Appends a New frame for `target` (IPv4, also IPv4-mapped, as type 01; other IPs as 03; names as
// 02). `network` is kNetworkTCP or kNetworkUDP. Data, when not empty, rides in the same frame.
common::Result<void> AppendNew(std::vector<uint8_t>& out, uint16_t id, uint8_t network,
                               const common::net::Socksaddr& target, std::span<const uint8_t> data = {});
// Appends a Keep frame carrying `data` (at most kMaxFrameData bytes).
void AppendKeep(std::vector<uint8_t>& out, uint16_t id, std::span<const uint8_t> data);
// Appends a Keep frame carrying one datagram of a UDP sub-connection, naming `addr` (its destination
// from a client, its source from a server) in the metadata when given. Refuses data over
// kMaxFrameData bytes and an address it cannot write before appending.
common::Result<void> AppendDatagram(std::vector<uint8_t>& out, uint16_t id,
                                    const common::net::Socksaddr* addr, std::span<const uint8_t> data);
// Appends an End frame without data.
void AppendEnd(std::vector<uint8_t>& out, uint16_t id);
void AppendKeepAlive(std::vector<uint8_t>& out);

struct FrameHead {
  uint16_t meta_len = 0;
  uint16_t id = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  bool HasData() const { return (option & kOptData) != 0; }
};

// The fixed part of a frame head (6 bytes: length, ID, status, option). Fails with ErrInvalidMetaLen
// for metadata longer than kMaxMetaLen or too short to hold ID, status and option.
common::Result<FrameHead> ParseHead(std::span<const uint8_t, 6> in);

// The network and address that follow ID, status and option in a New frame's metadata (and in the
// Keep frames of a UDP sub-connection that name one); nothing when malformed.
std::optional<common::net::Socksaddr> ParseTarget(std::span<const uint8_t> meta, uint8_t& network);

struct Frame {
  FrameHead head;
  uint8_t network = 0;                           // New frames; Keep frames naming a UDP address
  std::optional<common::net::Socksaddr> target;  // likewise
  std::span<const uint8_t> data;                 // within the input; empty without option D
  size_t size = 0;                               // bytes of the input the frame takes
};

// One frame from the start of `in`; nothing (no error) when `in` holds less than a whole frame.
// Metadata beyond what the status defines is skipped, as the length fields allow, except that a
// Keep frame whose further metadata starts with the UDP network must name a valid address.
common::Result<std::optional<Frame>> DecodeFrame(std::span<const uint8_t> in);

}  // namespace transport::muxcool
