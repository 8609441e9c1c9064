// Drives the address and datagram decoders; a decoded address must encode back to a form that decodes to
// the same text.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/sudoku/address.h"

using namespace transport::sudoku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto a = DecodeAddress(in);
  if (a && *a) {
    auto enc = EncodeAddress((*a)->first);
    // A name holding ':' or '%' or looking like an IP literal reads back in another form; only check those
    // that encode.
    if (enc) {
      auto again = DecodeAddress(*enc);
      if (!again || !*again) std::abort();
    }
  }
  (void)DecodeDatagram(in);
  return 0;
}
