/*
 * Adds Snell's request and reply framing to a connection. The header writers send a request, the
 * first non-empty Read then consumes the server's reply before passing data on, and HalfClose ends
 * the request and makes the next Read expect a reply again. The reply flag in the shared State
 * ties these together.
 */
#include "transport/snell/snell.h"

#include <array>

#include "transport/snell/codec.h"
#include "transport/socks5/stream.h"

namespace transport::snell {

using common::Result;
using common::net::Task;

// The base is initialised first and takes a copy of `conn`, so moving it into State afterwards is
// sound.
Snell::Snell(common::net::ConnPtr conn)
    : common::net::ForwardingConn(conn), s_(std::make_shared<State>(State{std::move(conn)})) {}

Task<Result<size_t>> Snell::Read(std::span<uint8_t> buf) {
  std::shared_ptr<State> s = s_;
  if (buf.empty()) co_return size_t{0};
  if (!s->reply) {
    // Set before any byte is read, so a failed reply is not parsed again until SetReply(false).
    s->reply = true;
    ReplyReader reply;
    // The largest Want() is a message length held in one byte, so 255 is enough.
    std::array<uint8_t, 255> part;
    while (const size_t want = reply.Want()) {
      // Reading exact amounts leaves data that follows the reply in the connection for the Read
      // below.
      auto got = co_await socks5::ReadFull(*s->conn, std::span(part).first(want));
      if (!got) co_return common::Fail(got.error());
      reply.Feed(std::span(part).first(want));
    }
    if (reply.Err()) co_return common::Fail(*reply.Err());
  }
  co_return co_await s->conn->Read(buf);
}

std::shared_ptr<Snell> NewSnell(common::net::ConnPtr conn) {
  return std::make_shared<Snell>(std::move(conn));
}

Task<Result<void>> WriteHeader(common::net::Conn& conn, std::string_view host, uint16_t port, int version) {
  auto header = TCPHeader(host, port, version);
  if (!header) co_return common::Fail(header.error());
  auto w = co_await conn.Write(*header);
  if (!w) co_return common::Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> WriteUDPHeader(common::net::Conn& conn, int version) {
  auto header = UDPHeader(version);
  if (!header) co_return common::Fail(header.error());
  auto w = co_await conn.Write(*header);
  if (!w) co_return common::Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> HalfClose(common::net::Conn& conn) {
  const std::span<const uint8_t> nothing;
  auto w = co_await conn.Write(nothing);
  if (!w) co_return common::Fail(w.error());
  // Reached only once the marker is written; a connection of another type has no flag to clear.
  if (auto* s = dynamic_cast<Snell*>(&conn)) s->SetReply(false);
  co_return Result<void>{};
}

}  // namespace transport::snell
