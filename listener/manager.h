// The listener manager: owns every running inbound (the default listeners of the general settings,
// the port forwards of `tunnels` and the named listeners of `listeners`) and brings each group in
// line with a wanted configuration, keeping what is unchanged so its connections survive an apply.
// No operation fails: failures are logged and leave the slot or table entry empty. Each group has a
// lock of its own; no operation holds two.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "listener/config/tun.h"
#include "listener/config/tunnel.h"

namespace listener {

// The running default listeners' ports (0 when off).
struct Ports {
  int Port = 0;                   // port
  int SocksPort = 0;              // socks-port
  int RedirPort = 0;              // redir-port
  int TProxyPort = 0;             // tproxy-port
  int MixedPort = 0;              // mixed-port
  std::string ShadowSocksConfig;  // ss-config
  std::string VmessConfig;        // vmess-config
};

using InboundListenerPtr = std::shared_ptr<constant::InboundListener>;

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Take effect at the next re-creation.
  void SetAllowLan(bool allow);
  void SetBindAddress(std::string host);
  bool AllowLan() const;
  std::string BindAddress() const;

  // The port-based default listeners: kept when the address is unchanged, else moved; port 0 (or an
  // address without a port) switches the kind off.
  common::net::Task<void> ReCreateHTTP(int port, constant::Tunnel& tunnel);
  common::net::Task<void> ReCreateSocks(int port, constant::Tunnel& tunnel);
  common::net::Task<void> ReCreateMixed(int port, constant::Tunnel& tunnel);
  common::net::Task<void> ReCreateRedir(int port, constant::Tunnel& tunnel);
  common::net::Task<void> ReCreateTProxy(int port, constant::Tunnel& tunnel);
  // Inbound kinds this build does not carry yet: an enabled configuration is logged as a start
  // failure and the slot stays empty.
  common::net::Task<void> ReCreateShadowSocks(std::string config, constant::Tunnel& tunnel);
  common::net::Task<void> ReCreateVmess(std::string config, constant::Tunnel& tunnel);
  // Stores the sorted record as LastTunConf (with `Enable` off when it could not start).
  common::net::Task<void> ReCreateTun(config::Tun tun, constant::Tunnel& tunnel);

  // Closes forwards no longer listed and starts the new ones; unchanged forwards keep running.
  common::net::Task<void> PatchTunnel(std::vector<config::Tunnel> tunnels, constant::Tunnel& tunnel);
  // Keeps a running listener whose Config is Equal to the new one's; otherwise closes it and listens
  // with the new object. With `drop_old`, running listeners not in the table are closed.
  common::net::Task<void> PatchInboundListeners(std::map<std::string, InboundListenerPtr> listeners,
                                                constant::Tunnel& tunnel, bool drop_old);

  // Closes every default listener; named listeners and port forwards keep running.
  common::net::Task<void> StopListener();
  // Closes the TUN listener.
  common::net::Task<void> Cleanup();

  // Lock-free reads; they may see a state being changed.
  Ports GetPorts() const;
  config::Tun GetTunConf() const;
  // The running TUN listener's effective settings (device name and defaults filled in), else
  // GetTunConf.
  config::Tun GetRunningTunConf() const;
  // The running named listeners' addresses by name, and the running forwards' addresses
  // ("tcp"/"udp" and the address) by their key, for reports and tests.
  common::net::Task<std::map<std::string, std::string>> InboundAddresses();
  common::net::Task<std::map<std::string, std::string>> TunnelAddresses();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide manager.
Manager& DefaultManager();

// The address of a port-based default listener: "127.0.0.1:P" without allow-LAN, ":P" with it and
// bind address "*", else "B:P" with B as written.
std::string GenAddr(const std::string& bind, int port, bool allow_lan);
// True when the address has no port, an empty one, or "0".
bool PortIsZero(const std::string& addr);

}  // namespace listener
