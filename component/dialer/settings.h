// The dialer's process-wide settings: written as whole values by the configuration applier, the
// control surface and the TUN listener; read once at the start of every dial.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/atomic/type.h"
#include "common/netip.h"
#include "component/dialer/control.h"

namespace component::dialer {

// Names the interface that traffic to an address should leave by (empty when none).
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const common::IP& addr) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

extern common::atomic::Bool TCPConcurrent;
extern common::atomic::TypedValue<std::string> DefaultInterface;  // empty: none
// The TUN listener installs its finder by CompareAndSwap from none and removes it the same way.
extern common::atomic::TypedValue<InterfaceFinderPtr> DefaultInterfaceFinder;
extern std::atomic<int32_t> DefaultRoutingMark;
extern std::atomic<std::shared_ptr<const SocketHook>> DefaultSocketHook;
// Fast open is never used (the kernel's client fast open is off). Decided once, before the first dial.
bool DisableTFO();

}  // namespace component::dialer
