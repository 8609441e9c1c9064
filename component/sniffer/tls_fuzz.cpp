// Arbitrary first bytes of a TCP stream: the TLS sniffer's name must lie inside the first record, and a
// request for more bytes must ask for more than were given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "component/sniffer/errors.h"
#include "component/sniffer/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto host = component::sniffer::SniffTLS({data, size});
  if (host) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    if (all.find(*host) == std::string_view::npos || host->ends_with('.')) std::abort();
    return 0;
  }
  if (auto need = component::sniffer::NeedAtLeastLength(host.error()); need && *need <= size) std::abort();
  (void)component::sniffer::ReadClientHello({data, size});
  return 0;
}
