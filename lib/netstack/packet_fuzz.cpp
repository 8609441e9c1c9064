// Decodes arbitrary bytes, with the transport checksums unchecked as for a device that vouches for
// them; whatever decodes as TCP, UDP or ICMP must encode and decode again, checked, to the same header
// and payload. A TCP packet sealed with a partial checksum must check once the sum is completed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/netstack/packet.h"

using namespace lib::netstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = Parse({data, size}, false);
  if (!p) return 0;
  std::vector<uint8_t> wire;
  if (p->tcp) {
    wire = BuildTcp(p->src, p->dst, *p->tcp, p->payload);
  } else if (p->udp) {
    wire = BuildUdp(p->src, p->dst, *p->udp, p->payload);
  } else if (p->icmp) {
    wire = BuildIcmp(p->src, p->dst, *p->icmp, p->payload);
  } else {
    return 0;
  }
  auto q = Parse(wire);
  if (!q || q->src != p->src || q->dst != p->dst || q->payload.size() != p->payload.size()) std::abort();
  if (!p->payload.empty() && std::memcmp(q->payload.data(), p->payload.data(), p->payload.size()) != 0)
    std::abort();
  if (p->tcp && (q->tcp->seq != p->tcp->seq || q->tcp->ack != p->tcp->ack || q->tcp->flags != p->tcp->flags ||
                 q->tcp->options.mss != p->tcp->options.mss ||
                 q->tcp->options.window_scale != p->tcp->options.window_scale)) {
    std::abort();
  }
  if (p->tcp) {
    std::vector<uint8_t> partial;
    size_t at = BuildTcpHead(partial, 0, p->src, p->dst, *p->tcp, p->payload.size());
    if (!p->payload.empty()) std::memcpy(partial.data() + at, p->payload.data(), p->payload.size());
    SealTcp(partial, p->src, p->dst, true);
    const size_t start = p->src.Is4() ? 20 : 40;
    uint16_t sum = FoldChecksum(SumBytes(std::span(partial).subspan(start)));
    partial[start + 16] = static_cast<uint8_t>(sum >> 8);
    partial[start + 17] = static_cast<uint8_t>(sum);
    if (!Parse(partial)) std::abort();
  }
  return 0;
}
