/*
 * Opens outgoing TCP connections and UDP sockets. A dial resolves its host to a list of addresses,
 * then passes the list to a serial, parallel or dual-stack strategy, which calls dialContext for
 * single addresses. That step collects the socket settings in a fresh SocketDialer and connects;
 * ListenPacket does the like with a ListenConfig and no resolving. The defaults defined here are
 * shared by the whole process and read anew by dials, with a per-call interface or mark taking
 * precedence. A socket hook, when set, stands in for interface binding and mark alike.
 */
#include "component/dialer/dialer.h"

#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>

#include "common/system_error.h"
#include "component/dialer/race.h"
#include "component/dialer/socket.h"
#include "component/dialer/tfo.h"
#include "component/iface/iface.h"
#include "component/resolver/relay.h"

namespace component::dialer {

using common::IP;
using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;

const common::Error ErrInvalidNetworkStack = common::Error::Sentinel("invalided network stack");
const common::Error ErrNoIPAddress = common::Error::Sentinel("no ip address");

// Atomic because dials may read these while settings are being changed. A new value affects later
// dials, not sockets already open.
common::atomic::Bool TCPConcurrent;
common::atomic::TypedValue<std::string> DefaultInterface;
common::atomic::TypedValue<InterfaceFinderPtr> DefaultInterfaceFinder;
// 0 means no mark.
std::atomic<int32_t> DefaultRoutingMark{0};
std::atomic<std::shared_ptr<const SocketHook>> DefaultSocketHook;

bool DisableTFO() {
  // Bit 0 of the kernel's setting enables fast open for outgoing connections.
  static const bool disabled = [] {
    std::ifstream f("/proc/sys/net/ipv4/tcp_fastopen");
    int v = 0;
    // A missing or unreadable setting counts as disabled.
    if (!(f >> v)) return true;
    return (v & 1) == 0;
  }();
  return disabled;
}

common::Error JoinErrors(std::vector<common::Error> errors) {
  // A lone error that is already a join is returned as it is, which avoids a join nested in a
  // join.
  if (errors.size() == 1 && !errors[0].Joined().empty()) return errors[0];
  return common::Error::Join(std::move(errors));
}

// Tick k is due at start + k * period, counted from the creation of the ticker, so time spent
// between waits does not add up. With a period of 100 ms, tick 3 is due at 300 ms even if tick 2
// was awaited late; a tick already past completes at once.
TickerFunc NewTicker(std::chrono::steady_clock::duration period) {
  auto start = std::chrono::steady_clock::now();
  return [start, period](int k) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, start + k * period);
    // as_tuple turns a cancelled wait into a value, dropped here, where it would otherwise throw.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  };
}

namespace {

// One address. A replacement net dialer takes the dial as it is; otherwise the socket gets the
// process-wide settings, the interface binding, the mark and, when asked, fast open.
Task<Result<ConnPtr>> dialContext(common::Context ctx, std::string network, IP ip, uint16_t port,
                                  option opt) {
  // The lookup may change both address and port, so everything below uses addr and destination,
  // not ip and port.
  auto [addr, port_text] = resolver::LookupIP4P(ip, std::to_string(port));
  common::AddrPort destination(addr, static_cast<uint16_t>(std::stoul(port_text)));
  if (opt.netDialer) {
    std::string address = destination.String();
    co_return co_await opt.netDialer->DialContext(ctx, network, std::move(address));
  }

  const bool udp = network.starts_with("udp");
  // A record for this address alone: controls are chained onto it, so attempts running side by
  // side must not share one.
  SocketDialer record;
  record.keep_alive = keepalive::setNetDialer();
  record.mptcp = opt.mpTcp;
  // With a hook, the interface, the mark and fast open are all skipped.
  if (auto hook = DefaultSocketHook.load(); hook && *hook) {
    socketHookToToDialer(*hook, record);
  } else {
    // The name comes from the option, then the process default, then the finder, which chooses by
    // destination. If all are empty, the socket stays unbound.
    std::string name = opt.interfaceName;
    if (name.empty()) name = DefaultInterface.Load();
    if (name.empty()) {
      if (auto finder = DefaultInterfaceFinder.Load()) name = finder->FindInterfaceName(addr);
    }
    if (!name.empty()) {
      auto bound = opt.fallbackBind ? fallbackBindIfaceToDialer(name, record, network, addr)
                                    : bindIfaceToDialer(name, record, network, addr);
      if (!bound) co_return common::Fail(bound.error());
    }
    // An option value of 0 means not given, and the default applies.
    int32_t mark = opt.routingMark != 0 ? opt.routingMark : DefaultRoutingMark.load();
    if (mark != 0) bindMarkToDialer(mark, record, network, addr);
    // Must stay the last use of record, which is moved away. Nothing is awaited because the
    // connection is made at the first write.
    if (opt.tfo && !udp && !DisableTFO()) co_return dialTFO(network, destination, std::move(record));
  }
  if (udp) co_return co_await ConnectUDP(ctx, network, destination, record);
  co_return co_await ConnectTCP(ctx, network, destination, record);
}

Task<Result<std::vector<IP>>> parseAddr(common::Context ctx, const std::string& network,
                                        const std::string& host, const option& opt) {
  // The resolver for proxy server hosts serves dials that bring none of their own.
  resolver::ResolverPtr r = opt.resolver ? opt.resolver : resolver::ProxyServerHostResolver.load();
  Result<resolver::IPList> ips = common::Fail(resolver::ErrIPNotFound);
  if (network == "tcp4" || network == "udp4") {
    ips = co_await resolver::LookupIPv4WithResolver(ctx, host, r);
  } else if (network == "tcp6" || network == "udp6") {
    ips = co_await resolver::LookupIPv6WithResolver(ctx, host, r);
  } else {
    ips = co_await resolver::LookupIPWithResolver(ctx, host, r);
  }
  if (!ips) co_return common::Fail(common::Wrapf(ips.error(), "dns resolve failed: {}", ips.error()));
  for (auto& ip : *ips) ip = ip.Unmap();
  co_return std::move(*ips);
}

// Accepts one to five decimal digits up to 65535. "99999" passes the length check and fails the
// range check; "+80" fails at its first character.
Result<uint16_t> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return common::Fail(common::Errorf("invalid port {}", text));
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return common::Fail(common::Errorf("invalid port {}", text));
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return common::Fail(common::Errorf("invalid port {}", text));
  return static_cast<uint16_t>(v);
}

}  // namespace

// Checks run in a fixed order: missing port, failed lookup, bad port, unknown network. A network
// such as "ip4" is therefore refused only after the host was resolved.
Task<Result<ConnPtr>> DialContext(common::Context ctx, std::string network, std::string address,
                                  Options options) {
  option opt = ApplyOptions(options);
  if (opt.network == 4 || opt.network == 6) {
    // A forced family overrides the suffix given: "tcp6" with 4 becomes "tcp4". A name without
    // "tcp" in it becomes udp.
    network = (network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::to_string(opt.network);
  }
  auto hp = common::SplitHostPort(address);
  if (!hp) co_return common::Fail(hp.error());
  auto ips = co_await parseAddr(ctx, network, hp->first, opt);
  if (!ips) co_return common::Fail(ips.error());
  auto port = ParsePort(hp->second);
  if (!port) co_return common::Fail(port.error());

  // The lambda holds copies of all it needs, so an attempt does not depend on this coroutine's
  // locals.
  DialOneFunc one = [ctx, network, p = *port, opt](IP ip) { return dialContext(ctx, network, ip, p, opt); };
  DialListFunc serial = [one](std::vector<IP> list) { return serialDialContext(one, std::move(list)); };
  DialListFunc parallel = [one](std::vector<IP> list) { return parallelDialContext(one, std::move(list)); };
  bool concurrent = TCPConcurrent.Load();
  // Each await is a statement of its own: GCC 12 mishandles co_await inside co_return and ?: operands.
  Result<ConnPtr> r = common::Fail(ErrInvalidNetworkStack);
  // Three ways for a network without a family: the families race with addresses tried serially in
  // each; with concurrency and a preference, they race with addresses tried in parallel; with
  // concurrency alone, the whole list is one race without a ticker.
  if (network == "tcp" || network == "udp") {
    if (!concurrent) {
      TickerFunc ticker = NewTicker();
      r = co_await dualStackDialContext(serial, std::move(*ips), opt.prefer, std::move(ticker));
    } else if (opt.prefer != 0) {
      TickerFunc ticker = NewTicker();
      r = co_await dualStackDialContext(parallel, std::move(*ips), opt.prefer, std::move(ticker));
    } else {
      r = co_await parallelDialContext(one, std::move(*ips));
    }
    co_return r;
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (concurrent) {
      r = co_await parallelDialContext(one, std::move(*ips));
    } else {
      r = co_await serialDialContext(one, std::move(*ips));
    }
    co_return r;
  }
  co_return common::Fail(ErrInvalidNetworkStack);
}

Task<Result<PacketConnPtr>> ListenPacket(common::Context, std::string network, std::string address,
                                         common::AddrPort rAddrPort, Options options) {
  option opt = ApplyOptions(options);
  ListenConfig lc;
  // Added first and outside the hook branch, so address reuse is set before the other controls and
  // also when a hook is in place.
  if (opt.addrReuse) addrReuseToListenConfig(lc);
  if (auto hook = DefaultSocketHook.load(); hook && *hook) {
    socketHookToListenConfig(*hook, lc);
  } else {
    std::string name = opt.interfaceName;
    if (name.empty()) name = DefaultInterface.Load();
    IP remote = rAddrPort.Addr().Unmap();
    if (name.empty()) {
      if (auto finder = DefaultInterfaceFinder.Load()) name = finder->FindInterfaceName(remote);
    }
    // A loopback peer drops even an interface named in the options; the empty name also keeps
    // index at 0 below.
    if (remote.IsLoopback()) name.clear();
    if (opt.broadcast) {
      int index = 0;
      if (!name.empty()) {
        auto itf = iface::ResolveInterface(name);
        if (!itf) co_return common::Fail(itf.error());
        index = (*itf)->Index;
      }
      addControlToListenConfig(
          lc,
          [index](const common::Context&, const std::string&, const std::string&, int fd) -> Result<void> {
            int one = 1;
            if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
              return common::Fail(common::FromSystemError(
                  boost::system::error_code(errno, boost::system::system_category()), "setsockopt"));
            if (index != 0 && setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0)
              return common::Fail(common::FromSystemError(
                  boost::system::error_code(errno, boost::system::system_category()), "setsockopt"));
            return {};
          });
    }
    if (!name.empty()) {
      auto bound = opt.fallbackBind ? fallbackBindIfaceToListenConfig(name, lc, network, address, rAddrPort)
                                    : bindIfaceToListenConfig(name, lc, network, address, rAddrPort);
      if (!bound) co_return common::Fail(bound.error());
      // The fallback binding works through this rewritten address; the other one returns it
      // unchanged.
      address = *bound;
    }
    int32_t mark = opt.routingMark != 0 ? opt.routingMark : DefaultRoutingMark.load();
    if (mark != 0) {
      addControlToListenConfig(
          lc, [mark](const common::Context&, const std::string&, const std::string&, int fd) -> Result<void> {
            if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) printMarkWarn();
            return {};
          });
    }
  }
  co_return co_await ListenUDP(std::move(network), std::move(address), lc);
}

Task<Result<ConnPtr>> Dialer::DialContext(common::Context ctx, std::string network, std::string address) {
  // Opt is const and is applied whole as a single option, so concurrent dials through one Dialer
  // only read it.
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {WithOption(Opt)});
}

Task<Result<PacketConnPtr>> Dialer::ListenPacket(common::Context ctx, std::string network,
                                                 std::string address, common::AddrPort rAddrPort) {
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort,
                              {WithOption(Opt)});
}

std::shared_ptr<Dialer> NewDialer(Options options) { return std::make_shared<Dialer>(ApplyOptions(options)); }

}  // namespace component::dialer
