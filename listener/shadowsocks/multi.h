// The sockets both Shadowsocks servers open: per address of a "," separated listen text, a UDP socket
// per loop (when asked) and a TCP listener on the same port, with their accept and receive tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "listener/shadowsocks/server.h"

namespace boost::asio {
class any_io_executor;
}

namespace listener::shadowsocks::detail {

// The datagram side of one UDP socket; it lives on the socket's loop.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // One datagram read from the socket's read face.
  virtual void Packet(common::net::PacketConn::WaitReadResult r) = 0;
  // The listener closed; runs on the socket's loop.
  virtual void Close() = 0;
};

struct Hooks {
  std::string config;  // Config()
  // Each accepted TCP connection, on its own task.
  std::function<common::net::Task<void>(common::net::ConnPtr)> conn;
  bool udp = false;
  // Without `carrier`: the face the receive task reads (the socket itself when unset) and its receiver.
  std::function<common::net::PacketConnPtr(common::net::PacketConnPtr socket)> read_face;
  std::function<std::shared_ptr<Receiver>(common::net::PacketConnPtr socket, common::net::PacketConnPtr face,
                                          const boost::asio::any_io_executor& loop)>
      receiver;
  // A carrier over UDP (kcptun) takes every UDP socket for itself, and no TCP listener is opened.
  std::function<void(common::net::PacketConnPtr socket, const boost::asio::any_io_executor& loop)> carrier;
};

// Opens the sockets in address order: for each address the UDP sockets first, then the TCP listener
// bound to the port the UDP sockets got (so port 0 gives one port for both). Any failure closes what
// was opened and is returned.
common::net::Task<common::Result<ListenerPtr>> Listen(std::string_view listen, Hooks hooks);

}  // namespace listener::shadowsocks::detail
