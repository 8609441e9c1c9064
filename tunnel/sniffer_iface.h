// What the dispatcher needs of the sniffer dispatcher installed by the configuration.
#pragma once

#include "common/net/bufio.h"
#include "constant/inbound_iface.h"

namespace tunnel {

class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  virtual bool Enable() const = 0;
  // Reads the first bytes of the connection; true when it found a host and set it in the record.
  virtual common::net::Task<bool> TCPSniff(common::net::BufferedConnPtr conn,
                                           constant::MetadataPtr metadata) = 0;
  // The sender for the NAT entry that `packet` opens: `sender` itself (a name found in this one
  // datagram is set in its record) or a wrapper that sniffs the next datagrams of the flow.
  virtual constant::PacketSenderPtr UDPSniff(constant::PacketAdapter& packet,
                                             constant::PacketSenderPtr sender) = 0;
};
using SnifferDispatcherPtr = std::shared_ptr<SnifferDispatcher>;

}  // namespace tunnel
