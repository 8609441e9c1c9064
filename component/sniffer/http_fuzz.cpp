// Arbitrary first bytes of a TCP stream: the HTTP sniffer must only return a host that is no address,
// is lower case and came from the bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/netip.h"
#include "component/sniffer/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto host = component::sniffer::SniffHTTP({data, size});
  if (!host) return 0;
  if (common::IP::Parse(*host)) std::abort();
  for (char c : *host) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  if (host->size() > size) std::abort();
  return 0;
}
