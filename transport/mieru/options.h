// The settings the mieru client and server take: transports, multiplexing levels, handshake modes
// and port bindings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace transport::mieru {

enum class TransportProtocol { TCP, UDP };

enum class MultiplexingLevel { Default = 0, Off = 1, Low = 2, Middle = 3, High = 4 };
enum class HandshakeMode { Default = 0, Standard = 1, NoWait = 2 };

// One port or a range "first-last" (then port is 0).
struct PortBinding {
  int port = 0;
  std::string port_range;
  TransportProtocol protocol = TransportProtocol::TCP;
};

// The first and last port of a binding, checked to lie in 1-65535 in order.
common::Result<std::pair<uint16_t, uint16_t>> PortsOf(const PortBinding& b);

// The most sessions one underlay carries at a level; 1 means one session per connection.
size_t SessionsPerUnderlay(MultiplexingLevel level);

}  // namespace transport::mieru
