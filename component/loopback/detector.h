// Refuses direct dials that come back into the engine: it remembers both ends of every live direct
// connection and the local port of every socket the engine itself opened, and rejects a new direct
// dial from one of those local ends to the same remote end.
#pragma once

#include <memory>

#include "common/error.h"
#include "constant/interfaces.h"
#include "constant/metadata.h"

namespace component::loopback {

extern const common::Error ErrReject;  // "reject loopback connection"

class Detector {
 public:
  Detector();
  ~Detector();

  constant::ConnPtr NewConn(constant::ConnPtr conn);
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn);
  common::Result<void> CheckConn(const constant::Metadata& metadata);
  common::Result<void> CheckPacketConn(const constant::Metadata& metadata);

 private:
  struct Sets;
  std::shared_ptr<Sets> sets_;
};

// A new detector, or none while DISABLE_LOOPBACK_DETECTOR is set. The operations below take the
// possibly absent detector and pass everything through when it is absent.
std::shared_ptr<Detector> NewDetector();
// The switch as read at process start.
bool Disabled();

constant::ConnPtr NewConn(Detector* d, constant::ConnPtr conn);
constant::PacketConnPtr NewPacketConn(Detector* d, constant::PacketConnPtr conn);
common::Result<void> CheckConn(Detector* d, const constant::Metadata& metadata);
common::Result<void> CheckPacketConn(Detector* d, const constant::Metadata& metadata);

}  // namespace component::loopback
