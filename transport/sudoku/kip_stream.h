// KIP messages, target addresses and datagrams over a stream, and the server's reading of the session
// message that follows the handshake.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "transport/sudoku/address.h"
#include "transport/sudoku/kip.h"

namespace transport::sudoku {

// Reads exactly out.size() bytes; an end of stream after the first byte is an unexpected one.
common::net::Task<common::Result<void>> ReadFull(common::net::Conn& c, std::span<uint8_t> out);
// One KIP message, read exactly so that nothing of what follows is taken.
common::net::Task<common::Result<KIPMessage>> ReadKIPMessage(common::net::Conn& c);
common::net::Task<common::Result<void>> WriteKIPMessage(common::net::Conn& c, uint8_t type,
                                                        std::span<const uint8_t> payload);

enum class SessionType { kTCP = 0, kUoT = 1, kMux = 2 };
struct ServerSession {
  SessionType Type = SessionType::kTCP;
  std::string Target;  // for kTCP
  std::string UserHash;
};
// The first session message that is not a keep-alive.
common::net::Task<common::Result<ServerSession>> ReadServerSession(common::net::Conn& c,
                                                                   std::string user_hash);

// UDP over the session stream: one datagram each, to (client) or from (server) `address`.
common::net::Task<common::Result<void>> WriteDatagram(common::net::Conn& c, std::string_view address,
                                                      std::span<const uint8_t> payload);
common::net::Task<common::Result<Datagram>> ReadDatagram(common::net::Conn& c);

}  // namespace transport::sudoku
