// The Shadowsocks service of the method server: it reads and checks each client's request, hands the
// decrypted stream to the common inbound handler, and keeps one UDP session per client of a socket,
// handed to the handler as a packet connection that ends after the idle time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "listener/inbound_handler/handler.h"
#include "transport/shadowsocks/method/method.h"

namespace boost::asio {
class any_io_executor;
}

namespace listener::shadowsocks {

// The protocol name of every stream and flow handed to the handler.
inline constexpr std::string_view kProtocol = "shadowsocks";
inline constexpr std::chrono::milliseconds kUDPTimeout{300000};
// How long a client has to deliver its request (and a multiplexed carrier its preface).
inline constexpr std::chrono::milliseconds kHandshakeTimeout{60000};

struct ServiceOptions {
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  std::chrono::milliseconds udp_timeout = kUDPTimeout;
  // Sessions of one socket at once; a datagram that would start one more is dropped.
  size_t max_sessions = 4096;
};

class PacketService;

class Service {
 public:
  Service(transport::shadowsocks::method::MethodPtr method, inbound_handler::ListenerHandlerPtr handler,
          ServiceOptions options = {});

  // Serves one client stream to its end. A refused client is read and ignored until it leaves or the
  // handshake time-out passes, so that its timing tells a prober nothing; then the error returns and
  // the caller closes the stream.
  common::net::Task<common::Result<void>> NewConnection(common::Context ctx, common::net::ConnPtr conn,
                                                        inbound_handler::ConnMetadata m) const;

  // The datagram side of one UDP socket. Its sessions run on `ex`, the socket's loop.
  std::shared_ptr<PacketService> NewPacketService(common::net::PacketConnPtr socket,
                                                  const boost::asio::any_io_executor& ex) const;

  const inbound_handler::ListenerHandlerPtr& Handler() const { return handler_; }

 private:
  transport::shadowsocks::method::MethodPtr method_;
  inbound_handler::ListenerHandlerPtr handler_;
  ServiceOptions options_;
};

using ServicePtr = std::shared_ptr<const Service>;

class PacketService {
 public:
  virtual ~PacketService() = default;
  // One datagram read from the socket; `release` returns its buffer. A datagram that does not open is
  // dropped. Runs on the socket's loop.
  virtual void NewPacket(common::Context ctx, std::span<uint8_t> data, std::function<void()> release,
                         common::net::Socksaddr from) = 0;
  // Ends every session.
  virtual void Close() = 0;
  virtual size_t Sessions() const = 0;
};

}  // namespace listener::shadowsocks
