// h2mux: the carrier runs cleartext HTTP/2 with prior knowledge, and each multiplexed stream is one
// HTTP/2 request: "POST http://<marker>/", answered 200, the request body carrying the client's bytes
// and the response body the server's. The client's half-close ends the request body; the end of the
// response ends the stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "common/net/conn.h"
#include "transport/mux/client.h"

namespace transport::mux {

extern const common::Error ErrH2muxSessionClosed;  // "h2mux: session closed"

common::net::Task<common::Result<std::unique_ptr<Session>>> NewH2muxClient(common::net::ConnPtr conn);
// The session serves the carrier on `ex` until it ends; AcceptStream then fails with
// ErrH2muxSessionClosed.
std::unique_ptr<Session> NewH2muxServer(common::net::ConnPtr conn, boost::asio::any_io_executor ex);

}  // namespace transport::mux
