// QUIC datagrams of a flow. The first byte picks the mode: odd, the rest is a list of raw datagrams
// (two-byte length, bytes); even, each list entry is the plaintext of a client Initial that the target
// seals itself, so that the frame walk and the CRYPTO reassembly behind the AEAD are reached too.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "component/sniffer/quic_initial.h"
#include "component/sniffer/sniffer_testutil.h"
#include "component/sniffer/tls.h"

using component::sniffer::CryptoStream;
using component::sniffer::kQuicBufferSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool raw = data[0] & 1;
  const auto dcid = component::sniffer::testutil::Hex("8394c8f03e515708");
  CryptoStream stream;
  bool open = true;
  size_t p = 1;
  for (int pn = 0; open && p + 2 <= size; ++pn) {
    size_t len = static_cast<size_t>(data[p]) << 8 | data[p + 1];
    p += 2;
    len = std::min(len, size - p);
    std::vector<uint8_t> chunk(data + p, data + p + len);
    p += len;
    std::vector<uint8_t> datagram =
        raw ? chunk
            : component::sniffer::testutil::SealInitial(dcid, pn, chunk, std::max<size_t>(chunk.size(), 20));
    auto r = component::sniffer::ReadQuicInitial(datagram, [&](uint64_t offset, std::span<const uint8_t> d) {
      if (offset + d.size() > kQuicBufferSize) std::abort();
      stream.Add(offset, d);
      return common::Result<bool>(true);
    });
    if (!r) break;
    if (stream.Complete()) {
      (void)component::sniffer::ReadClientHello(stream.Data());
      open = false;
    }
  }
  for (size_t i = 1; i < stream.Ranges().size(); ++i) {
    if (stream.Ranges()[i].first <= stream.Ranges()[i - 1].second) std::abort();  // merged and sorted
  }
  return 0;
}
