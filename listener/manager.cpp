/*
 * Brings running listeners in line with wanted settings, one group at a time. A ReCreate call
 * takes its group's lock, works out the wanted address or record, returns early when the running
 * listener already matches, and otherwise closes the old one before it starts the new one. The
 * Patch calls do the same for whole tables, by key or by name. What runs is kept in Impl; ports
 * and configuration records are also published through atomics and short mutexes, so the plain
 * getters need not wait for a listener that is still starting.
 */
#include "listener/manager.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "common/sync/mutex.h"
#include "listener/auth/auth.h"
#include "listener/forward/forward.h"
#include "listener/http/server.h"
#include "listener/mixed/mixed.h"
#include "listener/redir/redir.h"
#include "listener/shadowsocks/classic.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tun/tun.h"
#include "listener/vmess/server.h"
#include "log/log.h"

namespace listener {

using common::net::Task;

namespace {

constexpr const char* kNotBuilt = "this inbound kind is not available in this build";

// A TCP server with its optional UDP companion, both on the configured address `addr`.
template <typename TCP, typename UDP>
struct Slot {
  // Not cleared by Close, so it says something about the present only while `tcp` is set. The
  // early returns in the ReCreate helpers therefore test both.
  std::string addr;
  std::unique_ptr<TCP> tcp;
  std::unique_ptr<UDP> udp;
  // Closes whichever halves exist and empties the pointers, so a second call does nothing. Close
  // results are dropped because the slot is given up either way.
  void Close() {
    if (tcp) (void)tcp->Close();
    if (udp) (void)udp->Close();
    tcp.reset();
    udp.reset();
  }
};

// Takes the digits after the last colon, which also works for "[::1]:7890". Without a colon, with
// an empty port, with a non-digit or with a value above 65535 the result is 0, the same value that
// reports a listener as off.
int PortOf(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  int port = 0;
  for (char c : address.substr(colon + 1)) {
    // The range test comes before the multiplication, so `port` never exceeds 65535 * 10 + 9 and
    // cannot overflow. "99999" passes the loop and is refused at the return; "999999" is refused
    // here at its sixth digit.
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

// Identity of a port forward: two entries that agree in these four fields are the same forward and
// share one listener. A change in one field makes another key, so the old forward is closed and a
// new one started.
struct ForwardKey {
  std::string network;  // "tcp" or "udp"
  std::string address;
  std::string target;
  std::string proxy;
  // Compares member by member in declaration order, which gives std::map and std::set their
  // ordering and equality.
  auto operator<=>(const ForwardKey&) const = default;
  // Leaves out the network, so the TCP and UDP forwards of one entry give the same text;
  // TunnelAddresses puts "tcp/" or "udp/" in front. An empty proxy leaves a trailing slash.
  std::string TableKey() const { return address + "/" + target + "/" + proxy; }
};

}  // namespace

// Two kinds of lock are used here. The common::sync::Mutex members serialise the operations of one
// group and stay held across co_await. The std::mutex members guard small values for the plain
// getters and must be released before a coroutine suspends.
struct Manager::Impl {
  std::atomic<bool> allow_lan{false};
  mutable std::mutex bind_mu;
  std::string bind_address = "*";

  // One lock per group, so a slow start in one group does not hold up the others.
  common::sync::Mutex http_mu, socks_mu, mixed_mu, redir_mu, tproxy_mu, ss_mu, vmess_mu, tun_mu;
  Slot<http::Listener, socks::UDPListener> http;  // udp unused
  Slot<socks::Listener, socks::UDPListener> socks;
  Slot<mixed::Listener, socks::UDPListener> mixed;
  Slot<redir::Listener, tproxy::UDPListener> redir;
  Slot<tproxy::Listener, tproxy::UDPListener> tproxy;
  // The running TCP listeners' ports, for the lock-free report.
  std::atomic<int> http_port{0}, socks_port{0}, mixed_port{0}, redir_port{0}, tproxy_port{0};

  // Guards the two records below. It is separate from `tun_mu` so that GetTunConf can answer while
  // the adapter is being started.
  mutable std::mutex tun_conf_mu;
  // The last applied request in sorted form, kept also while no adapter runs. ReCreateTun compares
  // the next request with it.
  config::Tun last_tun_conf;
  std::optional<config::Tun> running_tun_conf;  // the running TUN listener's effective settings
  std::unique_ptr<tun::Listener> tun;           // under tun_mu

  std::unique_ptr<constant::MultiAddrListener> ss;  // the default Shadowsocks listener (ss-config)
  std::unique_ptr<vmess::Listener> vmess;  // under vmess_mu
  mutable std::mutex vmess_conf_mu;
  std::string vmess_conf;  // the running VMess listener's record, for the report

  common::sync::Mutex tunnel_mu;
  // Holds only forwards that started; a failed one has no entry and is tried again by the next
  // PatchTunnel.
  std::map<ForwardKey, std::unique_ptr<forward::Listener>> tcp_forwards;
  std::map<ForwardKey, std::unique_ptr<forward::PacketConn>> udp_forwards;

  common::sync::Mutex inbound_mu;
  std::map<std::string, InboundListenerPtr> inbounds;

  // Copies the bind address out under its lock and formats afterwards. Settings are read at each
  // call, which is why a changed allow-LAN flag or bind address shows up as a changed address at
  // the next re-creation.
  std::string Addr(int port) const {
    std::string bind;
    {
      std::lock_guard l(bind_mu);
      bind = bind_address;
    }
    return GenAddr(bind, port, allow_lan.load());
  }
};

std::string GenAddr(const std::string& bind, int port, bool allow_lan) {
  // Tested first, so a configured bind address has no effect while allow-LAN is off.
  if (!allow_lan) return fmt::format("127.0.0.1:{}", port);
  if (bind == "*") return fmt::format(":{}", port);
  return fmt::format("{}:{}", bind, port);
}

// An address that cannot be split counts as zero too, so the callers treat it as switched off and
// do not try to listen on it.
bool PortIsZero(const std::string& addr) {
  auto split = common::SplitHostPort(addr);
  return !split || split->second.empty() || split->second == "0";
}

Manager::Manager() : impl_(std::make_unique<Impl>()) {}

// Takes none of the group locks, so no operation may still be running on this manager.
Manager::~Manager() {
  impl_->http.Close();
  impl_->socks.Close();
  impl_->mixed.Close();
  impl_->redir.Close();
  impl_->tproxy.Close();
  for (auto& [k, f] : impl_->tcp_forwards) (void)f->Close();
  for (auto& [k, f] : impl_->udp_forwards) (void)f->Close();
  for (auto& [n, l] : impl_->inbounds) (void)l->Close();
  if (impl_->vmess) (void)impl_->vmess->Close();
}

void Manager::SetAllowLan(bool allow) { impl_->allow_lan.store(allow); }

void Manager::SetBindAddress(std::string host) {
  std::lock_guard l(impl_->bind_mu);
  impl_->bind_address = std::move(host);
}

bool Manager::AllowLan() const { return impl_->allow_lan.load(); }

std::string Manager::BindAddress() const {
  std::lock_guard l(impl_->bind_mu);
  return impl_->bind_address;
}

Task<void> Manager::ReCreateHTTP(int port, constant::Tunnel& tunnel) {
  auto& im = *impl_;
  // Held until the coroutine ends, start included, so two applies cannot both find the slot empty
  // and open the same port.
  auto guard = co_await im.http_mu.ScopedLock();
  const std::string addr = im.Addr(port);
  // Keeping the listener here is what lets its connections survive an apply that changes nothing.
  if (im.http.tcp && im.http.addr == addr) co_return;
  im.http.Close();
  im.http_port.store(0);
  if (PortIsZero(addr)) co_return;
  config::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = addr;
  cfg.AuthStore = auth::DefaultAuthStore();
  auto l = co_await http::NewWithConfig(std::move(cfg), tunnel);
  if (!l) {
    logging::Errorln("Start HTTP server error: {}", l.error().Text());
    co_return;
  }
  im.http.addr = addr;
  im.http.tcp = std::move(*l);
  // Published only after the start succeeded, and taken from the listener's own address, not from
  // the requested one.
  im.http_port.store(PortOf(im.http.tcp->Address()));
  logging::Infoln("HTTP proxy listening at: {}", im.http.tcp->Address());
}

namespace {

// SOCKS and mixed: the TCP server and a SOCKS UDP relay sharing its client associations; the slot
// is filled only when both started.
template <typename TCP, typename NewTCP>
Task<void> ReCreateWithSocksUDP(Slot<TCP, socks::UDPListener>& slot, std::atomic<int>& port_out,
                                std::string addr, constant::Tunnel& tunnel, NewTCP new_tcp,
                                const char* ok_line, const char* err_line) {
  // Both halves are required here, as the UDP relay is part of the service.
  if (slot.tcp && slot.udp && slot.addr == addr) co_return;
  slot.Close();
  port_out.store(0);
  if (PortIsZero(addr)) co_return;
  config::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = addr;
  cfg.AuthStore = auth::DefaultAuthStore();
  auto l = co_await new_tcp(std::move(cfg), tunnel);
  if (!l) {
    // The line is a parameter, so fmt::runtime is needed in place of the compile-time format
    // check. Each line passed in takes exactly one argument.
    logging::Errorln(fmt::runtime(err_line), l.error().Text());
    co_return;
  }
  socks::UDPOptions uo;
  // Taken from the TCP listener, which is why TCP must start first: the relay needs the
  // associations that the TCP side hands out.
  uo.associations = (*l)->Assocs();
  listener::metadata::Additions no_additions;
  auto u = co_await socks::NewUDP(addr, tunnel, std::move(no_additions), std::move(uo));
  // The TCP half is already listening but not yet in the slot, so it has to be closed by hand. The
  // published port is still 0 from above.
  if (!u) {
    (void)(*l)->Close();
    logging::Errorln(fmt::runtime(err_line), u.error().Text());
    co_return;
  }
  slot.addr = addr;
  slot.tcp = std::move(*l);
  slot.udp = std::move(*u);
  port_out.store(PortOf(slot.tcp->Address()));
  logging::Infoln(fmt::runtime(ok_line), slot.tcp->Address());
}

// Redirect and transparent proxy: the TCP server decides; a UDP side that fails is only warned about.
template <typename TCP, typename NewTCP>
Task<void> ReCreateWithTProxyUDP(Slot<TCP, tproxy::UDPListener>& slot, std::atomic<int>& port_out,
                                 std::string addr, constant::Tunnel& tunnel, NewTCP new_tcp,
                                 const char* ok_line, const char* err_line, const char* udp_warn) {
  // Only the TCP half is compared, so a slot that runs without its UDP side is left as it is while
  // the address stays the same.
  if (slot.tcp && slot.addr == addr) co_return;
  slot.Close();
  port_out.store(0);
  if (PortIsZero(addr)) co_return;
  auto l = co_await new_tcp(addr, tunnel);
  if (!l) {
    logging::Errorln(fmt::runtime(err_line), l.error().Text());
    co_return;
  }
  // The slot is filled before the UDP start is awaited, so the TCP server stays in place whatever
  // the UDP result is.
  slot.addr = addr;
  slot.tcp = std::move(*l);
  auto u = co_await tproxy::NewUDP(addr, tunnel);
  if (u)
    slot.udp = std::move(*u);
  else
    logging::Warnln(fmt::runtime(udp_warn), u.error().Text());
  // Published after the UDP attempt, so a reported port means that both starts are over.
  port_out.store(PortOf(slot.tcp->Address()));
  logging::Infoln(fmt::runtime(ok_line), slot.tcp->Address());
}

}  // namespace

Task<void> Manager::ReCreateSocks(int port, constant::Tunnel& tunnel) {
  auto& im = *impl_;
  // The helper takes no lock itself; this guard lives in the caller's frame for as long as the
  // helper is awaited.
  auto guard = co_await im.socks_mu.ScopedLock();
  auto new_tcp = [](config::AuthServer cfg, constant::Tunnel& t) {
    return socks::NewWithConfig(std::move(cfg), t);
  };
  std::string addr = im.Addr(port);
  co_await ReCreateWithSocksUDP(im.socks, im.socks_port, std::move(addr), tunnel, new_tcp,
                                "SOCKS proxy listening at: {}", "Start SOCKS server error: {}");
}

Task<void> Manager::ReCreateMixed(int port, constant::Tunnel& tunnel) {
  auto& im = *impl_;
  auto guard = co_await im.mixed_mu.ScopedLock();
  auto new_tcp = [](config::AuthServer cfg, constant::Tunnel& t) {
    return mixed::NewWithConfig(std::move(cfg), t);
  };
  std::string addr = im.Addr(port);
  co_await ReCreateWithSocksUDP(im.mixed, im.mixed_port, std::move(addr), tunnel, new_tcp,
                                "Mixed(http+socks) proxy listening at: {}",
                                "Start Mixed(http+socks) server error: {}");
}

Task<void> Manager::ReCreateRedir(int port, constant::Tunnel& tunnel) {
  auto& im = *impl_;
  auto guard = co_await im.redir_mu.ScopedLock();
  // Gives the namespace's own New the shape the shared helper expects. Here it is a plain address,
  // where the SOCKS and mixed helper passes a whole AuthServer record.
  auto new_tcp = [](std::string addr, constant::Tunnel& t) { return redir::New(std::move(addr), t); };
  std::string addr = im.Addr(port);
  co_await ReCreateWithTProxyUDP(im.redir, im.redir_port, std::move(addr), tunnel, new_tcp,
                                 "Redirect proxy listening at: {}", "Start Redir server error: {}",
                                 "Failed to start Redir UDP Listener: {}");
}

Task<void> Manager::ReCreateTProxy(int port, constant::Tunnel& tunnel) {
  auto& im = *impl_;
  auto guard = co_await im.tproxy_mu.ScopedLock();
  auto new_tcp = [](std::string addr, constant::Tunnel& t) { return tproxy::New(std::move(addr), t); };
  std::string addr = im.Addr(port);
  co_await ReCreateWithTProxyUDP(im.tproxy, im.tproxy_port, std::move(addr), tunnel, new_tcp,
                                 "TProxy server listening at: {}", "Start TProxy server error: {}",
                                 "Failed to start TProxy UDP Listener: {}");
}

Task<void> Manager::ReCreateShadowSocks(std::string config, constant::Tunnel& tunnel) {
  auto& im = *impl_;
  auto guard = co_await im.ss_mu.ScopedLock();
  // With an empty `config` this record keeps its defaults and goes through the same comparison as
  // a parsed one.
  config::ShadowsocksServer ss;
  if (!config.empty()) {
    auto url = shadowsocks::ParseSSURL(config);
    // A text that does not parse returns before the running listener is touched, so the old one
    // keeps serving. ReCreateVmess differs: there such a text switches the listener off.
    if (!url) {
      logging::Errorln("Start ShadowSocks server error: {}", url.error().Text());
      co_return;
    }
    ss.Enable = true;
    ss.Listen = url->Listen;
    ss.Cipher = url->Cipher;
    ss.Password = url->Password;
    ss.Udp = true;
  }
  // Records are compared in their text form, so a URL written differently but giving the same
  // record keeps the listener.
  if (im.ss && im.ss->Config() == ss.String()) co_return;
  if (im.ss) {
    (void)im.ss->Close();
    im.ss.reset();
  }
  if (!ss.Enable) co_return;
  auto l = co_await shadowsocks::New(std::move(ss), tunnel);
  if (!l) {
    logging::Errorln("Start ShadowSocks server error: {}", l.error().Text());
    co_return;
  }
  for (const auto& addr : (*l)->AddrList()) logging::Infoln("ShadowSocks proxy listening at: {}", addr.String());
  im.ss = std::move(*l);
}

Task<void> Manager::ReCreateVmess(std::string config, constant::Tunnel& tunnel) {
  auto& im = *impl_;
  auto guard = co_await im.vmess_mu.ScopedLock();
  // A text that does not parse is the empty record, which is off.
  config::VmessServer record;
  if (auto url = vmess::ParseVmessURL(config); url && !config.empty()) {
    record.Enable = true;
    record.Listen = url->host;
    record.Users = {{url->user, url->password, 1}};
  }
  // Taken before `record` is moved into New, and used twice: to compare with the running listener
  // and as the published report.
  const std::string text = record.String();
  if (im.vmess) {
    if (im.vmess->Config() == text) co_return;
    (void)im.vmess->Close();
    im.vmess.reset();
    // The report is cleared together with the listener. If the new start fails it stays empty, so
    // it does not name a listener that is gone.
    std::lock_guard l(im.vmess_conf_mu);
    im.vmess_conf.clear();
  }
  if (!record.Enable) co_return;
  metadata::Additions none;  // the server's default name
  auto started = co_await vmess::New(std::move(record), tunnel, std::move(none));
  if (!started) {
    logging::Errorln("Start Vmess server error: {}", started.error().Text());
    co_return;
  }
  for (const auto& a : (*started)->AddrList()) logging::Infoln("Vmess proxy listening at: {}", a.String());
  im.vmess = std::move(*started);
  std::lock_guard l(im.vmess_conf_mu);
  im.vmess_conf = text;
}

Task<void> Manager::ReCreateTun(config::Tun tun, constant::Tunnel& tunnel) {
  // Sorted before the comparison, because the stored record was sorted as well.
  tun.Sort();
  auto& im = *impl_;
  auto guard = co_await im.tun_mu.ScopedLock();
  bool same;
  {
    std::lock_guard l(im.tun_conf_mu);
    // Only the result leaves the lock, since starting the adapter below suspends.
    same = tun.Equal(im.last_tun_conf);
  }
  // An equal request is not enough: after Cleanup or a failed start there is no adapter, and the
  // same settings must start one.
  if (im.tun && same) {
    im.tun->OnReload();
    co_return;
  }
  if (im.tun) {
    (void)im.tun->Close();
    im.tun.reset();
    std::lock_guard l(im.tun_conf_mu);
    im.running_tun_conf.reset();
  }
  if (tun.Enable) {
    // Passed without a move, because the record is stored below.
    auto l = co_await tun::New(tun, tunnel);
    if (l) {
      im.tun = std::move(*l);
      logging::Infoln("[TUN] Tun adapter listening at: {}", im.tun->Address());
      std::lock_guard g(im.tun_conf_mu);
      // Asked from the listener, since its effective settings can differ from the request.
      im.running_tun_conf = im.tun->Config();
    } else {
      logging::Errorln("Start TUN listening error: {}", l.error().Text());
      // Stored below as off, so GetTunConf does not report an adapter that failed to start.
      tun.Enable = false;
    }
  }
  std::lock_guard l(im.tun_conf_mu);
  im.last_tun_conf = std::move(tun);
}

Task<void> Manager::PatchTunnel(std::vector<config::Tunnel> tunnels, constant::Tunnel& tunnel) {
  auto& im = *impl_;
  auto guard = co_await im.tunnel_mu.ScopedLock();
  // The vector keeps the order of the list for the starts, while the set removes duplicates and
  // answers the lookups.
  std::vector<ForwardKey> wanted;
  std::set<ForwardKey> wanted_set;
  for (const auto& t : tunnels) {
    for (const auto& network : t.Network) {
      // Every network other than "tcp" is a UDP forward.
      ForwardKey key{network == "tcp" ? "tcp" : "udp", t.Address, t.Target, t.Proxy};
      // The set takes a copy, so `key` can still be moved into the vector. `second` is false for a
      // repeated key: networks tcp, udp, udp give two keys.
      if (wanted_set.insert(key).second) wanted.push_back(std::move(key));
    }
  }
  // Forwards no longer wanted are closed before new ones start, because an entry with a changed
  // target usually wants the same local address again.
  for (auto it = im.tcp_forwards.begin(); it != im.tcp_forwards.end();) {
    if (wanted_set.contains(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = im.tcp_forwards.erase(it);
  }
  for (auto it = im.udp_forwards.begin(); it != im.udp_forwards.end();) {
    if (wanted_set.contains(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = im.udp_forwards.erase(it);
  }
  for (const auto& key : wanted) {
    if (key.network == "tcp") {
      if (im.tcp_forwards.contains(key)) continue;
      auto l = co_await forward::New(key.address, key.target, key.proxy, tunnel);
      if (!l) {
        logging::Errorln("Start tunnel {} error: {}", key.target, l.error().Text());
        // One failed forward does not stop the rest of the list.
        continue;
      }
      logging::Infoln("Tunnel(tcp/{}) proxy {} listening at: {}", key.target, key.proxy, (*l)->Address());
      im.tcp_forwards.emplace(key, std::move(*l));
    } else {
      if (im.udp_forwards.contains(key)) continue;
      auto l = co_await forward::NewUDP(key.address, key.target, key.proxy, tunnel);
      if (!l) {
        logging::Errorln("Start tunnel {} error: {}", key.target, l.error().Text());
        continue;
      }
      logging::Infoln("Tunnel(udp/{}) proxy {} listening at: {}", key.target, key.proxy, (*l)->Address());
      im.udp_forwards.emplace(key, std::move(*l));
    }
  }
}

Task<void> Manager::PatchInboundListeners(std::map<std::string, InboundListenerPtr> listeners,
                                          constant::Tunnel& tunnel, bool drop_old) {
  auto& im = *impl_;
  auto guard = co_await im.inbound_mu.ScopedLock();
  for (auto& [name, fresh] : listeners) {
    // An empty entry starts nothing, but its name still counts as listed, so a running listener of
    // that name also survives `drop_old`.
    if (!fresh) continue;
    auto it = im.inbounds.find(name);
    if (it != im.inbounds.end()) {
      auto old_cfg = it->second->Config();
      auto new_cfg = fresh->Config();
      // The running object stays and `fresh` is dropped unused. If either side has no Config they
      // count as different.
      if (old_cfg && new_cfg && old_cfg->Equal(*new_cfg)) continue;
      (void)it->second->Close();
      // Erased before Listen, so a failed start leaves no entry under this name, and the next
      // patch tries again.
      im.inbounds.erase(it);
    }
    auto r = co_await fresh->Listen(tunnel);
    if (!r) {
      logging::Errorln("Listener {} listen err: {}", name, r.error().Text());
      continue;
    }
    im.inbounds[name] = fresh;
  }
  if (!drop_old) co_return;
  for (auto it = im.inbounds.begin(); it != im.inbounds.end();) {
    if (listeners.contains(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = im.inbounds.erase(it);
  }
}

namespace {

// Waits for the group's lock, so a re-creation under way finishes first and its listener is then
// closed here.
template <typename S>
Task<void> Stop(common::sync::Mutex& mu, S& slot, std::atomic<int>& port) {
  auto g = co_await mu.ScopedLock();
  slot.Close();
  port.store(0);
}

}  // namespace

// Handles the five port-based slots one after another, holding one lock at a time. The slots
// remember their addresses, but a later ReCreate still starts again because `tcp` is empty.
Task<void> Manager::StopListener() {
  auto& im = *impl_;
  co_await Stop(im.socks_mu, im.socks, im.socks_port);
  co_await Stop(im.http_mu, im.http, im.http_port);
  co_await Stop(im.redir_mu, im.redir, im.redir_port);
  co_await Stop(im.tproxy_mu, im.tproxy, im.tproxy_port);
  co_await Stop(im.mixed_mu, im.mixed, im.mixed_port);
}

// `last_tun_conf` is kept on purpose: GetRunningTunConf falls back to it, and an equal request
// later starts the adapter again.
Task<void> Manager::Cleanup() {
  auto g = co_await impl_->tun_mu.ScopedLock();
  if (impl_->tun) {
    (void)impl_->tun->Close();
    impl_->tun.reset();
    std::lock_guard l(impl_->tun_conf_mu);
    impl_->running_tun_conf.reset();
  }
}

Ports Manager::GetPorts() const {
  Ports p;
  // Each port is loaded on its own, so the result is not one snapshot over all kinds.
  p.Port = impl_->http_port.load();
  p.SocksPort = impl_->socks_port.load();
  p.RedirPort = impl_->redir_port.load();
  p.TProxyPort = impl_->tproxy_port.load();
  p.MixedPort = impl_->mixed_port.load();
  {
    std::lock_guard l(impl_->vmess_conf_mu);
    p.VmessConfig = impl_->vmess_conf;
  }
  return p;
}

config::Tun Manager::GetTunConf() const {
  std::lock_guard l(impl_->tun_conf_mu);
  return impl_->last_tun_conf;
}

config::Tun Manager::GetRunningTunConf() const {
  std::lock_guard l(impl_->tun_conf_mu);
  return impl_->running_tun_conf ? *impl_->running_tun_conf : impl_->last_tun_conf;
}

// Takes the group's lock, so it waits while a patch is starting listeners and then sees its
// finished table.
Task<std::map<std::string, std::string>> Manager::InboundAddresses() {
  auto g = co_await impl_->inbound_mu.ScopedLock();
  std::map<std::string, std::string> out;
  for (const auto& [name, l] : impl_->inbounds) out[name] = l->Address();
  co_return out;
}

Task<std::map<std::string, std::string>> Manager::TunnelAddresses() {
  auto g = co_await impl_->tunnel_mu.ScopedLock();
  std::map<std::string, std::string> out;
  // The prefix keeps the two tables apart, as TableKey is the same for both networks of one entry.
  for (const auto& [k, l] : impl_->tcp_forwards) out["tcp/" + k.TableKey()] = l->Address();
  for (const auto& [k, l] : impl_->udp_forwards) out["udp/" + k.TableKey()] = l->Address();
  co_return out;
}

Manager& DefaultManager() {
  // Allocated once and not deleted, so the destructor does not run during static destruction at
  // exit.
  static Manager* m = new Manager;
  return *m;
}

}  // namespace listener
