// The sniffer dispatcher: decides for each new TCP connection and UDP flow whether the destination name
// should be learnt from the client's first bytes, runs the sniffers that apply, and writes the name
// into the connection's record. Shared read-only by every connection task; only the skip list of
// destinations that never send first changes, under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/lru/lru.h"
#include "common/net/bufio.h"
#include "common/netip.h"
#include "component/sniffer/sniffer.h"
#include "constant/inbound_iface.h"
#include "constant/rule_iface.h"

namespace component::sniffer {

using DomainMatchers = std::vector<std::shared_ptr<const constant::DomainMatcher>>;
using IpMatchers = std::vector<std::shared_ptr<const constant::IpMatcher>>;

// Built from the `sniffer` section of the configuration.
struct Config {
  bool Enable = false;
  std::map<Type, SnifferConfig> Sniffers;
  DomainMatchers ForceDomain;
  IpMatchers SkipSrcAddress;
  IpMatchers SkipDstAddress;
  DomainMatchers SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// A sniffer for the type, on the configured ports (443 for TLS and QUIC, 80 for HTTP when none are
// given); "unsupported sniffer" for any other type.
common::Result<SnifferPtr> NewSniffer(Type type, const SnifferConfig& config);

struct AddrPortHash {
  size_t operator()(const common::AddrPort& a) const;
};

// The failure count of each destination that was sniffed in vain, at most 128 destinations, each
// forgotten 600 seconds after its last failure.
using SkipList = common::lru::LruCache<common::AddrPort, uint8_t, AddrPortHash>;
inline constexpr int64_t kSkipListSize = 128;
inline constexpr int64_t kSkipListAge = 600;
// Counts above this skip sniffing; a count stops at kMaxSniffFailures.
inline constexpr uint8_t kSkipAbove = 5;
inline constexpr uint8_t kMaxSniffFailures = 6;
// How long a connection may wait for its first byte, and again for the rest of a long record.
inline constexpr std::chrono::seconds kSniffPeekWait{1};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // Use NewDispatcher.
  Dispatcher() = default;

  bool Enable() const { return enable_; }
  // True when a name was sniffed and applied (whether or not it replaced the host). Peeked bytes stay
  // in the connection's look-ahead. A connection that sends nothing within a second is closed.
  constant::Task<bool> TCPSniff(common::net::BufferedConnPtr conn, constant::MetadataPtr metadata);
  // The sender for a new NAT entry: `sender` itself or a sniffing wrapper around it.
  constant::PacketSenderPtr UDPSniff(constant::PacketAdapter& packet, constant::PacketSenderPtr sender);

  // The failure count held for a destination (0 when none).
  uint8_t SkipCount(const common::AddrPort& key) const;

 private:
  friend common::Result<std::shared_ptr<Dispatcher>> NewDispatcher(const Config&, std::function<int64_t()>);

  bool shouldOverride(const constant::Metadata& metadata) const;
  bool forceSniff(const std::string& host) const;
  bool domainCanReplace(const std::string& name) const;
  void cacheSniffFailed(const common::AddrPort& key);
  constant::Task<common::Result<std::string>> sniffDomain(common::net::BufferedConn& conn,
                                                          constant::Metadata& metadata, common::AddrPort key);

  bool enable_ = false;
  std::vector<std::pair<SnifferPtr, SnifferConfig>> sniffers_;
  DomainMatchers forceDomain_;
  IpMatchers skipSrcAddress_;
  IpMatchers skipDstAddress_;
  DomainMatchers skipDomain_;
  std::shared_ptr<SkipList> skipList_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

// Fails with "unsupported sniffer" for a type other than TLS, HTTP and QUIC. `clock` (whole seconds)
// drives the skip list's expiry; the wall clock when empty.
common::Result<DispatcherPtr> NewDispatcher(const Config& config, std::function<int64_t()> clock = {});

// Sets SniffHost, and with `override_dest` the host (clearing the destination IP); the DNS mode
// becomes normal either way.
void replaceDomain(constant::Metadata& metadata, const std::string& name, bool override_dest);

// A syntactically valid DNS name: labels of 1 to 63 letters, digits, hyphens and underscores, none
// starting or ending with a hyphen, at most 253 characters (254 with a final dot), not all digits.
bool IsDomainName(std::string_view name);

}  // namespace component::sniffer
