// Feeds arbitrary bytes to the rtnetlink decoders as kernel replies.
#include <cstddef>
#include <cstdint>
#include <span>

#include "listener/tun/rtnetlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace listener::tun::rtnl;
  auto msgs = Split(std::span<const uint8_t>(data, size));
  if (!msgs) return 0;
  for (const auto& m : *msgs) {
    (void)DecodeError(m);
    (void)DecodeLink(m);
    (void)DecodeAddress(m);
    (void)DecodeRoute(m);
    (void)DecodeRule(m);
  }
  return 0;
}
