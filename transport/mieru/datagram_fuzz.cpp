// Opens arbitrary bytes as a UDP datagram under a fixed key, and seals the input's own metadata and
// bytes as a datagram that must open to the same segment.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/mieru/protocol.h"

using namespace transport::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Key key{};
  key.fill(0x5a);
  std::span<const uint8_t> in(data, size);
  if (auto seg = OpenDatagram(key, in)) {
    if (seg->payload.size() != seg->meta.payload_len) std::abort();
  }
  if (size < kMetadataSize + kNonceSize) return 0;
  Nonce nonce{};
  std::memcpy(nonce.data(), data, kNonceSize);
  auto meta = DecodeMetadata(in.subspan(kNonceSize).first<kMetadataSize>());
  if (!meta) return 0;
  auto rest = in.subspan(kNonceSize + kMetadataSize);
  const size_t limit = IsSessionType(meta->type) ? kMaxSessionPayload : kMaxDataPayload;
  const auto payload = rest.first(std::min(rest.size(), limit));
  const size_t pad = std::min<size_t>(rest.size() - payload.size(), 255);
  const auto prefix = rest.subspan(payload.size(), pad / 2);
  const auto suffix = rest.subspan(payload.size() + pad / 2, pad - pad / 2);
  const auto d = SealDatagram(key, nonce, *meta, payload,
                              IsSessionType(meta->type) ? decltype(prefix){} : prefix, suffix);
  auto back = OpenDatagram(key, d);
  if (!back) std::abort();
  if (back->payload.size() != payload.size() ||
      (!payload.empty() && std::memcmp(back->payload.data(), payload.data(), payload.size()) != 0))
    std::abort();
  return 0;
}
