/*
 * Converts segments to and from bytes one byte at a time, so host byte order and alignment do not
 * matter. AppendSegment adds at the end and ReadSegment consumes from the front, so repeated calls
 * pack and unpack several segments.
 */
#include "transport/kcp/segment.h"

namespace transport::kcp {

const common::Error ErrBadSegment = common::Error::Sentinel("kcp: bad segment");

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

void AppendSegment(std::vector<uint8_t>& out, const SegmentHeader& h, std::span<const uint8_t> data) {
  Put32(out, h.conv);
  out.push_back(h.cmd);
  out.push_back(h.frg);
  out.push_back(static_cast<uint8_t>(h.wnd));
  out.push_back(static_cast<uint8_t>(h.wnd >> 8));
  Put32(out, h.ts);
  Put32(out, h.sn);
  Put32(out, h.una);
  // The length written comes from data; h.len is ignored.
  Put32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

common::Result<SegmentHeader> ReadSegment(std::span<const uint8_t>& in, std::span<const uint8_t>& data) {
  if (in.size() < kOverhead) return std::unexpected(ErrBadSegment);
  const uint8_t* p = in.data();
  SegmentHeader h;
  h.conv = Get32(p);
  h.cmd = p[4];
  h.frg = p[5];
  h.wnd = static_cast<uint16_t>(p[6] | p[7] << 8);
  h.ts = Get32(p + 8);
  h.sn = Get32(p + 12);
  h.una = Get32(p + 16);
  h.len = Get32(p + 20);
  if (h.cmd < kCmdPush || h.cmd > kCmdWins) return std::unexpected(ErrBadSegment);
  // The size check above keeps this subtraction from wrapping: 30 bytes left allow a len of up to
  // 6. On failure, in and data stay untouched.
  if (h.len > in.size() - kOverhead) return std::unexpected(ErrBadSegment);
  data = in.subspan(kOverhead, h.len);
  in = in.subspan(kOverhead + h.len);
  return h;
}

}  // namespace transport::kcp
