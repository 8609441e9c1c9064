// Parses arbitrary bytes; whatever parses must pack and parse again to the same message.
#include <cstdint>
#include <cstdlib>

#include "lib/dns/dhcpv4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = lib::dns::DHCPv4::Parse({data, size});
  if (!m) return 0;
  (void)m->MessageType();
  (void)m->DNS();
  auto again = lib::dns::DHCPv4::Parse(m->Pack());
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
