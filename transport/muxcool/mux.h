// The client side of one Mux.Cool sub-connection over a stream: the open frame leaves with the first
// write, every write is one Keep frame, and reads deliver the data of the frames that carry some.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <string_view>

#include "common/net/conn.h"

namespace transport::muxcool {

// Wraps `conn`, which the result owns. `network` "udp" opens a UDP sub-connection, anything else TCP.
// `host` is an IP text (an IPv4-mapped one is written as IPv4) or a name. Close sends the End frame
// on `ex` and closes `conn` at the latest one second later.
common::Result<common::net::ConnPtr> NewMux(common::net::ConnPtr conn, uint16_t id, uint16_t port,
                                            std::string_view host, std::string_view network,
                                            boost::asio::any_io_executor ex);

}  // namespace transport::muxcool
