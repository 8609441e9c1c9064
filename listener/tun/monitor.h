// The monitors of the system's network state: a subscription to the kernel's link, address and
// route notices, and the default outgoing interface it keeps up to date (the default route of
// any table but the TUN's own, through any interface but the TUN device).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "component/iface/iface.h"

namespace listener::tun {

class NetworkUpdateMonitor {
 public:
  explicit NetworkUpdateMonitor(boost::asio::any_io_executor ex);
  ~NetworkUpdateMonitor();
  common::Result<void> Start();
  common::Result<void> Close();
  // Called on the executor after each burst of notices.
  void OnChange(std::function<void()> callback);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class DefaultInterfaceMonitor {
 public:
  using Callback = std::function<void(component::iface::InterfacePtr)>;  // null: lost
  DefaultInterfaceMonitor(NetworkUpdateMonitor& network, uint32_t tun_table, std::string tun_name);
  void RegisterCallback(Callback cb);
  common::Result<void> Start();
  common::Result<void> Close();
  // The current default outgoing interface, or null.
  component::iface::InterfacePtr DefaultInterface() const;
  // Looks the default route up again; calls the callbacks when it changed.
  void Update();

 private:
  NetworkUpdateMonitor& network_;
  uint32_t tun_table_;
  std::string tun_name_;
  mutable std::mutex mu_;
  component::iface::InterfacePtr current_;
  std::vector<Callback> callbacks_;
  bool started_ = false;
};

}  // namespace listener::tun
