// Drives the UDP-over-TCP decoders with arbitrary bytes. The first byte picks the decoder; the rest is
// the stream. Whatever decodes must encode again to something that decodes to the same value, and a
// decoder asking for more bytes must ask for more than it was given.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/uot/codec.h"

using namespace transport::uot;

namespace {

template <typename D>
void CheckNeed(const D& d, size_t given) {
  if (!d.value && d.need <= given) std::abort();
  if (d.value && d.consumed > given) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 3;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (pick == 0) {
    auto d = DecodeRequest(in);
    if (!d) return 0;
    CheckNeed(*d, in.size());
    if (!d->value) return 0;
    std::vector<uint8_t> out;
    if (!AppendRequest(out, *d->value)) std::abort();
    auto again = DecodeRequest(out);
    if (!again || !again->value || again->consumed != out.size()) std::abort();
    if (again->value->is_connect != d->value->is_connect ||
        !(again->value->destination == d->value->destination))
      std::abort();
  } else {
    const bool with_addr = pick == 1;
    auto d = DecodePacketHeader(in, with_addr);
    if (!d) return 0;
    CheckNeed(*d, in.size());
    if (!d->value) return 0;
    const auto rest = in.subspan(d->consumed);
    const auto payload = rest.first(std::min<size_t>(rest.size(), d->value->length));
    std::vector<uint8_t> out;
    if (!AppendPacket(out, with_addr ? &d->value->addr : nullptr, payload)) std::abort();
    auto again = DecodePacketHeader(out, with_addr);
    if (!again || !again->value || again->value->length != payload.size()) std::abort();
    if (with_addr && !(again->value->addr == d->value->addr)) std::abort();
  }
  return 0;
}
