// The WireGuard (and AmneziaWG) outbound: a device of its own whose UDP goes through the outbound's
// dialer, and a user-space TCP/IP stack on the tunnel side holding the local addresses. Every TCP
// connection and UDP flow routed here is a connection of that stack. Building it opens nothing; the
// first dial configures and starts the tunnel.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/netip.h"
#include "common/sync/mutex.h"
#include "component/resolver/resolver.h"

namespace lib::netstack {
class Stack;
}
namespace transport::wireguard {
class Device;
class DialerBind;
}  // namespace transport::wireguard

namespace adapter::outbound {

struct WireGuardPeerOption {
  std::string Server = {};
  int Port = 0;
  std::string PublicKey = {};
  std::string PreSharedKey = {};
  std::vector<uint8_t> Reserved = {};
  std::vector<std::string> AllowedIPs = {};

  static void Describe(common::structure::Fields<WireGuardPeerOption>& f);
};

struct AmneziaWGOption {
  int JC = 0, JMin = 0, JMax = 0;
  int S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1 = {}, H2 = {}, H3 = {}, H4 = {};
  std::string I1 = {}, I2 = {}, I3 = {}, I4 = {}, I5 = {};
  std::string J1 = {}, J2 = {}, J3 = {};
  int64_t ITime = 0;

  static void Describe(common::structure::Fields<AmneziaWGOption>& f);
};

struct WireGuardOption : BasicOption {
  std::string Name = {};
  WireGuardPeerOption Peer = {};  // the top-level peer
  std::string Ip = {};
  std::string Ipv6 = {};
  std::string PrivateKey = {};
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWG = {};
  std::vector<WireGuardPeerOption> Peers = {};
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns = {};
  int RefreshServerIPInterval = 0;

  static void Describe(common::structure::Fields<WireGuardOption>& f);

  // `ip` (with /32 when it has no length), then `ipv6` (with /128).
  Result<std::vector<common::Prefix>> Prefixes() const;
};

class WireGuard final : public Base {
 public:
  struct Parts;
  WireGuard(BaseOption base, WireGuardOption option, std::vector<common::Prefix> prefixes);
  ~WireGuard() override;

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, Metadata& metadata) override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // The configuration text for the device: the whole text, or only the peers whose resolved
  // address changed.
  Task<Result<std::string>> genIpcConf(Context ctx, bool update_only);

  // The device, for tests that look at its peers.
  transport::wireguard::Device* TunnelDevice() const { return device_.get(); }

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);
  Task<Result<void>> init(Context ctx);
  Task<Result<void>> init0(Context ctx);
  Task<void> updateServerAddr(Context ctx);
  Task<Result<common::AddrPort>> resolve(Context ctx, const std::string& server, int port);

  WireGuardOption option_;  // keys in hex
  std::vector<common::Prefix> local_prefixes_;
  std::shared_ptr<transport::wireguard::DialerBind> bind_;
  std::shared_ptr<transport::wireguard::Device> device_;
  std::shared_ptr<lib::netstack::Stack> stack_;
  component::resolver::ResolverPtr resolver_;
  std::optional<common::net::Socksaddr> connect_addr_;

  std::atomic<bool> init_ok_{false};
  common::sync::Mutex init_mutex_;
  std::optional<common::Error> init_err_;  // under init_mutex_
  std::map<std::string, common::AddrPort> server_addr_map_;
  std::atomic<int64_t> server_addr_time_{0};  // steady nanoseconds of the last applied text
  std::atomic<bool> server_addr_busy_{false};
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);

}  // namespace adapter::outbound
