// The server side of Mux.Cool: every New frame opens a sub-connection with its own destination,
// handed to the handler as a stream; the server answers on the same ID and never opens one itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/net/conn.h"

namespace transport::muxcool {

struct Destination {
  uint8_t network = 0;  // kNetworkTCP or kNetworkUDP
  common::net::Socksaddr target;
};

using StreamHandler = std::function<common::net::Task<void>(common::net::ConnPtr stream, Destination dest)>;

struct ServerOptions {
  // Received data the sub-connections may hold together before reading from the stream pauses.
  size_t MaxReceiveBuffer = 4 << 20;
  // Open sub-connections; a New beyond them is answered with End.
  size_t MaxStreams = 1024;
};

// Serves `conn` (owned) until it ends; each handler runs as a task of its own on `ex`. Succeeds when
// the stream ended cleanly, else returns the error that ended it.
common::net::Task<common::Result<void>> Serve(common::net::ConnPtr conn, StreamHandler handler,
                                              boost::asio::any_io_executor ex, ServerOptions options = {});

}  // namespace transport::muxcool
