// The TCP/IP stacks of the TUN listener, over one device:
//   "userspace": lib/netstack turns packets into the handler's streams and datagrams;
//   "system"/"mixed": TCP goes through the kernel (each flow's packets are rewritten to a local
//   listener on the device's own address and back, keeping a NAT table), UDP through lib/netstack.
// Echo requests that the handler forwards go out through ping sockets (raw ICMP sockets where
// ping_group_range refuses them); the others are answered by the stack.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "listener/tun/device.h"
#include "listener/tun/handler.h"
#include "listener/tun/options.h"
#include "listener/tun/udp_nat.h"

namespace listener::tun {

// What the stack is given beside the device's options: how its UDP sessions behave (udp_nat.h).
struct StackOptions {
  bool EndpointIndependentNat = false;
  std::chrono::steady_clock::duration UDPTimeout = kDefaultUDPTimeout;
  common::SteadyClock clock;  // the sessions' time; empty means the real clock
  // On a device with segmentation offload: the largest TCP packet the user-space stack sends.
  size_t gso_max_size = 0;
};

class Stack {
 public:
  struct Impl;
  // An unknown kind fails with "unknown stack: " and the kind. `device` must outlive the stack.
  static common::Result<std::unique_ptr<Stack>> New(std::string_view kind, boost::asio::any_io_executor ex,
                                                    Device& device, const Options& options,
                                                    StackOptions stack_options,
                                                    std::shared_ptr<Handler> handler);
  ~Stack();
  common::Result<void> Start();
  // Stops reading the device and ends every flow of the stack.
  common::Result<void> Close();

 private:
  explicit Stack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace listener::tun
