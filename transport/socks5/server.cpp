/*
 * Runs ServerHandshaker over a connection: each pass reads exactly the bytes it wants, feeds them
 * in and writes any reply, until it finishes or I/O fails.
 */
#include "transport/socks5/server.h"

#include "transport/socks5/stream.h"

namespace transport::socks5 {

common::net::Task<ServerResult> ServerHandshake(common::net::ConnPtr conn, const Authenticator* auth,
                                                std::function<void(const ServerRequest&)> on_request) {
  ServerHandshaker h(auth, ParseAddrToSocksAddr(conn->LocalAddr()).value_or(Addr{}));
  std::array<uint8_t, MaxAddrLen> buf;
  std::optional<common::Error> err;
  while (!h.Finished()) {
    auto in = std::span(buf).first(h.Want());
    auto r = co_await ReadFull(*conn, in);
    if (!r) {
      err = r.error();
      break;
    }
    auto reply = h.Feed(in);
    if (h.Finished() && !h.Err() && on_request) on_request(h.Request());
    if (reply.empty()) continue;
    auto w = co_await conn->Write(reply);
    // A write failure counts only while the handshaker has no error of its own; after a refused
    // login the loop ends and ErrAuthFailed is returned instead.
    if (!w && !h.Err()) {
      err = w.error();
      break;
    }
  }
  if (!err) err = h.Err();
  ServerRequest req = h.TakeRequest();
  co_return ServerResult{std::move(req.target), req.command, std::move(req.user), std::move(err)};
}

}  // namespace transport::socks5
