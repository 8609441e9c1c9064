// The interface finders of the TUN listener: lookups in the engine's interface table with one
// rebuild for a late interface, and the dialer's finder that keeps outgoing sockets off the TUN.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/netip.h"
#include "component/dialer/settings.h"
#include "component/iface/iface.h"

namespace listener::tun {

class DefaultInterfaceMonitor;

class defaultInterfaceFinder {
 public:
  common::Result<void> Update();
  common::Result<component::iface::InterfacePtr> ByName(const std::string& name);
  common::Result<component::iface::InterfacePtr> ByIndex(int index);
  common::Result<component::iface::InterfacePtr> ByAddr(const common::IP& address);
};

class cDialerInterfaceFinder final : public component::dialer::InterfaceFinder {
 public:
  cDialerInterfaceFinder(std::string tun_name, std::shared_ptr<DefaultInterfaceMonitor> monitor)
      : tun_name(std::move(tun_name)), default_interface_monitor(monitor) {}
  std::string DefaultInterfaceName(const common::IP& address);
  std::string FindInterfaceName(const common::IP& destination) override;

  const std::string tun_name;
  // Shared: a dial that still holds this finder may ask it after its listener has closed.
  const std::shared_ptr<DefaultInterfaceMonitor> default_interface_monitor;
};

// The default-interface monitor's callback: logs the change, drops the interface table and resets
// the resolver's upstream connections.
void DefaultInterfaceChanged(component::iface::InterfacePtr iface);

}  // namespace listener::tun
