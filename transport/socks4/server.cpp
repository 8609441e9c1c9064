#include "transport/socks4/server.h"

#include <array>

#include "transport/socks5/stream.h"

namespace transport::socks4 {

common::net::Task<ServerResult> ServerHandshake(common::net::ConnPtr conn,
                                                const socks5::Authenticator* auth) {
  ServerHandshaker h(auth);
  std::array<uint8_t, 8> buf;
  std::optional<common::Error> err;
  while (!h.Finished()) {
    auto in = std::span(buf).first(h.Want());
    if (in.size() == 1) {
      // The user id and the domain name end at a 00 byte: read them byte by byte, so that nothing
      // after the request is consumed.
      auto c = co_await socks5::ReadByte(*conn);
      if (!c) {
        err = c.error();
        break;
      }
      in[0] = *c;
    } else {
      auto r = co_await socks5::ReadFull(*conn, in);
      if (!r) {
        err = r.error();
        break;
      }
    }
    auto reply = h.Feed(in);
    if (reply.empty()) continue;
    auto w = co_await conn->Write(reply);
    if (!w && !h.Err()) err = w.error();
  }
  if (!err) err = h.Err();
  ServerRequest req = h.TakeRequest();
  co_return ServerResult{std::move(req.address), std::move(req.target), req.command, std::move(req.user_id),
                         std::move(err)};
}

}  // namespace transport::socks4
