// Drives the SOCKS4 server handshaker with arbitrary bytes: the first byte picks the authenticator,
// the rest is the client's stream, fed in the amounts asked for.
#include <cstdint>
#include <cstdlib>

#include "transport/socks4/server_handshaker.h"

using namespace transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto table = socks5::NewAuthenticator({{"user", ""}});
  socks4::ServerHandshaker h((data[0] & 1) ? table.get() : nullptr);
  size_t pos = 1;
  while (!h.Finished()) {
    size_t want = h.Want();
    if (want == 0 || want > 8) std::abort();
    if (size - pos < want) return 0;
    auto reply = h.Feed({data + pos, want});
    pos += want;
    if (!reply.empty() && reply.size() != 8) std::abort();
  }
  const auto& req = h.Request();
  if (req.user_id.size() > socks4::MaxUserIDLen) std::abort();
  if (req.address.size() > socks4::MaxDomainLen + 2 + 6) std::abort();
  return 0;
}
