// The options of a dial: a record built from option functions applied in order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/resolver/resolver.h"

namespace component::dialer {

// A replacement for the connect step (the in-tunnel dialers of the WireGuard and MASQUE outbounds).
// It receives the already resolved "address:port" text.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual common::net::Task<common::Result<common::net::ConnPtr>> DialContext(common::Context ctx,
                                                                              std::string network,
                                                                              std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

struct option {
  std::string interfaceName;
  bool fallbackBind = false;
  bool addrReuse = false;
  bool broadcast = false;
  int32_t routingMark = 0;
  int network = 0;  // 0, 4 or 6
  int prefer = 0;   // 0, 4 or 6
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;
  NetDialerPtr netDialer;
};

using Option = std::function<void(option&)>;
using Options = std::vector<Option>;

Option WithInterface(std::string name);
Option WithFallbackBind(bool fallback);
Option WithAddrReuse(bool reuse);
// A UDP socket that sends to and receives from the limited broadcast address: SO_BROADCAST, and with
// an interface named, tied to it by index even when bound to the wildcard address.
Option WithBroadcast(bool broadcast);
Option WithRoutingMark(int32_t mark);
Option WithOnlySingleStack(bool isIPv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool tfo);
Option WithMPTCP(bool mptcp);
Option WithResolver(resolver::ResolverPtr r);
Option WithNetDialer(NetDialerPtr d);
Option WithOption(option o);

option ApplyOptions(const Options& options);

}  // namespace component::dialer
