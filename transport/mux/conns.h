// Connections of the multiplex wrapper: the padded carrier, the client side of a stream (its answer
// read on the first read) and packet streams at both ends.
#pragma once

#include <memory>
#include <optional>

#include "common/net/conn.h"

namespace transport::mux {

// Frames every write as a padding frame; the first writes carry random padding. Reads skip it.
common::net::ConnPtr NewPaddingConn(common::net::ConnPtr inner);

// The client side of a TCP stream whose request has been written: the first read takes the answer.
common::net::ConnPtr NewClientStream(common::net::ConnPtr stream);

// UDP packets over a stream. The client side reads the answer before its first packet.
common::net::PacketConnPtr NewPacketStream(common::net::ConnPtr stream, bool read_answer);

// Reads the answer at the front of a stream: ok, or the error it carries.
common::net::Task<common::Result<void>> ReadStreamResponse(common::net::Conn& c);

}  // namespace transport::mux
