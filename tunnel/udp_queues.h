// The UDP worker queues (internal to the dispatcher's sources).
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <vector>

#include "tunnel/tunnel.h"

namespace tunnel {

using PacketChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                         constant::PacketAdapterPtr)>;

struct Tunnel::UDPQueues {
  std::vector<std::unique_ptr<PacketChannel>> queues;
};

}  // namespace tunnel
