// Port forwards: every TCP connection accepted on, and every UDP datagram received on, a local
// address goes to the dispatcher as if the client had asked for one fixed target.
#pragma once

#include <memory>
#include <string>

#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "listener/metadata/addition.h"

namespace listener::forward {

// "invalid target address <target>": no port, a bad port, an empty host or one of 256 bytes or more.
common::Error InvalidTarget(std::string_view target);

class Listener {
 public:
  ~Listener();
  // The socket's actual local address.
  std::string Address() const;
  common::Result<void> Close();
  struct State;

 private:
  friend common::net::Task<common::Result<std::unique_ptr<Listener>>> New(std::string, std::string,
                                                                          std::string, constant::Tunnel&,
                                                                          listener::metadata::Additions);
  std::shared_ptr<State> state_;
};

// A TCP forward. A non-empty proxy adds WithSpecialProxy in front of `additions`; nothing else is
// added, so a forward without additions gives its connections no inbound name.
common::net::Task<common::Result<std::unique_ptr<Listener>>> New(
    std::string addr, std::string target, std::string proxy, constant::Tunnel& tunnel,
    listener::metadata::Additions additions = {});

class PacketConn {
 public:
  ~PacketConn();
  std::string Address() const;
  common::Result<void> Close();
  struct State;

 private:
  friend common::net::Task<common::Result<std::unique_ptr<PacketConn>>> NewUDP(std::string, std::string,
                                                                               std::string, constant::Tunnel&,
                                                                               listener::metadata::Additions);
  std::shared_ptr<State> state_;
};

// A UDP forward. Replies reach the client from the forward's own socket, whatever their source.
common::net::Task<common::Result<std::unique_ptr<PacketConn>>> NewUDP(
    std::string addr, std::string target, std::string proxy, constant::Tunnel& tunnel,
    listener::metadata::Additions additions = {});

}  // namespace listener::forward
