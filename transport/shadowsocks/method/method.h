// The Shadowsocks methods by their exact names: no encryption ("none"), the AEAD methods, the 2022
// methods and the stream methods, with both the client and the server half of their stream and
// datagram forms. A method object is immutable after creation and shared by every connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/net/conn.h"

namespace transport::shadowsocks::method {

// The server half of a method's datagrams, one per server socket. Open and Seal run on the
// socket's loop; a session is what a reply needs of the datagram it answers.
class PacketServer {
 public:
  virtual ~PacketServer() = default;
  struct Incoming {
    std::span<uint8_t> payload;  // inside the datagram given to Open
    common::net::Socksaddr destination;
    std::shared_ptr<void> session;
  };
  // Opens a client's datagram in place.
  virtual common::Result<Incoming> Open(std::span<uint8_t> pkt, const common::net::Socksaddr& client) = 0;
  // Seals a reply from `source` into `dst` for the client of `session`; returns the datagram.
  virtual common::Result<std::span<uint8_t>> Seal(const std::shared_ptr<void>& session,
                                                  std::span<uint8_t> dst, std::span<const uint8_t> payload,
                                                  const common::net::Socksaddr& source) = 0;
};

class Method {
 public:
  virtual ~Method() = default;

  // Client: the request (salt or IV, then the destination) goes out now; its write error is returned.
  virtual common::net::Task<common::Result<common::net::ConnPtr>> DialConn(
      common::net::ConnPtr conn, common::net::Socksaddr destination) const = 0;
  // Client: the request goes out with the first write.
  virtual common::net::ConnPtr DialEarlyConn(common::net::ConnPtr conn,
                                             common::net::Socksaddr destination) const = 0;
  // Client: datagrams through `pc` to `server`; a write's address is the destination it carries,
  // and a read's address the source the server names.
  virtual common::net::PacketConnPtr DialPacketConn(common::net::PacketConnPtr pc,
                                                    common::net::Socksaddr server) const = 0;

  // Server: reads and checks a client's request; the decrypted stream and its destination.
  struct Request {
    common::net::ConnPtr conn;
    common::net::Socksaddr destination;
  };
  virtual common::net::Task<common::Result<Request>> AcceptConn(common::net::ConnPtr conn) const = 0;
  virtual std::unique_ptr<PacketServer> NewPacketServer() const = 0;
};

using MethodPtr = std::shared_ptr<const Method>;

// The method of that exact name keyed by `password` (for the 2022 methods one or more base64 keys
// joined by ":"). `clock` is the wall clock of the 2022 timestamps (empty: the NTP-corrected clock). An
// unknown name fails with "unknown method: " and the name.
common::Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password,
                                       common::SystemClock clock = {});

}  // namespace transport::shadowsocks::method
