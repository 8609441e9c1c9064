// The obfs response readers: the HTTP head end, the tls1.2_ticket_auth server flight and its records.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/ssr/obfs/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace transport::ssr::obfs;
  if (size < 1) return 0;
  const size_t piece = data[0] % 64 + 1;
  const std::span<const uint8_t> in(data + 1, size - 1);
  (void)HttpHeadEnd(in);
  const std::vector<uint8_t> key(48, 0x21);
  (void)TlsVerifyServerFlight(key, in);
  TlsRecordReader reader;
  std::vector<uint8_t> out;
  for (size_t at = 0; at < in.size(); at += piece) {
    (void)reader.Feed(in.subspan(at, std::min(piece, in.size() - at)), out);
  }
  return 0;
}
