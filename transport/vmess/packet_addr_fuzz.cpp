// libFuzzer target: the packet-address reader; what it accepts encodes to a datagram that reads back
// as the same address (IPv4-mapped addresses as IPv4) and payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/vmess/packet_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pa = transport::vmess::packetaddr;
  auto d = pa::Decode(std::span<const uint8_t>(data, size));
  if (!d) return 0;
  std::vector<uint8_t> out;
  if (!pa::Encode(out, d->addr, d->payload)) std::abort();
  auto again = pa::Decode(out);
  if (!again) std::abort();
  const auto want = common::net::Socksaddr::From(common::AddrPort(d->addr.addr.Unmap(), d->addr.port));
  if (again->addr.String() != want.String()) std::abort();
  if (!std::equal(again->payload.begin(), again->payload.end(), d->payload.begin(), d->payload.end()))
    std::abort();
  return 0;
}
