// The table of the system's network interfaces with their addresses: built on first use, kept for 20
// seconds, rebuilt on demand; lookups by name, by exact address and by longest prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/netip.h"

namespace component::iface {

// Interface flags, as the system reports them.
enum Flags : uint32_t {
  FlagUp = 1,
  FlagBroadcast = 2,
  FlagLoopback = 4,
  FlagPointToPoint = 8,
  FlagMulticast = 16,
  FlagRunning = 32,
};

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::string HardwareAddr;  // raw bytes, empty when none
  uint32_t Flags = 0;
  std::vector<common::Prefix> Addresses;

  // The prefix of the destination's own subnet, else the first non-link-local address of the family.
  common::Result<common::Prefix> PickIPv4Addr(const common::IP& destination) const;
  common::Result<common::Prefix> PickIPv6Addr(const common::IP& destination) const;
};

using InterfacePtr = std::shared_ptr<const Interface>;

extern const common::Error ErrIfaceNotFound;  // "interface not found"
extern const common::Error ErrAddrNotFound;   // "addr not found"

common::Result<InterfacePtr> ResolveInterface(const std::string& name);
common::Result<InterfacePtr> ResolveInterfaceByAddr(const common::IP& addr);
common::Result<bool> IsLocalIp(const common::IP& addr);
// Drops the kept table so that the next lookup rebuilds it.
void ResetCache();

// One interface as the system lists it; the address list failed when `addrs_error` is set.
struct RawInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::string hardware_addr;
  uint32_t flags = 0;
  struct Address {
    std::string ip;    // 4 or 16 bytes
    std::string mask;  // empty for a bare address
    std::string zone;
  };
  std::vector<Address> addrs;
  bool addrs_failed = false;
};

// Lists the system's interfaces (platform code).
common::Result<std::vector<RawInterface>> ListSystemInterfaces();

// The current listing, uncached: the system's, or the one a test installed.
common::Result<std::vector<RawInterface>> ListInterfaces();

// Replaces the system listing (tests); nullptr restores it. Resets the cache.
using Lister = std::function<common::Result<std::vector<RawInterface>>()>;
void SetListerForTest(Lister lister);

}  // namespace component::iface
