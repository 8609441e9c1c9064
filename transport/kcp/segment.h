// KCP segments: conv (4), cmd (1), frg (1), wnd (2), ts (4), sn (4), una (4), len (4), data; every
// field little-endian. Several segments may share one datagram. Pure byte work.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace transport::kcp {

inline constexpr uint8_t kCmdPush = 81;
inline constexpr uint8_t kCmdAck = 82;
inline constexpr uint8_t kCmdWask = 83;
inline constexpr uint8_t kCmdWins = 84;
inline constexpr size_t kOverhead = 24;

struct SegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t len = 0;
};

extern const common::Error ErrBadSegment;  // "kcp: bad segment"

void AppendSegment(std::vector<uint8_t>& out, const SegmentHeader& h, std::span<const uint8_t> data = {});

// Reads one segment from the front of `in`: checks the command and that the data fits. On success
// `in` is advanced past the segment and `data` points into it.
common::Result<SegmentHeader> ReadSegment(std::span<const uint8_t>& in, std::span<const uint8_t>& data);

}  // namespace transport::kcp
