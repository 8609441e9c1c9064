// Drives the SOCKS5 server handshaker with arbitrary bytes: the first byte picks the authenticator
// and whether a bound address exists, the rest is the client's stream, fed in the amounts asked for.
#include <cstdint>
#include <cstdlib>

#include "transport/socks5/server_handshaker.h"

using namespace transport::socks5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto table = NewAuthenticator({{"user", "pass"}});
  const Authenticator* auth = (data[0] & 1) ? table.get() : nullptr;
  Addr bound = (data[0] & 2) ? Addr() : *ParseAddr("127.0.0.1:1080");
  ServerHandshaker h(auth, bound);
  size_t pos = 1;
  while (!h.Finished()) {
    size_t want = h.Want();
    if (want == 0 || want > MaxAddrLen) std::abort();
    if (size - pos < want) return 0;  // the client stopped mid-stream
    auto reply = h.Feed({data + pos, want});
    pos += want;
    if (reply.size() > 3 + MaxAddrLen) std::abort();
  }
  const ServerRequest& req = h.Request();
  if (!h.Err()) {
    auto whole = SplitAddr(req.target);
    if (!whole || whole->size() != req.target.size()) std::abort();
    (void)req.target.String();
    (void)req.target.UDPAddr();
  }
  return 0;
}
