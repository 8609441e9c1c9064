// The server side of the multiplex wrapper: takes a carrier that opened with the preface, and hands
// each stream and packet stream to the handler with its own destination.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>

#include "common/net/conn.h"

namespace transport::mux {

struct Handler {
  std::function<common::net::Task<void>(common::net::ConnPtr stream, common::net::Socksaddr destination)>
      stream;
  std::function<common::net::Task<void>(common::net::PacketConnPtr packets,
                                        common::net::Socksaddr destination)>
      packet;
};

struct ServerOptions {
  // Refuse carriers that did not announce padding.
  bool Padding = false;
  // The rate exchange: without it the exchange is refused. Rates in bytes per second.
  bool Brutal = false;
  uint64_t brutal_send_bps = 0;
  uint64_t brutal_receive_bps = 0;
};

extern const common::Error ErrPaddingRequired;  // "mux: padding required"

// Serves `conn` (owned) until the carrier ends; every stream's handler runs as a task of its own on
// `ex`. Succeeds when the carrier ended cleanly, else returns the error that ended it.
common::net::Task<common::Result<void>> Serve(common::net::ConnPtr conn, Handler handler,
                                              boost::asio::any_io_executor ex, ServerOptions options = {});

}  // namespace transport::mux
