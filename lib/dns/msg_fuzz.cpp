// Unpacks arbitrary bytes; whatever parses must pack and unpack again to the same message.
#include <cstdint>
#include <cstdlib>

#include "lib/dns/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = lib::dns::Msg::Unpack({data, size});
  if (!m) return 0;
  for (bool compress : {false, true}) {
    m->compress = compress;
    auto wire = m->Pack();
    if (!wire) continue;  // e.g. a name that only fits the wire form when compressed
    auto again = lib::dns::Msg::Unpack(*wire);
    if (!again) std::abort();
    again->compress = compress;
    if (!(*again == *m)) std::abort();
  }
  auto t = *m;
  t.Truncate(512);
  (void)t.Pack();
  return 0;
}
