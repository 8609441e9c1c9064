/*
 * Finds interfaces by name, index or address in the cached interface table, and picks the one an
 * outgoing socket should be bound to. A lookup by name or index that misses while the kernel knows
 * the interface rebuilds the table once and tries again. The dialer's finder builds on the address
 * lookup and the default-interface monitor, and refuses the TUN itself, as traffic sent there
 * would come straight back.
 */
#include "listener/tun/finder.h"

#include <net/if.h>

#include "component/resolver/resolver.h"
#include "listener/tun/monitor.h"
#include "log/log.h"

namespace listener::tun {

using component::iface::InterfacePtr;

common::Result<void> defaultInterfaceFinder::Update() {
  // Listing after the reset forces the table to be read afresh, and reports an error if that
  // fails.
  component::iface::ResetCache();
  auto all = component::iface::ListInterfaces();
  if (!all) return common::Unexpected(all.error());
  return {};
}

common::Result<InterfacePtr> defaultInterfaceFinder::ByName(const std::string& name) {
  auto i = component::iface::ResolveInterface(name);
  // A name the kernel does not know either would not be found after a rebuild, so the first error
  // is returned at once.
  if (i || ::if_nametoindex(name.c_str()) == 0) return i;
  if (auto u = Update(); !u) return common::Unexpected(u.error());
  return component::iface::ResolveInterface(name);
}

common::Result<InterfacePtr> defaultInterfaceFinder::ByIndex(int index) {
  char name[IF_NAMESIZE] = {};
  if (index <= 0 || !::if_indextoname(static_cast<unsigned>(index), name)) {
    return common::Fail(component::iface::ErrIfaceNotFound);
  }
  auto i = component::iface::ResolveInterface(name);
  // The index is compared as well, because a cached entry may describe an earlier interface of the
  // same name.
  if (i && (*i)->Index == index) return i;
  if (auto u = Update(); !u) return common::Unexpected(u.error());
  i = component::iface::ResolveInterface(name);
  if (i && (*i)->Index == index) return i;
  return common::Fail(component::iface::ErrIfaceNotFound);
}

common::Result<InterfacePtr> defaultInterfaceFinder::ByAddr(const common::IP& address) {
  return component::iface::ResolveInterfaceByAddr(address);
}

std::string cDialerInterfaceFinder::DefaultInterfaceName(const common::IP& address) {
  if (auto i = defaultInterfaceFinder{}.ByAddr(address)) return (*i)->Name;
  if (default_interface_monitor) {
    if (auto i = default_interface_monitor->DefaultInterface()) return i->Name;
  }
  return {};
}

std::string cDialerInterfaceFinder::FindInterfaceName(const common::IP& destination) {
  // The unspecified addresses are fallbacks for a destination whose own lookup gives the TUN or
  // nothing.
  const common::IP candidates[] = {destination, common::IP::V4(0, 0, 0, 0), common::IP::V6({})};
  for (const auto& c : candidates) {
    std::string name = DefaultInterfaceName(c);
    if (name == tun_name) {
      logging::Warnln("[TUN] Auto detect interface for {} get same name with tun", destination.String());
    } else if (name.empty() || name == "<nil>") {
      logging::Warnln("[TUN] Auto detect interface for {} get empty name.", destination.String());
    } else {
      logging::Debugln("[TUN] Auto detect interface for {} --> {}", destination.String(), name);
      return name;
    }
  }
  logging::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback",
                  destination.String());
  // No real interface is expected to have this name, so binding fails instead of the traffic
  // looping through the TUN.
  return "<invalid>";
}

void DefaultInterfaceChanged(InterfacePtr iface) {
  if (iface) {
    logging::Warnln("[TUN] default interface changed by monitor, => {}", iface->Name);
  } else {
    logging::Errorln("[TUN] default interface lost by monitor");
  }
  // Done on a loss too, as cached entries and open resolver connections may belong to the
  // interface that went away.
  component::iface::ResetCache();
  component::resolver::ResetConnection();
}

}  // namespace listener::tun
