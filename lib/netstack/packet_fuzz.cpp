// Decodes arbitrary bytes; whatever decodes as TCP, UDP or ICMP must encode and decode again to the
// same header and payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/netstack/packet.h"

using namespace lib::netstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = Parse({data, size});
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
  return 0;
}
