/*
 * Encodes and decodes smux frames in memory, with no I/O and no state. The append functions add
 * one whole frame to the end of the caller's vector, so several can be gathered in one buffer. On
 * the receiving side ParseHeader comes first: it rejects a bad header before the caller reads the
 * payload, and ParseUpd then decodes the payload of a window update.
 */
#include "transport/smux/frame.h"

namespace transport::smux {

const common::Error ErrInvalidProtocol = common::Error::Sentinel("smux: invalid protocol");

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened to 32 bits before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

void AppendFrame(std::vector<uint8_t>& out, uint8_t version, uint8_t cmd, uint32_t sid,
                 std::span<const uint8_t> payload) {
  out.push_back(version);
  out.push_back(cmd);
  // The cast keeps the low 16 bits, so callers must pass at most 65535 bytes; with more, the
  // length would no longer match the payload appended below.
  Put16(out, static_cast<uint16_t>(payload.size()));
  Put32(out, sid);
  out.insert(out.end(), payload.begin(), payload.end());
}

void AppendUpd(std::vector<uint8_t>& out, uint32_t sid, uint32_t consumed, uint32_t window) {
  out.push_back(2);
  out.push_back(kCmdUPD);
  Put16(out, kUpdSize);
  Put32(out, sid);
  Put32(out, consumed);
  Put32(out, window);
}

common::Result<Header> ParseHeader(std::span<const uint8_t, kHeaderSize> in, uint8_t version) {
  Header h{in[0], in[1], static_cast<uint16_t>(in[2] | in[3] << 8), Get32(in.data() + 4)};
  if (h.version != version) return common::Fail(ErrInvalidProtocol);
  switch (h.cmd) {
    case kCmdSYN:
    case kCmdFIN:
    case kCmdPSH:
    case kCmdNOP:
      return h;
    case kCmdUPD:
      if (version == 2 && h.length == kUpdSize) return h;
      return common::Fail(ErrInvalidProtocol);
    default:
      return common::Fail(ErrInvalidProtocol);
  }
}

Upd ParseUpd(std::span<const uint8_t, kUpdSize> in) { return {Get32(in.data()), Get32(in.data() + 4)}; }

}  // namespace transport::smux
