// The common part of every outbound: its identity and socket settings with default answers for every
// outbound operation, the keys every proxy entry accepts, the wrappers that give each connection an
// outbound hands out its chains, and the wrapper that closes a replaced outbound after its last user.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/dialer/options.h"
#include "constant/dns.h"
#include "constant/interfaces.h"

namespace common::structure {
template <typename T>
class Fields;
}

namespace adapter::outbound {

using common::Context;
using common::Result;
using common::net::Task;
using constant::AdapterType;
using constant::ConnPtr;
using constant::DNSPrefer;
using constant::Metadata;
using constant::MetadataPtr;
using constant::PacketConnPtr;
using constant::ProxyPtr;

extern const common::Error ErrNoSupport;  // "no support"

// The keys every proxy entry accepts besides its protocol's own.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface = {};
  int RoutingMark = 0;
  DNSPrefer IPVersion = DNSPrefer::DualStack;
  std::string DialerProxy = {};
  // Set by the parser, never read from the entry.
  std::string ProviderName = {};

  static void Describe(common::structure::Fields<BasicOption>& f);

  // Through the outbound named by DialerProxy when set (socket options unused), else a socket dialer.
  std::shared_ptr<constant::Dialer> NewDialer(component::dialer::Options options) const;
};

// The outbound interface of this module: the shared one plus the socket options and the UDP
// destination resolution every outbound supplies.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  virtual component::dialer::Options DialOptions() const = 0;
  // Fills the destination IP of `metadata` for a UDP flow the way this outbound wants it.
  virtual Task<Result<void>> ResolveUDP(Context ctx, Metadata& metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

struct BaseOption {
  std::string Name;
  std::string Addr;  // host:port, empty without a server
  AdapterType Type = AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  DNSPrefer Prefer = DNSPrefer::DualStack;
};

class Base : public ProxyAdapter, public std::enable_shared_from_this<Base> {
 public:
  explicit Base(BaseOption opt);

  std::string Name() const override { return name_; }
  std::string Addr() const override { return addr_; }
  AdapterType Type() const override { return tp_; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  Result<void> Close() override { return {}; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<std::string> MarshalJSON() const override;
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  component::dialer::Options DialOptions() const override;
  // Resolves the host through the default resolver when the destination IP is not set.
  Task<Result<void>> ResolveUDP(Context ctx, Metadata& metadata) override;

  // A time-ordered (version 6) UUID, made on the first call.
  std::string Id() const;

 protected:
  // The dialer to the server; set by each constructor after the base.
  std::shared_ptr<constant::Dialer> dialer_;

 private:
  std::string name_;
  std::string addr_;
  AdapterType tp_;
  std::string pd_name_;
  bool udp_;
  bool xudp_;
  bool tfo_;
  bool mptcp_;
  std::string iface_;
  int rmark_;
  DNSPrefer prefer_;
  mutable std::once_flag id_once_;
  mutable std::string id_;
};

// Offered by the connection wrappers: keeps `ref` alive as long as the connection.
class ReferenceHolder {
 public:
  virtual ~ReferenceHolder() = default;
  virtual void AddRef(std::shared_ptr<const void> ref) = 0;
};

// Every stream an outbound hands out: a socket is used as it is, any other stream gets working read
// deadlines first; the outbound starts its chains.
ConnPtr NewConn(common::net::ConnPtr conn, const constant::ProxyAdapter& outbound);
// Every packet connection an outbound hands out; ResolveUDP goes to `outbound`.
PacketConnPtr newPacketConn(common::net::PacketConnPtr conn, std::shared_ptr<ProxyAdapter> outbound);

// Closes `conn` when `err` is set.
void safeConnClose(const common::net::ConnPtr& conn, const std::optional<common::Error>& err);

// Closes the wrapped outbound once: at an explicit Close, or when the last holder (its Proxy record
// or a connection made through it) lets go.
ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr outbound);

// "host:port" with an IPv6 host in brackets.
std::string ServerAddr(const std::string& server, int port);

}  // namespace adapter::outbound
