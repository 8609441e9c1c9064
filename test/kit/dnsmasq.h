// A dnsmasq on 127.0.0.1 for tests that need a real DNS server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "test/kit/child.h"

namespace testkit {

// dnsmasq answering from `hosts` (hosts-file lines) and its own `options` ("--txt-record=..."), on
// UDP and TCP at 127.0.0.1:Port(), with no upstream. It drops to a user of its own, which may not
// reach the source tree (a checkout under a private home): its files live in a temporary directory
// that every user can read; as root it stays root. Stopped and removed on destruction, and ended
// with the test process even when that aborts.
class Dnsmasq {
 public:
  explicit Dnsmasq(std::string_view hosts, std::vector<std::string> options = {}, uint16_t port = 0);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  static bool Installed();
  // Whether it was started (its files could be made and it was forked).
  bool Started() const { return child_.Running(); }
  // Waits until it answers a query over UDP.
  bool WaitReady(std::chrono::milliseconds patience = std::chrono::seconds(10)) const;
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }
  // Replaces the hosts file and has dnsmasq read it again.
  bool Reload(std::string_view hosts);

 private:
  bool WriteHosts(std::string_view hosts) const;

  std::string dir_;
  uint16_t port_ = 0;
  mutable Child child_;  // not running once it has ended and been reaped
};

}  // namespace testkit
