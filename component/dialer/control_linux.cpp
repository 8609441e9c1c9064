/*
 * Builds the callbacks that set options on a raw socket descriptor and stores them in the control
 * field of a SocketDialer or ListenConfig. Controls form a chain: a newly added one runs after
 * those already there, and the first failure ends the run. An interface can be applied in two
 * ways: by a control that binds the descriptor to the interface index, or, in the fallback
 * functions, by choosing one of the interface's addresses as the local address. ICMPControl puts
 * the same pieces together from the process-wide settings at the moment it is called.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "common/net/udp_conn.h"
#include "component/dialer/control.h"
#include "component/dialer/settings.h"
#include "component/iface/iface.h"
#include "log/log.h"

namespace component::dialer {

namespace {

// The failure is built from errno straight after the call, before another call can overwrite it.
common::Result<void> SetInt(int fd, int level, int opt, int value) {
  if (setsockopt(fd, level, opt, &value, sizeof value) != 0)
    return common::Fail(common::FromErrorCode(errno));
  return {};
}

bool GlobalUnicast(const common::IP& ip) { return ip.IsGlobalUnicast(); }

// Binds the socket to the interface. Linux has one family-independent option; the family of the
// socket names the failure as the platform's per-family options would.
ControlFunc bindControl(int ifaceIdx, common::AddrPort remote) {
  // Both values are captured by copy, because the control runs after bindControl has returned.
  return [ifaceIdx, remote](const common::Context&, const std::string& network, const std::string& address,
                            int fd) -> common::Result<void> {
    auto ap = common::AddrPort::Parse(address);
    if (ap && !GlobalUnicast(ap->Addr().Unmap())) return {};
    auto r = SetInt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, ifaceIdx);
    if (r) return {};
    bool six = network == "ip6" || network == "tcp6" || network == "udp6";
    bool four = network == "ip4" || network == "tcp4" || network == "udp4";
    // A refusal is reported just for the six names listed above. With another name, such as
    // "unix", the error is dropped and the socket goes on unbound.
    if (!six && !four) return {};
    common::Error bind6 = common::Wrapf(r.error(), "bind6: {}", r.error());
    common::Error bind4 = common::Wrapf(r.error(), "bind4: {}", r.error());
    // A wildcard dual-stack socket for an IPv4 peer names both refusals.
    if (network == "udp6" && (!ap || !ap->Addr().IsValid() || ap->Addr().IsUnspecified()) &&
        remote.Addr().Unmap().Is4()) {
      return common::Fail(common::Wrapf(bind6, "{} ({})", bind6, bind4.Text()));
    }
    return common::Fail(six ? bind6 : bind4);
  };
}

common::Result<uint16_t> PortOf(const std::string& text) {
  auto hp = common::SplitHostPort(text);
  if (!hp) return uint16_t{0};
  unsigned long v = 0;
  const std::string& p = hp->second;
  // Five digits at most keep v at or below 99999, so the sum cannot overflow before the range
  // check.
  if (p.empty() || p.size() > 5) return uint16_t{0};
  for (char c : p) {
    if (c < '0' || c > '9') return uint16_t{0};
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 65535) return uint16_t{0};
  return static_cast<uint16_t>(v);
}

}  // namespace

void addControlToDialer(SocketDialer& d, ControlFunc c) {
  // The old control is moved out before the field is overwritten; the new lambda then owns it, so
  // repeated calls nest and run in the order they were added.
  ControlFunc prev = std::move(d.control);
  d.control = [prev, c](const common::Context& ctx, const std::string& network, const std::string& address,
                        int fd) -> common::Result<void> {
    if (prev) {
      if (auto r = prev(ctx, network, address, fd); !r) return r;
    }
    return c(ctx, network, address, fd);
  };
}

// Chains like addControlToDialer, except that the controls get a background context: cancelling
// the context passed in does not reach them.
void addControlToListenConfig(ListenConfig& lc, ControlFunc c) {
  ControlFunc prev = std::move(lc.control);
  lc.control = [prev, c](const common::Context&, const std::string& network, const std::string& address,
                         int fd) -> common::Result<void> {
    auto bg = common::Context::Background();
    if (prev) {
      if (auto r = prev(bg, network, address, fd); !r) return r;
    }
    return c(bg, network, address, fd);
  };
}

// The interface is resolved here, so an unknown name fails at once, while the binding waits until
// the control runs. The port is 0 because bindControl looks only at the family of the remote
// address.
common::Result<void> bindIfaceToDialer(const std::string& ifaceName, SocketDialer& d, const std::string&,
                                       const common::IP& destination) {
  auto itf = iface::ResolveInterface(ifaceName);
  if (!itf) return common::Fail(itf.error());
  addControlToDialer(d, bindControl((*itf)->Index, common::AddrPort(destination, 0)));
  return {};
}

common::Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc,
                                                    const std::string&, const std::string& address,
                                                    const common::AddrPort& rAddrPort) {
  auto itf = iface::ResolveInterface(ifaceName);
  if (!itf) return common::Fail(itf.error());
  addControlToListenConfig(lc, bindControl((*itf)->Index, rAddrPort));
  // The address comes back unchanged; the fallback variant returns a rewritten one, so a caller
  // can use either result in the same way.
  return address;
}

common::Result<common::net::Addr> LookupLocalAddrFromIfaceName(const std::string& ifaceName,
                                                               const std::string& network,
                                                               const common::IP& destination, uint16_t port) {
  auto itf = iface::ResolveInterface(ifaceName);
  if (!itf) return common::Fail(itf.error());
  common::IP dst = destination.Unmap();
  common::Result<common::Prefix> pick = common::Fail(iface::ErrAddrNotFound);
  if (network == "tcp4" || network == "udp4") {
    pick = (*itf)->PickIPv4Addr(dst);
  } else if (network == "tcp6" || network == "udp6") {
    pick = (*itf)->PickIPv6Addr(dst);
  } else if (dst.Is6()) {
    // Without a family in the network name the destination decides, and one that is not IPv6 takes
    // the IPv4 branch.
    pick = (*itf)->PickIPv6Addr(dst);
  } else {
    pick = (*itf)->PickIPv4Addr(dst);
  }
  if (!pick) return common::Fail(pick.error());
  common::AddrPort ap(pick->Addr().WithZone(""), port);
  if (network.starts_with("tcp")) return common::net::Addr::Tcp(ap);
  if (network.starts_with("udp")) return common::net::Addr::Udp(ap);
  // A network that is neither tcp nor udp, such as "ip4", ends here even when an address was
  // picked.
  return common::Fail(iface::ErrAddrNotFound);
}

common::Result<void> fallbackBindIfaceToDialer(const std::string& ifaceName, SocketDialer& d,
                                               const std::string& network, const common::IP& destination) {
  if (!GlobalUnicast(destination.Unmap())) return {};
  uint16_t port = d.local_addr ? d.local_addr->Port() : 0;
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, destination, port);
  if (!local) return common::Fail(local.error());
  d.local_addr = *local->ToAddrPort();
  return {};
}

common::Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, ListenConfig&,
                                                            const std::string& network,
                                                            const std::string& address,
                                                            const common::AddrPort&) {
  uint16_t port = *PortOf(address);
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, common::IP(), port);
  if (!local) return common::Fail(local.error());
  return local->String();
}

void printMarkWarn() {
  // One warning per process, however many sockets are refused the mark.
  static std::once_flag once;
  std::call_once(once,
                 [] { logging::Warnln("Routing mark on socket is not supported on current platform"); });
}

void bindMarkToDialer(int32_t mark, SocketDialer& d, const std::string&, const common::IP&) {
  addControlToDialer(
      d,
      [mark](const common::Context&, const std::string&, const std::string&, int fd) -> common::Result<void> {
        // Setting a mark needs CAP_NET_ADMIN; without it the dial goes on unmarked.
        if (!SetInt(fd, SOL_SOCKET, SO_MARK, mark)) printMarkWarn();
        return {};
      });
}

void socketHookToToDialer(const SocketHook& hook, SocketDialer& d) {
  addControlToDialer(d, [hook](const common::Context&, const std::string& network, const std::string& address,
                               int fd) { return hook(network, address, fd); });
}

void socketHookToListenConfig(const SocketHook& hook, ListenConfig& lc) {
  addControlToListenConfig(
      lc, [hook](const common::Context&, const std::string& network, const std::string& address, int fd) {
        return hook(network, address, fd);
      });
}

common::Result<void> RawConnReuseaddr(int fd) { return SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

common::Result<void> UDPReuseaddr(common::net::PacketConn& pc) {
  auto* udp = dynamic_cast<common::net::UDPConn*>(&pc);
  // A connection that is not itself a UDPConn, such as a wrapper around one, is left unchanged and
  // counts as success.
  if (!udp) return {};
  return udp->Control(RawConnReuseaddr);
}

void addrReuseToListenConfig(ListenConfig& lc) {
  addControlToListenConfig(lc, [](const common::Context&, const std::string&, const std::string&, int fd) {
    return RawConnReuseaddr(fd);
  });
}

ControlFunc ICMPControl(const common::IP& destination) {
  // The settings are read when the control runs, not when it is built, so a change made in between
  // takes effect.
  return [destination](const common::Context&, const std::string& network, const std::string& address,
                       int fd) -> common::Result<void> {
    // A socket hook replaces the interface binding and the mark; its result is final.
    if (auto hook = DefaultSocketHook.load(); hook && *hook) return (*hook)(network, address, fd);
    // This dialer never dials. It only collects the controls that the bind functions add, to be
    // run on fd below.
    SocketDialer d;
    std::string name = DefaultInterface.Load();
    if (name.empty()) {
      if (auto finder = DefaultInterfaceFinder.Load()) name = finder->FindInterfaceName(destination);
    }
    if (!name.empty()) {
      if (auto r = bindIfaceToDialer(name, d, network, destination); !r) return r;
    }
    if (int32_t mark = DefaultRoutingMark.load(); mark != 0) bindMarkToDialer(mark, d, network, destination);
    // With neither an interface nor a mark no control was added, and the descriptor stays as it
    // is.
    if (d.control) {
      auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
      auto r = d.control(ctx, network, address, fd);
      cancel();
      return r;
    }
    return {};
  };
}

}  // namespace component::dialer
