// The TUN listener: a TUN device whose streams and datagrams go to the dispatcher through the
// common inbound handler, with DNS hijacking, pings, automatic routes and rules, and the dialer's
// interface finder while `auto-detect-interface` is on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "listener/config/tun.h"
#include "listener/metadata/addition.h"
#include "listener/tun/rtnetlink.h"

namespace listener::tun {

inline constexpr const char* kDefaultDeviceName = "skelvarin";

class Listener {
 public:
  struct Parts;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Tears the listener down; returns the last failure of its parts.
  common::Result<void> Close();
  // Claims the dialer's interface finder again when none is installed.
  void OnReload();
  const std::string& Address() const { return addr_str_; }
  // The effective settings (device name filled in, defaults applied, auto-redirect off).
  const config::Tun& Config() const { return options_; }

 private:
  friend common::net::Task<common::Result<std::unique_ptr<Listener>>> New(config::Tun, constant::Tunnel&,
                                                                          metadata::Additions);
  Listener() = default;

  bool closed_ = false;
  config::Tun options_;
  std::string tun_name_;
  std::string addr_str_;
  std::vector<std::string> dns_server_ip_;
  std::unique_ptr<Parts> parts_;
};

// Builds and starts the listener; on any failure nothing of it remains. Without additions its
// connections are "DEFAULT-TUN".
common::net::Task<common::Result<std::unique_ptr<Listener>>> New(config::Tun options,
                                                                 constant::Tunnel& tunnel,
                                                                 metadata::Additions additions = {});

// A non-empty name as it is; else "tun" and the first free number among the system's tunN.
std::string CalculateInterfaceName(const std::string& name);
// Appends "start:end" ranges (numbers with an optional 0x/0o/0/0b base) to `out`, refusing values
// above `max`.
common::Result<void> ParseRange(const std::vector<std::string>& texts, std::vector<rtnl::Range>& out,
                                uint32_t max = UINT32_MAX);
// The hijack destinations: the `dns-hijack` entries, then each TUN prefix's next address on 53.
common::Result<std::vector<common::AddrPort>> ParseDNSHijack(const config::Tun& options);
// A hardware address in colon, hyphen or dot notation, as raw bytes.
common::Result<std::string> ParseMAC(const std::string& text);

}  // namespace listener::tun
