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
  // A sender that sniffs the first datagrams of a flow before handing them to `sender`.
  virtual constant::PacketSenderPtr UDPSniff(constant::PacketSenderPtr sender) = 0;
};
using SnifferDispatcherPtr = std::shared_ptr<SnifferDispatcher>;

}  // namespace tunnel
