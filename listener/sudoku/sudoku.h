// The sudoku server on one address: the handshake on every accepted connection, then a TCP target, UDP
// over the stream or a multiplexed session, handed to the dispatcher. Peers that fail the handshake are
// relayed to the fallback server, when one is set, with every byte they sent.
#pragma once

#include <memory>
#include <string>

#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "listener/config/servers.h"
#include "listener/metadata/addition.h"

namespace listener::serve {
struct ListenState;
}

namespace listener::sudoku {

class Listener {
 public:
  struct Shared;
  Listener(std::shared_ptr<serve::ListenState> state, std::string addr)
      : state_(std::move(state)), addr_(std::move(addr)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address; empty without a socket.
  std::string Address() const;
  common::Result<void> Close();

 private:
  std::shared_ptr<serve::ListenState> state_;
  std::string addr_;
};

// Starts a server on `cfg.Listen` (one address). Empty additions mean the default inbound name.
common::net::Task<common::Result<std::unique_ptr<Listener>>> New(constant::Tunnel& tunnel,
                                                                 listener::metadata::Additions additions,
                                                                 const config::SudokuServer& cfg);

}  // namespace listener::sudoku
