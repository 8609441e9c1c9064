// The sudoku handshake over a raw stream: the KIP hellos under the pre-shared keys, then the session
// keys. The server's failures after its first read carry every byte the peer sent (`Suspicious`), so the
// caller can replay them to a fallback server; the raw stream then stays open with the caller.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "transport/sudoku/protocol_config.h"
#include "transport/sudoku/session_conn.h"

namespace transport::sudoku {

struct HandshakeMeta {
  std::string UserHash;
};

// The detail of a server handshake error whose peer did not prove itself a client.
struct Suspicious {
  std::vector<uint8_t> recorded;  // every raw byte read from the peer, in order
};

// The session over `raw`. On failure the raw stream is closed.
common::net::Task<common::Result<std::shared_ptr<SessionConn>>> ClientHandshake(common::net::ConnPtr raw,
                                                                                const ProtocolConfig& config);

struct ServerHandshakeResult {
  common::net::ConnPtr conn;
  HandshakeMeta meta;
};
// The server's side. A stream that finished an early handshake in the HTTP tunnel is returned as it is.
// `now` gives the wall clock in seconds for the skew check (the system clock when
// empty). The tables of `config` must outlive the session.
common::net::Task<common::Result<ServerHandshakeResult>> ServerHandshake(common::net::ConnPtr raw,
                                                                         const ProtocolConfig& config,
                                                                         int64_t (*now)() = nullptr);

}  // namespace transport::sudoku
