// Tests' access to the dispatcher's private steps. Used by tests only.
#pragma once

#include <string>

#include "tunnel/tunnel.h"

namespace tunnel {

class TunnelPeer {
 public:
  static void FixMetadata(constant::Metadata& metadata) { Tunnel::fixMetadata(metadata); }
  static Result<void> PreHandleMetadata(constant::Metadata& metadata) {
    return Tunnel::preHandleMetadata(metadata);
  }
  // The sender of a NAT entry.
  static constant::PacketSenderPtr SenderForKey(const Tunnel& tunnel, const std::string& key) {
    return tunnel.nat_->Get(key);
  }
};

}  // namespace tunnel
