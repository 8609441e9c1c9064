/*
 * Opens a TUN device, gives it its addresses and brings it up, then undoes this on close. `Open`
 * obtains the descriptor first, since the interface index used by the netlink requests comes from
 * the name the kernel reports for it. From the moment the descriptor is stored the object owns it,
 * so a later error return closes it through the destructor and, for an adopted device, takes back
 * the addresses added so far.
 */
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "listener/tun/device.h"
#include "listener/tun/netlink.h"

namespace listener::tun {

namespace {
common::Error Errno(const std::string& what, int e) { return common::Error(what + ": " + std::strerror(e)); }
}  // namespace

common::Result<std::string> TunName(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return common::Fail(Errno("TUNGETIFF", errno));
  return std::string(ifr.ifr_name);
}

common::Result<std::unique_ptr<Device>> Device::Open(const Options& o) {
  std::unique_ptr<Device> d(new Device);
  if (o.FileDescriptor > 0) {
    // Asked before `fd_` is set, so a descriptor that is not a TUN device is refused and left open
    // for the caller.
    auto name = TunName(o.FileDescriptor);
    if (!name) return common::Unexpected(name.error());
    d->fd_ = o.FileDescriptor;
    d->name_ = *name;
    d->adopted_ = true;
    ifreq ifr{};
    if (::ioctl(d->fd_, TUNGETIFF, &ifr) == 0) d->vnet_hdr_ = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  } else {
    // `ifr_name` holds IFNAMSIZ bytes with the ending zero, that is 15 characters on Linux. A
    // longer name would otherwise be cut short silently.
    if (o.Name.size() >= IFNAMSIZ) return common::Fail("interface name too long: " + o.Name);
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return common::Fail(Errno("open /dev/net/tun", errno));
    d->fd_ = fd;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (o.GSO ? IFF_VNET_HDR : 0);
    std::strncpy(ifr.ifr_name, o.Name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return common::Fail(Errno("create tun " + o.Name, errno));
    // The kernel writes back the name it chose, which differs from the request when that was empty
    // or a pattern such as "tun%d".
    d->name_ = ifr.ifr_name;
    if (o.GSO) {
      d->vnet_hdr_ = true;
      // Packets arrive with their checksum left to the reader, and TCP in segments of up to 64 KiB.
      unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      if (::ioctl(fd, TUNSETOFFLOAD, offload) != 0) return common::Fail(Errno("TUNSETOFFLOAD", errno));
    }
  }
  int flags = ::fcntl(d->fd_, F_GETFL);
  // Reads and writes must not block the loop that serves the device, so the flag is added to those
  // already set.
  if (flags < 0 || ::fcntl(d->fd_, F_SETFL, flags | O_NONBLOCK) != 0)
    return common::Fail(Errno("fcntl", errno));
  d->index_ = static_cast<int>(::if_nametoindex(d->name_.c_str()));
  if (d->index_ == 0) return common::Fail(Errno("interface " + d->name_, errno));

  auto nl = Netlink::Open();
  if (!nl) return common::Unexpected(nl.error());
  for (const auto* list : {&o.Inet4Address, &o.Inet6Address}) {
    for (const auto& p : *list) {
      auto r = (*nl)->Do(rtnl::EncodeAddress(rtnl::kNewAddr, (*nl)->NextSeq(), {d->index_, p}));
      if (!r)
        return common::Fail(common::Wrapf(r.error(), "add address {}: {}", p.String(), r.error().Text()));
      // Recorded only after the kernel accepted it, so that `Close` never removes an address the
      // device had before.
      d->added_.push_back(p);
    }
  }
  if (auto r = (*nl)->Do(rtnl::EncodeSetLink((*nl)->NextSeq(), d->index_, o.MTU, true)); !r) {
    return common::Fail(common::Wrapf(r.error(), "set link up: {}", r.error().Text()));
  }
  return d;
}

std::unique_ptr<Device> Device::FromDescriptor(int fd, bool vnet_hdr) {
  std::unique_ptr<Device> d(new Device);
  d->fd_ = fd;
  d->vnet_hdr_ = vnet_hdr;
  return d;
}

common::Result<void> Device::Close() {
  // Makes a second call harmless, such as the destructor's after an explicit `Close`.
  if (fd_ < 0) return {};
  common::Result<void> result;
  if (!added_.empty()) {
    // An adopted device outlives us: take back what we gave it. A created one goes with its fd.
    if (adopted_) {
      if (auto nl = Netlink::Open()) {
        for (const auto& p : added_) {
          auto r = (*nl)->DoErrno(rtnl::EncodeAddress(rtnl::kDelAddr, (*nl)->NextSeq(), {index_, p}));
          // A failed removal does not stop the others or the closing below. The last error is the
          // one returned.
          if (!r) result = common::Unexpected(r.error());
        }
      }
    }
    added_.clear();
  }
  ::close(fd_);
  fd_ = -1;
  return result;
}

Device::~Device() { (void)Close(); }

}  // namespace listener::tun
