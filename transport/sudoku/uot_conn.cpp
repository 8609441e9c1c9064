/*
 * Carries addressed datagrams over one connection: reads unpack the next datagram and parse its
 * address text, and writes pack a payload with its target. Writers take turns on a lock in the
 * shared state; reads take none.
 */
#include "transport/sudoku/uot_conn.h"

#include <algorithm>

#include "log/log.h"
#include "transport/sudoku/kip_stream.h"

namespace transport::sudoku {

common::net::Task<common::Result<UoTPacketConn::ReadResult>> UoTPacketConn::ReadFrom(std::span<uint8_t> buf) {
  // This copy keeps the shared state alive while the read is suspended, even if the object itself
  // goes away.
  auto s = s_;
  for (;;) {
    auto d = co_await ReadDatagram(*s->conn);
    if (!d) co_return std::unexpected(d.error());
    auto from = common::net::Socksaddr::ParseHostPort(d->address);
    // A datagram whose address is no host and port is dropped; the stream goes on.
    if (!from) {
      logging::Debugln("[Sudoku][UoT] drop invalid target: {}", d->address);
      continue;
    }
    // An oversized payload is cut and its tail lost: 1500 bytes into a 1200-byte buffer return
    // 1200.
    const size_t n = std::min(buf.size(), d->payload.size());
    std::copy_n(d->payload.begin(), n, buf.begin());
    co_return ReadResult{n, *from};
  }
}

common::net::Task<common::Result<size_t>> UoTPacketConn::WriteTo(std::span<const uint8_t> buf,
                                                                 const common::net::Socksaddr& to) {
  if (!to.IsValid()) co_return std::unexpected(common::Error("address is nil"));
  auto s = s_;
  std::string target = to.String();
  auto n = co_await WriteOn(std::move(s), buf, std::move(target));
  co_return n;
}

common::net::Task<common::Result<size_t>> UoTPacketConn::WriteOn(std::shared_ptr<State> s,
                                                                 std::span<const uint8_t> buf,
                                                                 std::string to) {
  // Held until the datagram is written, so that concurrent writers cannot mix their bytes on the
  // stream.
  auto guard = co_await s->write_mu.ScopedLock();
  if (!guard) co_return std::unexpected(guard.error());
  auto w = co_await WriteDatagram(*s->conn, to, buf);
  if (!w) co_return std::unexpected(w.error());
  co_return buf.size();
}

}  // namespace transport::sudoku
