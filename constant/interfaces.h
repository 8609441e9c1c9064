// The outbound side of the engine's interfaces: outbounds, the connections they return and the dialer
// protocol code is given. Operations are called concurrently from many connection tasks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/utils_fwd.h"

namespace constant {

using common::Context;
using common::Result;
using common::net::Task;

class ProxyAdapter;
class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;

// The chain part shared by stream and packet outbound connections.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends the adapter's Name to Chains and its provider name to ProviderChains: the carrying
  // outbound first, each delegating group after its member's dial returned.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual Chain Chains() const = 0;
  // One provider name per entry of Chains; empty for proxies of the configuration file.
  virtual Chain ProviderChains() const = 0;
  // The host (no port) really connected to: the socket's remote host for a stream, else the host of
  // the outbound's server address.
  virtual std::string RemoteDestination() const = 0;
};

// A stream returned by DialContext; the caller owns and closes it.
class Conn : public common::net::Conn, public Connection {};
using ConnPtr = std::shared_ptr<Conn>;

// A packet connection returned by ListenPacketContext.
class PacketConn : public common::net::PacketConn, public Connection {
 public:
  // Fills DstIP from Host the way this outbound wants UDP destinations resolved; the flow is dropped
  // on error.
  virtual Task<Result<void>> ResolveUDP(Context ctx, Metadata& metadata) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// An outbound: direct, reject, DNS, every protocol client and every group.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  // host:port as configured; empty without a server.
  virtual std::string Addr() const = 0;
  // Releases pools and multiplexed links when the outbound is removed.
  virtual Result<void> Close() = 0;
  // A stream to the record's destination, already carrying this outbound in its chain.
  virtual Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) = 0;
  // True when the outbound needs the destination as an address (the DNS dialer resolves Host first);
  // groups answer for their current member.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
  // Unique among proxies and groups.
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group, the member it would use now for this record (recording the use when `touch`); none
  // for every other outbound.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// A ProxyAdapter with health; the shared operations forward to Adapter().
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  // The alive flag of the last test for the URL; the overall flag when there is none.
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  // Results of all tests, oldest first, at most 10.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // Milliseconds of the last test for the URL; 65535 without state, when not alive or on failure.
  virtual uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
  // One HEAD request through the proxy now; the URL's state counts it alive only when the status lies
  // in `expected` (empty accepts any).
  virtual Task<Result<uint16_t>> URLTest(Context ctx, std::string url,
                                         const common::utils::IntRanges<uint16_t>& expected) = 0;
};

// A dialer handed to protocol code so that its sockets follow the engine's routing.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<Result<common::net::ConnPtr>> DialContext(Context ctx, std::string network,
                                                         std::string address) = 0;
  // A packet connection for sending to `remote`; `address` chooses the route.
  virtual Task<Result<common::net::PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                                std::string address,
                                                                common::AddrPort remote) = 0;
};

}  // namespace constant
