/*
 * Builds the raw interface listing for Linux from getifaddrs, which returns one item per address
 * rather than one per interface. Items are folded by name into a single record each, in order of
 * first appearance; the index and MTU are fetched once, when a name is first seen. The system's
 * list is freed at the end, which is possible because names and address bytes have been copied
 * out.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "component/iface/iface.h"

namespace component::iface {

namespace {

uint32_t ToFlags(unsigned int f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= FlagUp;
  if (f & IFF_BROADCAST) out |= FlagBroadcast;
  if (f & IFF_LOOPBACK) out |= FlagLoopback;
  if (f & IFF_POINTOPOINT) out |= FlagPointToPoint;
  if (f & IFF_MULTICAST) out |= FlagMulticast;
  if (f & IFF_RUNNING) out |= FlagRunning;
  return out;
}

// Returns 0 when the MTU can't be read, including when fd is -1. The zeroed request and the
// IFNAMSIZ - 1 limit keep the name terminated.
int Mtu(int fd, const std::string& name) {
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (fd >= 0 && ioctl(fd, SIOCGIFMTU, &req) == 0) return req.ifr_mtu;
  return 0;
}

}  // namespace

common::Result<std::vector<RawInterface>> ListSystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return common::Fail(common::FromErrorCode(errno, "route ip+net: netlinkrib"));
  // A failure here is tolerated: the listing goes on with every MTU at 0.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<RawInterface> out;
  std::map<std::string, size_t> by_name;
  // The map holds positions, not pointers, because push_back may move the records. For the same
  // reason the returned reference is good only until the next call.
  auto entry = [&](const char* name) -> RawInterface& {
    auto it = by_name.find(name);
    if (it != by_name.end()) return out[it->second];
    RawInterface r;
    r.name = name;
    r.index = static_cast<int>(if_nametoindex(name));
    r.mtu = Mtu(fd, r.name);
    by_name.emplace(r.name, out.size());
    out.push_back(std::move(r));
    return out.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    RawInterface& r = entry(a->ifa_name);
    r.flags = ToFlags(a->ifa_flags);
    // An item without an address still leaves its interface in the listing, with name and flags.
    if (!a->ifa_addr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen > 0) r.hardware_addr.assign(reinterpret_cast<const char*>(ll->sll_addr), ll->sll_halen);
        break;
      }
      case AF_INET: {
        RawInterface::Address addr;
        addr.ip.assign(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr), 4);
        // With no netmask the mask stays empty, and the table later treats the address as a
        // full-length prefix.
        if (a->ifa_netmask)
          addr.mask.assign(
              reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr), 4);
        r.addrs.push_back(std::move(addr));
        break;
      }
      case AF_INET6: {
        RawInterface::Address addr;
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        addr.ip.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
        if (a->ifa_netmask)
          addr.mask.assign(
              reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr), 16);
        r.addrs.push_back(std::move(addr));
        break;
      }
      default:
        break;
    }
  }
  if (fd >= 0) close(fd);
  freeifaddrs(list);
  return out;
}

}  // namespace component::iface
