/*
 * Builds frames into byte vectors and cuts them apart again, keeping no state between calls. The
 * append functions only add to the caller's vector, so several frames can be gathered for one
 * write. Splitting copies no payload: the returned view points into the input bytes, which must
 * outlive it.
 */
#include "transport/anytls/session/frame.h"

#include <algorithm>

namespace transport::anytls::session {

bool HeaderOnly(uint8_t cmd) {
  // Commands above the last known one count as bare headers, so a reader goes straight on to the
  // next header.
  return cmd == Open || cmd == Finish || cmd == Ping || cmd == Pong || cmd > ServerSettings;
}

size_t rawHeader::PayloadLength() const { return HeaderOnly(Cmd()) ? 0 : Length(); }

void AppendFrame(std::vector<uint8_t>& out, uint8_t cmd, uint32_t sid, std::span<const uint8_t> payload) {
  // A longer payload is cut to what the two length bytes can hold; AppendData splits instead.
  const size_t n = std::min(payload.size(), kMaxPayload);
  const uint8_t h[kHeaderSize] = {cmd,
                                  static_cast<uint8_t>(sid >> 24),
                                  static_cast<uint8_t>(sid >> 16),
                                  static_cast<uint8_t>(sid >> 8),
                                  static_cast<uint8_t>(sid),
                                  static_cast<uint8_t>(n >> 8),
                                  static_cast<uint8_t>(n)};
  out.insert(out.end(), h, h + kHeaderSize);
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<ptrdiff_t>(n));
}

void AppendData(std::vector<uint8_t>& out, uint32_t sid, std::span<const uint8_t> data) {
  // The body runs once even for empty data, which gives the single empty frame.
  do {
    const size_t n = std::min(data.size(), kMaxPayload);
    AppendFrame(out, Data, sid, data.first(n));
    data = data.subspan(n);
  } while (!data.empty());
}

void AppendDiscard(std::vector<uint8_t>& out, size_t total) {
  while (total >= kHeaderSize) {
    // Leave at least one header's worth for the next frame when this one cannot take it all.
    size_t payload = total - kHeaderSize;
    // For a total of 65543 the payload would be 65536, so it becomes 65529 and the 7 bytes left
    // make one bare header.
    if (payload > kMaxPayload) payload = std::min(kMaxPayload, total - 2 * kHeaderSize);
    const uint8_t h[kHeaderSize] = {
        Discard, 0, 0, 0, 0, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)};
    out.insert(out.end(), h, h + kHeaderSize);
    out.insert(out.end(), payload, uint8_t{0});
    total -= kHeaderSize + payload;
  }
}

std::optional<FrameView> SplitFrame(std::span<const uint8_t>& in) {
  if (in.size() < kHeaderSize) return std::nullopt;
  rawHeader h(in.first<kHeaderSize>());
  const size_t n = h.PayloadLength();
  if (in.size() < kHeaderSize + n) return std::nullopt;
  FrameView f{h.Cmd(), h.StreamID(), h.Length(), in.subspan(kHeaderSize, n)};
  in = in.subspan(kHeaderSize + n);
  return f;
}

}  // namespace transport::anytls::session
