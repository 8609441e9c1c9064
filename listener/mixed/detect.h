// Which protocol a mixed-port client speaks, from its first byte.
#pragma once

#include <cstdint>

namespace listener::mixed {

enum class Protocol { Socks4, Socks5, HTTP };

// 4 and 5 are the SOCKS versions; everything else is taken as HTTP.
constexpr Protocol Detect(uint8_t first) {
  if (first == 4) return Protocol::Socks4;
  if (first == 5) return Protocol::Socks5;
  return Protocol::HTTP;
}

}  // namespace listener::mixed
