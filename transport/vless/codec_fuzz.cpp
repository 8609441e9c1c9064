// Drives the VLESS readers with arbitrary bytes: the first byte picks the response, packet or request
// reader, the rest is the stream, fed in the amounts each reader asks for as a stream reader would.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/vless/codec.h"

using namespace transport::vless;

namespace {

// Feeds growing prefixes as the decoder asks; the decoded value and its length, if the input holds one.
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
  switch (data[0] % 3) {
    case 0: {
      auto d = Drive(in, [](std::span<const uint8_t> b) { return DecodeResponse(b); });
      if (d && d->value && d->consumed != 2 + size_t{in[1]}) std::abort();
      break;
    }
    case 1: {
      auto d = Drive(in, [](std::span<const uint8_t> b) { return DecodePacket(b); });
      if (d && d->value && d->value->size() + 2 != d->consumed) std::abort();
      break;
    }
    default: {
      auto d = Drive(in, [](std::span<const uint8_t> b) { return DecodeRequest(b); });
      if (!d || !d->value) break;
      const Request& r = *d->value;
      if (d->consumed > kMaxRequestHeaderSize) std::abort();
      if (r.command != kCommandTCP && r.command != kCommandUDP && r.command != kCommandMux) break;
      // Encoding what was read, with the add-ons as they came, gives the bytes back.
      std::vector<uint8_t> again;
      EncodeRequest(again, r.id, in.subspan(18, in[17]), r.dst, {});
      if (again.size() != d->consumed || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
      (void)SocksaddrOf(r.dst);
      break;
    }
  }
  return 0;
}
