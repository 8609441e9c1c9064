// The redirect server: a TCP port that receives connections the kernel's NAT redirected, and hands
// each to the dispatcher with the destination the client originally addressed.
#pragma once

#include <memory>
#include <string>

#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "listener/metadata/addition.h"
#include "listener/serve/handoff.h"

namespace listener::redir {

class Listener final : public serve::HandOffListener {
 public:
  using HandOffListener::HandOffListener;
};

// Without additions the inbound is "DEFAULT-REDIR". A connection whose original destination cannot be
// read (it was not redirected) is closed at once.
common::net::Task<common::Result<std::unique_ptr<Listener>>> New(
    std::string addr, constant::Tunnel& tunnel, listener::metadata::Additions additions = {});

// The destination a redirected connection was addressed to, from the NAT table of the kernel.
common::Result<common::AddrPort> OriginalDst(const common::net::Conn& conn);

}  // namespace listener::redir
