// The server side of Mux.Cool: every New frame opens a sub-connection with its own destination,
// handed to the handler as a stream (TCP) or a packet connection (UDP); the server answers on the
// same ID and never opens one itself. Each datagram of a UDP sub-connection is the data of one frame;
// a Keep frame may name the datagram's destination in its metadata, and once a client's frames do,
// replies on that sub-connection name their source the same way. A UDP sub-connection idle for the
// UDP time-out ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/clock.h"
#include "common/net/conn.h"

namespace transport::muxcool {

struct Destination {
  uint8_t network = 0;  // kNetworkTCP or kNetworkUDP
  common::net::Socksaddr target;
};

using StreamHandler = std::function<common::net::Task<void>(common::net::ConnPtr stream, Destination dest)>;
using PacketHandler =
    std::function<common::net::Task<void>(common::net::PacketConnPtr packets, Destination dest)>;

struct Handler {
  StreamHandler stream;
  PacketHandler packet;  // without it a New for UDP is answered with End
};

struct ServerOptions {
  // Received data the sub-connections may hold together before reading from the stream pauses.
  size_t MaxReceiveBuffer = 4 << 20;
  // Open sub-connections of both networks; a New beyond them is answered with End.
  size_t MaxStreams = 1024;
  // Datagrams a UDP sub-connection holds unread; later ones are dropped until its reader catches up.
  size_t MaxQueuedDatagrams = 128;
  // A UDP sub-connection without a datagram either way for this long ends with a time-out (its reads
  // fail with it and its late datagrams are dropped), as the engine's other UDP sessions do. Zero:
  // it lasts until the client or the session ends it.
  std::chrono::steady_clock::duration udp_idle_timeout = std::chrono::minutes(5);
  // Where that idle time is read from; empty: the steady clock.
  common::SteadyClock clock;
};

// Serves `conn` (owned) until it ends; each handler runs as a task of its own on `ex`. Succeeds when
// the stream ended cleanly, else returns the error that ended it.
common::net::Task<common::Result<void>> Serve(common::net::ConnPtr conn, Handler handler,
                                              boost::asio::any_io_executor ex, ServerOptions options = {});

}  // namespace transport::muxcool
