// Drives the Trojan readers with arbitrary bytes: the first byte picks the request header, the UDP
// packet header or the server's request reader (inside or outside a multiplexed stream), the rest is
// the stream, fed in the amounts each reader asks for.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/trojan/codec.h"

using namespace transport::trojan;

namespace {

template <typename Decode>
auto Drive(std::span<const uint8_t> in, Decode decode) -> decltype(decode(in)) {
  size_t have = 0;
  for (;;) {
    auto d = decode(in.first(have));
    if (!d || d->value) {
      if (d && d->consumed > have) std::abort();
      return d;
    }
    if (d->need <= have) std::abort();  // a reader must ask for more than it was given
    if (d->need > in.size()) return d;
    have = d->need;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] % 4 >= 2) {
    const bool in_mux = data[0] % 4 == 3;
    auto d = Drive(in, [in_mux](std::span<const uint8_t> b) { return DecodeRequest(b, in_mux); });
    if (!d || !d->value) return 0;
    if (d->consumed != 1 + d->value->addr.size() + (in_mux ? 0 : 2)) std::abort();
    (void)d->value->addr.String();
  } else if (data[0] % 2 == 0) {
    auto d = Drive(in, [](std::span<const uint8_t> b) { return DecodeHeader(b); });
    if (!d || !d->value) return 0;
    if (d->consumed > kMaxHeaderSize) std::abort();
    const std::vector<uint8_t> again = EncodeHeader(d->value->command, d->value->addr, d->value->key);
    if (again.size() != d->consumed || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
    (void)d->value->addr.String();
  } else {
    auto d = Drive(in, [](std::span<const uint8_t> b) { return DecodePacketHeader(b); });
    if (!d || !d->value) return 0;
    if (d->consumed != d->value->addr.size() + 4) std::abort();
    if (!transport::socks5::UDPAddr(d->value->addr)) std::abort();  // only an address gives a source
  }
  return 0;
}
