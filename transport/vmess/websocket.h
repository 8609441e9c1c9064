// The WebSocket carrier: a proxy stream inside one WebSocket connection, or inside a bare HTTP
// upgrade without framing. The client may defer its handshake to the first write, whose first bytes
// then ride in the upgrade request (early data); the server accepts such data from
// Sec-WebSocket-Protocol. Writes are single unfragmented binary frames; reads see the payloads of
// all data frames as one byte stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/http/message.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket_codec.h"

namespace transport::vmess {

struct WebsocketConfig {
  std::string Host;  // also the default Host header
  std::string Port;
  std::string Path;  // may carry a query; an "ed" parameter turns early data on
  // Extra request headers; a "Host" entry replaces the Host header.
  std::map<std::string, std::vector<std::string>> Headers;
  bool TLS = false;
  // Settings of that TLS; none: the server name Host and ALPN "http/1.1".
  std::optional<vmess::TLSConfig> TLSConfig;
  int MaxEarlyData = 0;             // 0 or less: none
  std::string EarlyDataHeaderName;  // empty: early data is appended to the path
  bool V2rayHttpUpgrade = false;
  // HTTP-upgrade mode: the response is read and checked by the first read instead of before return.
  bool V2rayHttpUpgradeFastOpen = false;
};

extern const common::Error ErrInvalidConnMaybeHTTP2;  // "invalid connection, maybe HTTP/2"

// The client entry over a dialled connection, which the result owns. With early data the handshake
// waits for the first write and nothing is sent now. `config` may be rewritten (the "ed" parameter).
common::net::Task<common::Result<common::net::ConnPtr>> StreamWebsocketConn(common::Context ctx,
                                                                            common::net::ConnPtr conn,
                                                                            WebsocketConfig& config);

// A framed connection over a stream that finished its handshake; `client` masks what it writes. A
// close sends the close frame on `ex`.
common::net::ConnPtr NewWebsocketConn(common::net::ConnPtr conn, bool client,
                                      boost::asio::any_io_executor ex);

// The server entry from an HTTP/1.1 handler: the response that completes the upgrade and hands the
// stream (early data first) to `handler`. Fails at once on HTTP/2.
using WebsocketHandler = std::function<common::net::Task<void>(common::net::ConnPtr conn)>;
common::Result<component::http::Response> StreamUpgradedWebsocketConn(const component::http::Request& req,
                                                                      WebsocketHandler handler);

}  // namespace transport::vmess
