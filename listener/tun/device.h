// The TUN device: a new one from /dev/net/tun, or an inherited descriptor named by the kernel.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "listener/tun/options.h"

namespace listener::tun {

class Device {
 public:
  // Creates the device (IFF_TUN|IFF_NO_PI, with IFF_VNET_HDR and offloads for GSO) or adopts
  // `FileDescriptor`, then sets the MTU, the addresses and the link up.
  static common::Result<std::unique_ptr<Device>> Open(const Options& o);
  // A non-blocking descriptor that carries one IP packet per read and write as a TUN device does
  // (a datagram socket pair in tests), owned from here on; it has no link and no addresses. With
  // `vnet_hdr` each packet has a virtio-net header first, as with IFF_VNET_HDR.
  static std::unique_ptr<Device> FromDescriptor(int fd, bool vnet_hdr = false);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  int Index() const { return index_; }
  // Each packet read from or written to the device carries a virtio-net header first.
  bool VnetHdr() const { return vnet_hdr_; }
  // Removes the addresses this device was given and closes it (the kernel then removes the link).
  common::Result<void> Close();

 private:
  Device() = default;
  int fd_ = -1;
  std::string name_;
  int index_ = 0;
  bool vnet_hdr_ = false;
  bool adopted_ = false;
  std::vector<common::Prefix> added_;
};

// The name behind a TUN descriptor (TUNGETIFF).
common::Result<std::string> TunName(int fd);

}  // namespace listener::tun
