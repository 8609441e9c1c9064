#include "transport/trojan/server.h"

#include <array>
#include <vector>

#include "transport/socks5/stream.h"

namespace transport::trojan {

common::net::Task<common::Result<Header>> ReadHeader(common::net::Conn& conn) {
  std::vector<uint8_t> have;
  have.reserve(kMaxHeaderSize);
  for (;;) {
    auto d = DecodeHeader(have);
    if (!d) co_return common::Fail(d.error());
    if (d->value) co_return std::move(*d->value);
    const size_t at = have.size();
    have.resize(d->need);
    auto r = co_await socks5::ReadFull(conn, std::span(have).subspan(at));
    if (!r) co_return common::Fail(r.error());
  }
}

common::net::Task<common::Result<Request>> ReadRequest(common::net::Conn& conn, bool in_mux) {
  auto command = co_await socks5::ReadByte(conn);
  if (!command) co_return common::Fail(command.error());
  if (*command != kCommandTCP && *command != kCommandUDP && *command != kCommandMux) {
    co_return common::Fail(ErrHeaderInvalid);
  }
  auto addr = co_await socks5::ReadAddr0(conn);
  if (!addr) co_return common::Fail(addr.error());
  if (!in_mux) {
    std::array<uint8_t, 2> crlf;
    auto r = co_await socks5::ReadFull(conn, crlf);
    if (!r) co_return common::Fail(r.error());
  }
  Request out;
  out.command = *command;
  out.addr = std::move(*addr);
  co_return out;
}

}  // namespace transport::trojan
