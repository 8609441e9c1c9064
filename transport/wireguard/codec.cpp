/*
 * Decides which message kind a datagram holds and strips its padding, and builds the timestamps
 * for handshakes.
 */
#include "transport/wireguard/codec.h"

namespace transport::wireguard {

namespace {

constexpr size_t kSizes[3] = {kInitiationSize, kResponseSize, kCookieReplySize};

}  // namespace

std::optional<Classified> Classify(std::span<uint8_t> datagram, const Framing& framing) {
  for (size_t t = 0; t < 3; ++t) {
    const size_t pad = framing.padding[t];
    // The exact length is tested first, so Load32 always has its four bytes; on a mismatch the
    // next kind is tried.
    if (datagram.size() != pad + kSizes[t]) continue;
    if (!framing.header[t].Contains(Load32(datagram.data() + pad))) continue;
    return Classified{MessageType(t), datagram.subspan(pad)};
  }
  // Transport comes last: a 148-byte datagram without an initiation's header still gets here, as
  // type 4 does in plain framing.
  const size_t pad = framing.padding[3];
  if (datagram.size() >= pad + kTransportMinSize &&
      framing.header[3].Contains(Load32(datagram.data() + pad))) {
    return Classified{MessageType::Transport, datagram.subspan(pad)};
  }
  return std::nullopt;
}

std::array<uint8_t, kTimestampSize> Tai64n(int64_t unix_nanos) {
  const uint64_t secs = (uint64_t(1) << 62) + 10 + uint64_t(unix_nanos / 1'000'000'000);
  const uint32_t nanos = uint32_t(unix_nanos % 1'000'000'000);
  std::array<uint8_t, kTimestampSize> out;
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace transport::wireguard
