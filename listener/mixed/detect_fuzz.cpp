// Drives the mixed port's protocol choice with arbitrary bytes: the first byte picks the protocol and
// the rest goes to that protocol's handshake or head parser, fed as a client would send it. Bytes
// that start with a SOCKS version never reach the HTTP parser.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "listener/mixed/detect.h"
#include "transport/http/codec.h"
#include "transport/socks4/server_handshaker.h"
#include "transport/socks5/server_handshaker.h"

using listener::mixed::Detect;
using listener::mixed::Protocol;

namespace {

template <typename Handshaker>
void Drive(Handshaker& h, const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (!h.Finished()) {
    size_t want = h.Want();
    if (want == 0) std::abort();
    if (size - pos < want) return;
    (void)h.Feed({data + pos, want});
    pos += want;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto table = transport::socks5::NewAuthenticator({{"user", "pass"}, {"id", ""}});
  switch (Detect(data[0])) {
    case Protocol::Socks4: {
      if (data[0] != 4) std::abort();
      transport::socks4::ServerHandshaker h(table.get());
      Drive(h, data, size);
      break;
    }
    case Protocol::Socks5: {
      if (data[0] != 5) std::abort();
      transport::socks5::ServerHandshaker h(table.get(), *transport::socks5::ParseAddr("127.0.0.1:7890"));
      Drive(h, data, size);
      break;
    }
    case Protocol::HTTP: {
      if (data[0] == 4 || data[0] == 5) std::abort();
      std::string_view in(reinterpret_cast<const char*>(data), size);
      auto end = transport::http::FindHeadEnd(in);
      (void)transport::http::ParseRequestHead(end ? in.substr(0, *end) : in);
      break;
    }
  }
  return 0;
}
