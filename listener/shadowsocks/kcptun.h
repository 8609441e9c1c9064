// The kcptun carriage of the Shadowsocks server: KCP sessions on the server's UDP sockets, each
// carrying a stream multiplexer whose streams are Shadowsocks connections.
#pragma once

#include <functional>
#include <memory>

#include "common/error.h"
#include "common/net/conn.h"
#include "listener/config/servers.h"

namespace boost::asio {
class any_io_executor;
}

namespace listener::shadowsocks {

// Each inner stream of a kcptun session.
using KcpTunStreamHandler = std::function<common::net::Task<void>(common::net::ConnPtr)>;

class KcpTunServer {
 public:
  virtual ~KcpTunServer() = default;
  // Serves the sessions arriving on `socket` (on its loop `ex`) until the socket is closed.
  virtual void Serve(common::net::PacketConnPtr socket, const boost::asio::any_io_executor& ex,
                     KcpTunStreamHandler handler) = 0;
};

// The kcptun server of the settings (zero values take the plug-in's defaults).
common::Result<std::shared_ptr<KcpTunServer>> NewKcpTunServer(const config::KcptunConfig& cfg);

}  // namespace listener::shadowsocks
