/*
 * Address reading runs in two steps: take just enough bytes to know the address length, then take
 * exactly the rest, so whatever follows stays in the stream. ReadFull gathers short reads into a
 * full span and carries the bulk of each address. ReadAddr works in the caller's buffer, while
 * ReadAddr0 takes the leading bytes through ReadByte and returns an address that owns its bytes.
 */
#include "transport/socks5/stream.h"

#include <array>

#include "common/net/bufio.h"

namespace transport::socks5 {

using common::Result;
using common::net::Conn;
using common::net::Task;

Task<Result<void>> ReadFull(Conn& conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await conn.Read(buf.subspan(got));
    if (!r) {
      // Just the end of the stream is renamed, and that once part of the span is filled; other
      // errors pass unchanged.
      if (got > 0 && r.error().Is(common::errors::ErrEOF))
        co_return common::Fail(common::errors::ErrUnexpectedEOF);
      co_return common::Fail(r.error());
    }
    // A successful read of nothing would otherwise repeat this loop without end.
    if (*r == 0) co_return common::Fail(common::errors::ErrNoProgress);
    got += *r;
  }
  co_return Result<void>{};
}

Task<Result<uint8_t>> ReadByte(Conn& conn) {
  if (auto* b = dynamic_cast<common::net::BufferedConn*>(&conn)) co_return co_await b->ReadByte();
  uint8_t c = 0;
  auto r = co_await ReadFull(conn, std::span(&c, 1));
  if (!r) co_return common::Fail(r.error());
  co_return c;
}

Task<Result<AddrView>> ReadAddr(Conn& conn, std::span<uint8_t> buf) {
  // The length is known only after bytes are consumed, so room for the longest is required up
  // front.
  if (buf.size() < MaxAddrLen) co_return common::Fail(common::errors::ErrShortBuffer);
  auto r = co_await ReadFull(conn, buf.first(1));
  if (!r) co_return common::Fail(r.error());
  size_t have = 1;
  if (buf[0] == AtypDomainName) {
    r = co_await ReadFull(conn, buf.subspan(1, 1));
    if (!r) co_return common::Fail(r.error());
    have = 2;
  }
  auto len = AddrLen(buf[0], have == 2 ? buf[1] : 0);
  if (!len) co_return common::Fail(ReplyError(ErrAddressNotSupported));
  // A name of 10 bytes takes 1 + 1 + 10 + 2 = 14, of which 2 are here, so 12 more are read.
  r = co_await ReadFull(conn, buf.subspan(have, *len - have));
  if (!r) co_return common::Fail(r.error());
  co_return AddrView(buf.first(*len));
}

Task<Result<Addr>> ReadAddr0(Conn& conn) {
  std::array<uint8_t, MaxAddrLen> buf;
  auto atyp = co_await ReadByte(conn);
  if (!atyp) co_return common::Fail(atyp.error());
  buf[0] = *atyp;
  size_t have = 1;
  if (buf[0] == AtypDomainName) {
    auto n = co_await ReadByte(conn);
    if (!n) co_return common::Fail(n.error());
    buf[1] = *n;
    have = 2;
  }
  auto len = AddrLen(buf[0], have == 2 ? buf[1] : 0);
  if (!len) co_return common::Fail(ReplyError(ErrAddressNotSupported));
  auto r = co_await ReadFull(conn, std::span(buf).subspan(have, *len - have));
  if (!r) co_return common::Fail(r.error());
  // The local array ends with this coroutine, so a view of it could not be returned.
  co_return Addr(std::span(buf).first(*len));
}

}  // namespace transport::socks5
