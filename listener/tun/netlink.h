// A blocking rtnetlink socket for requests (with a time limit) and a non-blocking one for the
// kernel's change notices.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "listener/tun/rtnetlink.h"

namespace listener::tun {

class Netlink {
 public:
  // `groups`: the multicast groups to join (RTMGRP_*); 0 for a request socket.
  static common::Result<std::unique_ptr<Netlink>> Open(uint32_t groups = 0);
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  int Fd() const { return fd_; }
  uint32_t NextSeq() { return ++seq_; }
  // Sends one request and waits for its acknowledgement; a refusal gives the kernel's errno text.
  common::Result<void> Do(const std::vector<uint8_t>& request);
  // The same, returning the errno (0 on success) so that callers can accept ENOENT or EEXIST.
  common::Result<int> DoErrno(const std::vector<uint8_t>& request);
  // Sends a dump request and collects the raw bytes of every reply message until the end.
  common::Result<std::vector<std::vector<uint8_t>>> Dump(uint16_t type, uint8_t family);

 private:
  explicit Netlink(int fd) : fd_(fd) {}
  common::Result<std::vector<uint8_t>> Receive();
  int fd_;
  uint32_t seq_ = 0;
};

// Convenience dumps.
common::Result<std::vector<rtnl::Link>> ListLinks();
common::Result<std::vector<rtnl::Route>> ListRoutes(uint8_t family);
common::Result<std::vector<rtnl::Rule>> ListRules(uint8_t family);

}  // namespace listener::tun
