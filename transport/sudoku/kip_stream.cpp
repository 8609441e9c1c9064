/*
 * Reads and writes KIP messages and datagrams on a connection, taking a fixed-size header first
 * and then exactly the length it declares. The exact reads leave later bytes in the stream for
 * whoever reads next. Parsing is left to the buffer decoders, which here always receive a whole
 * frame. Errors from the connection and the decoders are passed up, with context added for a bad
 * target address.
 */
#include "transport/sudoku/kip_stream.h"

namespace transport::sudoku {

using common::net::Task;

// Loops because one read may return fewer bytes than asked. An empty span succeeds without
// reading, which messages with no payload rely on.
Task<common::Result<void>> ReadFull(common::net::Conn& c, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await c.Read(out.subspan(got));
    if (!n) {
      // An end before the first byte stays a plain ErrEOF, so a caller can tell a finished stream
      // from one cut in the middle.
      if (got > 0 && n.error().Is(common::errors::ErrEOF))
        co_return std::unexpected(common::errors::ErrUnexpectedEOF);
      co_return std::unexpected(n.error());
    }
    got += *n;
  }
  co_return common::Result<void>{};
}

Task<common::Result<KIPMessage>> ReadKIPMessage(common::net::Conn& c) {
  std::vector<uint8_t> head(kKIPHeaderSize);
  auto h = co_await ReadFull(c, head);
  if (!h) co_return std::unexpected(h.error());
  // A header alone is enough to check the magic, so a foreign stream fails before its supposed
  // length is waited for. An "incomplete" answer is not an error here.
  if (auto bad = DecodeKIPMessage(head); !bad) co_return std::unexpected(bad.error());  // bad magic
  const size_t len = (size_t{head[4]} << 8) | head[5];
  head.resize(kKIPHeaderSize + len);
  auto p = co_await ReadFull(c, std::span(head).subspan(kKIPHeaderSize));
  if (!p) co_return std::unexpected(p.error());
  auto m = DecodeKIPMessage(head);
  if (!m) co_return std::unexpected(m.error());
  // The buffer holds exactly the header and the declared payload, so the optional is filled.
  co_return std::move((*m)->first);
}

Task<common::Result<void>> WriteKIPMessage(common::net::Conn& c, uint8_t type,
                                           std::span<const uint8_t> payload) {
  auto frame = EncodeKIPMessage(type, payload);
  if (!frame) co_return std::unexpected(frame.error());
  auto w = co_await c.Write(*frame);
  if (!w) co_return std::unexpected(w.error());
  co_return common::Result<void>{};
}

// Takes the hash by value, so the coroutine owns it across suspensions.
Task<common::Result<ServerSession>> ReadServerSession(common::net::Conn& c, std::string user_hash) {
  for (;;) {
    auto m = co_await ReadKIPMessage(c);
    if (!m) co_return std::unexpected(m.error());
    ServerSession s;
    s.UserHash = user_hash;
    switch (m->Type) {
      case kKIPTypeKeepAlive:
        continue;
      case kKIPTypeOpenTCP: {
        auto a = DecodeAddress(m->Payload);
        // The message is already complete, so an address that still wants more bytes can never be
        // finished and is reported as an unexpected end.
        if (!a || !*a) {
          const common::Error cause = a ? common::errors::ErrUnexpectedEOF : a.error();
          co_return std::unexpected(
              common::Error::Wrap("decode target address failed: " + cause.Text(), cause));
        }
        s.Type = SessionType::kTCP;
        s.Target = std::move((*a)->first);
        co_return s;
      }
      case kKIPTypeStartMux:
        s.Type = SessionType::kMux;
        co_return s;
      case kKIPTypeStartUoT:
        s.Type = SessionType::kUoT;
        co_return s;
      default:
        // An unknown type ends the session setup instead of being skipped like a keep-alive.
        co_return std::unexpected(common::Errorf("unknown kip message: {}", m->Type));
    }
  }
}

Task<common::Result<void>> WriteDatagram(common::net::Conn& c, std::string_view address,
                                         std::span<const uint8_t> payload) {
  // Encoding comes first, so a datagram that is refused puts nothing on the stream.
  auto d = EncodeDatagram(address, payload);
  if (!d) co_return std::unexpected(d.error());
  auto w = co_await c.Write(*d);
  if (!w) co_return std::unexpected(w.error());
  co_return common::Result<void>{};
}

Task<common::Result<Datagram>> ReadDatagram(common::net::Conn& c) {
  std::vector<uint8_t> buf(4);
  auto h = co_await ReadFull(c, buf);
  if (!h) co_return std::unexpected(h.error());
  // The header is two big-endian lengths, address then payload: 00 05 00 10 means 5 and 16 bytes.
  const size_t alen = (size_t{buf[0]} << 8) | buf[1];
  const size_t plen = (size_t{buf[2]} << 8) | buf[3];
  if (alen == 0) co_return std::unexpected(common::Errorf("invalid address length: {}", alen));
  buf.resize(4 + alen + plen);
  auto rest = co_await ReadFull(c, std::span(buf).subspan(4));
  if (!rest) co_return std::unexpected(rest.error());
  auto d = DecodeDatagram(buf);
  if (!d) co_return std::unexpected(d.error());
  // All declared bytes were read, so waiting for more would not help.
  if (!*d) co_return std::unexpected(common::errors::ErrUnexpectedEOF);
  co_return std::move((*d)->first);
}

}  // namespace transport::sudoku
