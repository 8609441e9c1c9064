// libFuzzer target: the packet-address reader; what it accepts encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/vmess/packet_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto d = transport::vmess::packetaddr::Decode(in);
  if (!d) return 0;
  std::vector<uint8_t> out;
  if (!transport::vmess::packetaddr::Encode(out, d->addr, d->payload)) std::abort();
  if (out.size() != in.size() || !std::equal(out.begin(), out.end(), in.begin())) std::abort();
  return 0;
}
