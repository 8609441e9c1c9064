// Seals arbitrary metadata and bytes as a stream of segments under a fixed key, then feeds the stream
// to the reader in pieces of input-chosen sizes: every segment it returns must carry the payload
// length its metadata announced, and the reader must never read past what it was given.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/mieru/protocol.h"

using namespace transport::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 97;
  std::span<const uint8_t> in(data + 1, size - 1);
  Key key{};
  key.fill(0x5a);
  Nonce nonce{};
  Cipher c(key, nonce);
  std::vector<uint8_t> wire(nonce.begin(), nonce.end());
  size_t announced = 0;
  while (in.size() >= kMetadataSize) {
    const auto meta = in.first(kMetadataSize);
    in = in.subspan(kMetadataSize);
    c.Seal(meta, wire);
    const bool session = meta[0] >= 2 && meta[0] <= 5;
    const size_t prefix = session ? 0 : meta[21];
    const size_t payload = session ? (meta[15] << 8 | meta[16]) : (meta[22] << 8 | meta[23]);
    const size_t suffix = session ? meta[17] : meta[24];
    const size_t p = std::min(prefix, in.size());
    wire.insert(wire.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(p));
    in = in.subspan(p);
    const size_t n = std::min(payload, in.size());
    if (payload > 0) c.Seal(in.first(n), wire);
    in = in.subspan(n);
    const size_t s = std::min(suffix, in.size());
    wire.insert(wire.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(s));
    in = in.subspan(s);
    ++announced;
  }
  SegmentReader r(key);
  std::vector<Segment> segs;
  std::span<const uint8_t> rest(wire);
  while (!rest.empty()) {
    const size_t k = std::min(step, rest.size());
    if (!r.Feed(rest.first(k), segs)) break;
    rest = rest.subspan(k);
  }
  if (segs.size() > announced) std::abort();
  for (const auto& seg : segs) {
    if (seg.payload.size() != seg.meta.payload_len) std::abort();
    const auto again = DecodeMetadata(EncodeMetadata(seg.meta));
    if (!again || !(*again == seg.meta)) std::abort();
  }
  return 0;
}
