// XUDP framing: UDP datagrams to many destinations over one stream, each in a Mux.Cool frame that
// names its address (sub-connection 0). Pure byte work; the stream side is in xudp_conn.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"

namespace transport::vmess::xudp {

inline constexpr uint8_t kStatusNew = 0x01;
inline constexpr uint8_t kStatusKeep = 0x02;
inline constexpr uint8_t kStatusEnd = 0x03;
inline constexpr uint8_t kStatusKeepAlive = 0x04;
inline constexpr uint8_t kOptData = 0x01;
inline constexpr uint8_t kNetworkUDP = 0x02;

using GlobalID = std::array<uint8_t, 8>;

// Appends one frame: New (with the global id) for the first datagram, Keep for the others. Refuses
// an empty destination, a name over 255 bytes and a payload over 65535 bytes before appending.
common::Result<void> EncodeFrame(std::vector<uint8_t>& out, bool first, const common::net::Socksaddr& to,
                                 const GlobalID& id, std::span<const uint8_t> payload);

struct Frame {
  uint16_t session = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  std::optional<common::net::Socksaddr> addr;  // the datagram's peer, when the frame names one
  std::optional<GlobalID> global_id;
  std::span<const uint8_t> payload;  // within the input
  size_t size = 0;                   // bytes of the input the frame takes
};

// One frame from the start of `in`; nothing (no error) when `in` holds less than a whole frame.
common::Result<std::optional<Frame>> DecodeFrame(std::span<const uint8_t> in);

extern const common::Error ErrBadFrame;  // "xudp: bad frame"

}  // namespace transport::vmess::xudp
