/*
 * Turns WireGuard options into an outbound whose TCP and UDP connections run through a tunnel kept
 * inside the process. The factory checks the options, converts the keys to hex and wires a bind, a
 * device and a userspace network stack together, while peer endpoints are resolved and sent to the
 * device when the first dial arrives. A dial then passes through init, which starts the tunnel
 * once and from time to time refreshes endpoint addresses, before it opens its connection in the
 * stack. Packets move between stack and device through a read/write pair, and the device reaches
 * its peers through the bind, which uses the outbound's own dialer. Closing shuts device and
 * stack, drops the own resolver and wipes key texts.
 */
#include "adapter/outbound/wireguard.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "adapter/outbound/name_server_hook.h"
#include "adapter/outbound/util.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/structure/decoder.h"
#include "common/sync/parker.h"
#include "component/dialer/dialer.h"
#include "component/slowdown/slowdown.h"
#include "component/tls/base64.h"
#include "dns/resolver.h"
#include "inner/proxydialer/proxydialer.h"
#include "lib/crypto/secret.h"
#include "lib/netstack/stack.h"
#include "log/log.h"
#include "transport/wireguard/amnezia.h"
#include "transport/wireguard/bind.h"
#include "transport/wireguard/device.h"

namespace adapter::outbound {

namespace wg = transport::wireguard;
namespace asio = boost::asio;

// This one table serves both forms of peer: the single peer embedded in the main options and the
// entries of the peers list. A field added here therefore becomes available in both places, but
// reaches the device only if genIpcConf or NewWireGuard also handles it.
void WireGuardPeerOption::Describe(common::structure::Fields<WireGuardPeerOption>& f) {
  f.Field("Server", &WireGuardPeerOption::Server, R"(proxy:"server")")
      .Field("Port", &WireGuardPeerOption::Port, R"(proxy:"port")")
      .Field("PublicKey", &WireGuardPeerOption::PublicKey, R"(proxy:"public-key,omitempty")")
      .Field("PreSharedKey", &WireGuardPeerOption::PreSharedKey, R"(proxy:"pre-shared-key,omitempty")")
      .Field("Reserved", &WireGuardPeerOption::Reserved, R"(proxy:"reserved,omitempty")")
      .Field("AllowedIPs", &WireGuardPeerOption::AllowedIPs, R"(proxy:"allowed-ips,omitempty")");
}

// Zero numbers and empty texts count as unset: genIpcConf writes no line for them, so the device
// gets only the values that were really given.
void AmneziaWGOption::Describe(common::structure::Fields<AmneziaWGOption>& f) {
  f.Field("JC", &AmneziaWGOption::JC, R"(proxy:"jc,omitempty")")
      .Field("JMin", &AmneziaWGOption::JMin, R"(proxy:"jmin,omitempty")")
      .Field("JMax", &AmneziaWGOption::JMax, R"(proxy:"jmax,omitempty")")
      .Field("S1", &AmneziaWGOption::S1, R"(proxy:"s1,omitempty")")
      .Field("S2", &AmneziaWGOption::S2, R"(proxy:"s2,omitempty")")
      .Field("S3", &AmneziaWGOption::S3, R"(proxy:"s3,omitempty")")
      .Field("S4", &AmneziaWGOption::S4, R"(proxy:"s4,omitempty")")
      .Field("H1", &AmneziaWGOption::H1, R"(proxy:"h1,omitempty")")
      .Field("H2", &AmneziaWGOption::H2, R"(proxy:"h2,omitempty")")
      .Field("H3", &AmneziaWGOption::H3, R"(proxy:"h3,omitempty")")
      .Field("H4", &AmneziaWGOption::H4, R"(proxy:"h4,omitempty")")
      .Field("I1", &AmneziaWGOption::I1, R"(proxy:"i1,omitempty")")
      .Field("I2", &AmneziaWGOption::I2, R"(proxy:"i2,omitempty")")
      .Field("I3", &AmneziaWGOption::I3, R"(proxy:"i3,omitempty")")
      .Field("I4", &AmneziaWGOption::I4, R"(proxy:"i4,omitempty")")
      .Field("I5", &AmneziaWGOption::I5, R"(proxy:"i5,omitempty")")
      .Field("J1", &AmneziaWGOption::J1, R"(proxy:"j1,omitempty")")
      .Field("J2", &AmneziaWGOption::J2, R"(proxy:"j2,omitempty")")
      .Field("J3", &AmneziaWGOption::J3, R"(proxy:"j3,omitempty")")
      .Field("ITime", &AmneziaWGOption::ITime, R"(proxy:"itime,omitempty")");
}

// The peer is embedded rather than given a key of its own, so its server, port and key fields sit
// beside the tunnel's fields. When the peers list is not empty, genIpcConf takes the endpoints
// from that list instead of the embedded peer.
void WireGuardOption::Describe(common::structure::Fields<WireGuardOption>& f) {
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &WireGuardOption::Name, R"(proxy:"name")")
      .Embed("WireGuardPeerOption", &WireGuardOption::Peer)
      .Field("Ip", &WireGuardOption::Ip, R"(proxy:"ip,omitempty")")
      .Field("Ipv6", &WireGuardOption::Ipv6, R"(proxy:"ipv6,omitempty")")
      .Field("PrivateKey", &WireGuardOption::PrivateKey, R"(proxy:"private-key")")
      .Field("Workers", &WireGuardOption::Workers, R"(proxy:"workers,omitempty")")
      .Field("MTU", &WireGuardOption::MTU, R"(proxy:"mtu,omitempty")")
      .Field("UDP", &WireGuardOption::UDP, R"(proxy:"udp,omitempty")")
      .Field("PersistentKeepalive", &WireGuardOption::PersistentKeepalive,
             R"(proxy:"persistent-keepalive,omitempty")")
      .Field("AmneziaWGOption", &WireGuardOption::AmneziaWG, R"(proxy:"amnezia-wg-option,omitempty")")
      .Field("Peers", &WireGuardOption::Peers, R"(proxy:"peers,omitempty")")
      .Field("RemoteDnsResolve", &WireGuardOption::RemoteDnsResolve,
             R"(proxy:"remote-dns-resolve,omitempty")")
      .Field("Dns", &WireGuardOption::Dns, R"(proxy:"dns,omitempty")")
      .Field("RefreshServerIPInterval", &WireGuardOption::RefreshServerIPInterval,
             R"(proxy:"refresh-server-ip-interval,omitempty")");
}

Result<std::vector<common::Prefix>> WireGuardOption::Prefixes() const {
  std::vector<common::Prefix> out;
  if (!Ip.empty()) {
    const std::string text = Ip.find('/') == std::string::npos ? Ip + "/32" : Ip;
    auto p = common::Prefix::Parse(text);
    if (!p) return common::Fail(common::Wrapf(p.error(), "ip address parse error: {}", p.error().Text()));
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    const std::string text = Ipv6.find('/') == std::string::npos ? Ipv6 + "/128" : Ipv6;
    auto p = common::Prefix::Parse(text);
    if (!p) return common::Fail(common::Wrapf(p.error(), "ipv6 address parse error: {}", p.error().Text()));
    out.push_back(*p);
  }
  if (out.empty()) return common::Fail(common::Error("missing local address"));
  return out;
}

namespace {

// Used when the configured MTU is zero or negative. NewWireGuard hands the same value to device
// and stack, so that both agree on the packet size.
constexpr size_t kDefaultMTU = 1408;

// Writes the high half of a byte first, so 0xAF becomes "af" and the text is twice as long as the
// input. The device's text configuration expects keys in this form.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Standard Base64 to lower-case hex; the decoded bytes are wiped.
Result<std::string> KeyToHex(const std::string& text) {
  auto raw = component::tls::DecodeBase64Std(text);
  if (!raw) return common::Fail(raw.error());
  std::string hex = Hex(*raw);
  lib::crypto::Wipe(raw->data(), raw->size());
  return hex;
}

// The bytes are overwritten before clear(), because clear() alone resets the length and can leave
// the old key text in the buffer.
void WipeString(std::string& s) {
  lib::crypto::Wipe(s.data(), s.size());
  s.clear();
}

// "[WG](name) connection closed: ..." at debug level for a closed or cancelled socket, else an error.
void wgLibraryErrorHandler(const std::string& name, const common::Error& err) {
  if (err.Is(common::errors::ErrClosed) || err.Is(common::errors::ErrCanceled)) {
    logging::Debugln("[WG]({}) connection closed: {}", name, err.Text());
  } else {
    logging::Errorln("[WG]({}) {}", name, err.Text());
  }
}

// The stack's dial bounded by `ctx`: an abandoned dial closes what it gets later.
Task<Result<common::net::ConnPtr>> DialInStack(Context ctx, std::shared_ptr<lib::netstack::Stack> stack,
                                               common::AddrPort destination) {
  if (auto e = ctx.Err()) co_return common::Fail(*e);
  // State shared by the waiting coroutine, the detached dial and the cancel callback, held by
  // shared_ptr because the dial may outlive the waiter. The fields have no lock, so the executor
  // must not run the two coroutines in parallel.
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : parker(ex) {}
    std::optional<Result<common::net::ConnPtr>> result;
    bool abandoned = false;
    common::sync::Parker parker;
  };
  auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(ex);
  // The lambda captures nothing and takes what it needs as parameters. These are copied into the
  // coroutine's frame, whereas captures would dangle once this function returns while the dial is
  // still running.
  auto dial = [](std::shared_ptr<Pending> p, std::shared_ptr<lib::netstack::Stack> s,
                 common::AddrPort d) -> Task<void> {
    auto r = co_await s->DialTCP(d);
    // Nobody is left to take the connection, so it is closed here instead of being stored.
    if (p->abandoned) {
      if (r && *r) (void)(*r)->Close();
      co_return;
    }
    p->result = std::move(r);
    p->parker.Notify();
  };
  asio::co_spawn(ex, dial(pending, std::move(stack), destination), asio::detached);
  // The callback only wakes the loop below; the loop itself reads the context's error and decides
  // what to return.
  auto registration = ctx.OnCancel([pending](const common::Error&) { pending->parker.Notify(); });
  // A wake-up carries no reason, so both conditions are checked again after it. The result comes
  // first: a connection that arrives together with a cancellation is handed to the caller rather
  // than left behind in the shared state.
  for (;;) {
    if (pending->result) co_return std::move(*pending->result);
    if (auto e = ctx.Err()) {
      // Set before returning, with no suspension in between, so a dial that finishes later sees
      // the flag and closes its connection.
      pending->abandoned = true;
      co_return common::Fail(*e);
    }
    const auto deadline = ctx.Deadline();
    const auto until = deadline ? *deadline : common::sync::Parker::Clock::time_point{};
    co_await pending->parker.Wait(until);
  }
}

// Dials inside the tunnel the addresses the socket dialer resolved.
class wgNetDialer final : public component::dialer::NetDialer {
 public:
  explicit wgNetDialer(std::shared_ptr<lib::netstack::Stack> stack) : stack_(std::move(stack)) {}
  Task<Result<common::net::ConnPtr>> DialContext(Context ctx, std::string, std::string address) override {
    auto ap = common::AddrPort::Parse(address);
    if (!ap) co_return common::Fail(ap.error());
    auto s = stack_;
    const common::AddrPort destination(ap->Addr().Unmap(), ap->Port());
    co_return co_await DialInStack(ctx, s, destination);
  }

 private:
  std::shared_ptr<lib::netstack::Stack> stack_;
};

// The tunnel's socket takes bursts of a whole congestion window while its loop may be busy elsewhere:
// buffers up to 7 MiB, as far as the system's limits allow.
void EnlargeBuffers(common::net::PacketConn& pc) {
  // The connection may be wrapped in several layers, so the chain is followed down to the real UDP
  // socket. If it ends without one, there is no descriptor to tune and the function does nothing.
  common::net::PacketConn* p = &pc;
  while (p && !dynamic_cast<common::net::UDPConn*>(p)) p = p->Upstream();
  auto* udp = dynamic_cast<common::net::UDPConn*>(p);
  if (!udp) return;
  (void)udp->Control([](int fd) -> Result<void> {
    // 7 << 20 is 7,340,032 bytes. Results of setsockopt are ignored because the tunnel also works
    // with smaller buffers, just with less room for bursts.
    constexpr int kSize = 7 << 20;
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) (void)::setsockopt(fd, SOL_SOCKET, opt, &kSize, sizeof kSize);
    return {};
  });
}

// The steady clock does not jump when the system time is changed, so the refresh interval stays
// correct. A plain integer is returned because the time is kept in an atomic.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Stores the options only. Dialer, bind, device and stack are filled in by NewWireGuard
// afterwards, which is why Close checks device and stack for null.
WireGuard::WireGuard(BaseOption base, WireGuardOption option, std::vector<common::Prefix> prefixes)
    : Base(std::move(base)), option_(std::move(option)), local_prefixes_(std::move(prefixes)) {}

WireGuard::~WireGuard() { (void)Close(); }

constant::ProxyInfo WireGuard::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.SMUX = false;
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> WireGuard::Close() {
  // The exchange lets the first call through and turns later ones into no-ops, so the destructor
  // may run after an explicit Close.
  if (closed_.exchange(true)) return {};
  if (device_) device_->Close();
  if (stack_) stack_->Close();
  // The own resolver's clients hold this outbound.
  resolver_.reset();
  // The keys' texts go with the tunnel, unless a start is reading them right now (the device wipes its
  // own copies); a dial that starts one later fails on the closed device.
  if (init_mutex_.TryLock()) {
    WipeString(option_.PrivateKey);
    WipeString(option_.Peer.PreSharedKey);
    for (auto& p : option_.Peers) WipeString(p.PreSharedKey);
    init_mutex_.Unlock();
  }
  return {};
}

// Turns a configured endpoint into an address, with no lookup when the server is already a literal
// IP. Both paths unmap the result, so the same IPv4 server compares equal in server_addr_map_
// whichever form the lookup returned.
Task<Result<common::AddrPort>> WireGuard::resolve(Context ctx, const std::string& server, int port) {
  if (auto ip = common::IP::Parse(server)) co_return common::AddrPort(ip->Unmap(), uint16_t(port));
  std::string address = ServerAddr(server, port);
  auto r = co_await resolveUDPAddr(ctx, "udp", std::move(address), option_.IPVersion);
  if (!r) co_return common::Fail(r.error());
  co_return common::AddrPort(r->Addr().Unmap(), r->Port());
}

// Builds the device's configuration as "key=value" lines. The full form carries keys, allowed
// ranges and keepalive; the update form names only peers whose address has changed and gives their
// new endpoint. Order matters: private_key and the Amnezia values belong to the device and come
// first, while public_key opens a peer's section and the lines after it apply to that peer.
// Besides returning text, it records addresses in server_addr_map_ and informs the bind, so init0
// clears both before a full build.
Task<Result<std::string>> WireGuard::genIpcConf(Context ctx, bool update_only) {
  std::string conf;
  auto line = [&conf](std::string_view k, std::string_view v) { conf += fmt::format("{}={}\n", k, v); };
  if (!update_only) {
    line("private_key", option_.PrivateKey);
    if (const auto& a = option_.AmneziaWG) {
      const std::pair<std::string_view, int> ints[] = {{"jc", a->JC}, {"jmin", a->JMin}, {"jmax", a->JMax},
                                                       {"s1", a->S1}, {"s2", a->S2},     {"s3", a->S3},
                                                       {"s4", a->S4}};
      for (const auto& [k, v] : ints) {
        if (v != 0) line(k, std::to_string(v));
      }
      const std::pair<std::string_view, const std::string*> texts[] = {
          {"h1", &a->H1}, {"h2", &a->H2}, {"h3", &a->H3}, {"h4", &a->H4}, {"i1", &a->I1}, {"i2", &a->I2},
          {"i3", &a->I3}, {"i4", &a->I4}, {"i5", &a->I5}, {"j1", &a->J1}, {"j2", &a->J2}, {"j3", &a->J3}};
      for (const auto& [k, v] : texts) {
        if (!v->empty()) line(k, *v);
      }
      if (a->ITime != 0) line("itime", std::to_string(a->ITime));
    }
  }
  if (!option_.Peers.empty()) {
    for (size_t i = 0; i < option_.Peers.size(); ++i) {
      const auto& peer = option_.Peers[i];
      const std::string configured = ServerAddr(peer.Server, peer.Port);
      auto addr = co_await resolve(ctx, peer.Server, peer.Port);
      if (!addr) {
        co_return common::Fail(
            common::Wrapf(addr.error(), "resolve endpoint domain for peer {}: {}", i, addr.error().Text()));
      }
      auto kept = server_addr_map_.find(configured);
      // An address equal to the recorded one needs no lines in an update. For example, if one of
      // two peers has moved, the text holds that peer alone. A full build still writes the peer,
      // whatever the map holds.
      if (kept != server_addr_map_.end() && kept->second == *addr) {
        if (update_only) continue;
      } else {
        server_addr_map_[configured] = *addr;
      }
      // With a single peer the bind works in connect mode, so it has to follow the endpoint to its
      // new address.
      if (option_.Peers.size() == 1) bind_->SetConnectAddr(*addr);
      line("public_key", peer.PublicKey);
      // Tells the device to change a peer it already knows and not to create one from this short
      // section.
      if (update_only) line("update_only", "true");
      line("endpoint", addr->String());
      // Reserved bytes are registered under the peer's address, so they must be set again whenever
      // that address changes. NewWireGuard has already ensured that the size is 0 or 3.
      if (peer.Reserved.size() == 3)
        bind_->SetReserved(*addr, {peer.Reserved[0], peer.Reserved[1], peer.Reserved[2]});
      if (!update_only) {
        if (!peer.PreSharedKey.empty()) line("preshared_key", peer.PreSharedKey);
        for (const auto& a : peer.AllowedIPs) line("allowed_ip", a);
        if (option_.PersistentKeepalive != 0)
          line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
      }
    }
    co_return conf;
  }
  const auto& peer = option_.Peer;
  const std::string configured = ServerAddr(peer.Server, peer.Port);
  auto addr = co_await resolve(ctx, peer.Server, peer.Port);
  if (!addr)
    co_return common::Fail(common::Wrapf(addr.error(), "resolve endpoint domain: {}", addr.error().Text()));
  auto kept = server_addr_map_.find(configured);
  if (kept != server_addr_map_.end() && kept->second == *addr) {
    if (update_only) co_return std::string();
  } else {
    server_addr_map_[configured] = *addr;
  }
  bind_->SetConnectAddr(*addr);
  line("public_key", peer.PublicKey);
  if (update_only) line("update_only", "true");
  line("endpoint", addr->String());
  // The remaining settings do not depend on the address, and the device keeps them from the full
  // configuration.
  if (update_only) co_return conf;
  if (!peer.PreSharedKey.empty()) line("preshared_key", peer.PreSharedKey);
  bool v4 = false, v6 = false;
  for (const auto& p : local_prefixes_) (p.Addr().Unmap().Is4() ? v4 : v6) = true;
  if (v4) line("allowed_ip", "0.0.0.0/0");
  if (v6) line("allowed_ip", "::/0");
  if (option_.PersistentKeepalive != 0)
    line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
  co_return conf;
}

// Starts the tunnel on first use. Concurrent first dials queue on the mutex, and those that waited
// find init_ok_ set and return at once. Later dials take the path without the lock.
Task<Result<void>> WireGuard::init0(Context ctx) {
  if (init_ok_.load()) co_return Result<void>{};
  auto locked = co_await init_mutex_.ScopedLock(ctx);
  if (!locked) co_return common::Fail(locked.error());
  if (init_ok_.load()) co_return Result<void>{};
  // A configuration the device has refused is remembered and returned to later dials without
  // another try. A failed name lookup is not stored, so the next dial starts over.
  if (init_err_) co_return common::Fail(*init_err_);
  // An earlier attempt may have resolved some peers before it failed. Its reserved bytes and
  // addresses are dropped so that this one begins from an empty state.
  bind_->ClearReserved();
  server_addr_map_.clear();
  auto conf = co_await genIpcConf(ctx, false);
  if (!conf) co_return common::Fail(conf.error());
  auto dev = device_;
  std::string text = std::move(*conf);
  auto applied = co_await dev->IpcSet(std::move(text));
  if (!applied) {
    init_err_ = common::Wrapf(applied.error(), "setup wireguard: {}", applied.error().Text());
    co_return common::Fail(*init_err_);
  }
  server_addr_time_.store(SteadyNanos());
  stack_->Start();
  // Set last, because a dial that reads true skips the mutex and uses the stack at once. The stack
  // must be running and the refresh time stored by then.
  init_ok_.store(true);
  co_return Result<void>{};
}

// Resolves the endpoints again once the interval has passed. It has no timer of its own: a dial
// triggers it and waits for it, so an idle tunnel is not refreshed. Failures are logged and not
// returned, and the dial goes on with the present configuration.
Task<void> WireGuard::updateServerAddr(Context ctx) {
  if (option_.RefreshServerIPInterval <= 0) co_return;
  // Seconds to nanoseconds: 60 becomes 60,000,000,000, which does not fit in 32 bits, hence the
  // cast before the multiplication.
  const int64_t interval = int64_t(option_.RefreshServerIPInterval) * 1'000'000'000;
  if (SteadyNanos() - server_addr_time_.load() <= interval) co_return;
  // One refresh runs at a time. Dials that find the flag set do not wait for it but carry on.
  if (server_addr_busy_.exchange(true)) co_return;
  // Clears the busy flag on every way out of the coroutine, the early returns included. A flag
  // left set would stop later refreshes for good.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{server_addr_busy_};
  auto conf = co_await genIpcConf(ctx, true);
  if (!conf) {
    logging::Warnln("[WG]({})UpdateServerAddr failed to generate wireguard ipc conf: {}", Name(),
                    conf.error().Text());
    co_return;
  }
  auto dev = device_;
  std::string text = std::move(*conf);
  auto applied = co_await dev->IpcSet(std::move(text));
  if (!applied) {
    logging::Warnln("[WG]({})UpdateServerAddr failed to update wireguard ipc conf: {}", Name(),
                    applied.error().Text());
    co_return;
  }
  // Stored after success only. After a failure the old time stays, so the next dial tries again
  // without waiting for another interval.
  server_addr_time_.store(SteadyNanos());
}

Task<Result<void>> WireGuard::init(Context ctx) {
  auto r = co_await init0(ctx);
  if (!r) co_return r;
  co_await updateServerAddr(ctx);
  co_return Result<void>{};
}

// Opens a TCP connection through the tunnel in one of two ways. Without a destination IP, or with
// an own resolver, the general dialer resolves the target and wgNetDialer carries its attempts
// into the stack. Otherwise the known IP is dialed directly. The own resolver takes precedence
// even when an IP is present.
Task<Result<ConnPtr>> WireGuard::DialContext(Context ctx, MetadataPtr metadata) {
  auto started = co_await init(ctx);
  if (!started) co_return common::Fail(started.error());
  // Result needs a starting value; both branches below replace it.
  Result<common::net::ConnPtr> conn = common::Fail(common::Error("conn is nil"));
  if (!metadata->DstIP.IsValid() || resolver_) {
    auto options = DialOptions();
    auto r = resolver_ ? resolver_ : component::resolver::DefaultResolver.load();
    options.push_back(component::dialer::WithResolver(r));
    options.push_back(component::dialer::WithNetDialer(std::make_shared<wgNetDialer>(stack_)));
    auto dialer = component::dialer::NewDialer(std::move(options));
    std::string remote = metadata->RemoteAddress();
    conn = co_await dialer->DialContext(ctx, "tcp", std::move(remote));
  } else {
    auto s = stack_;
    const common::AddrPort destination(metadata->DstIP.Unmap(), metadata->DstPort);
    conn = co_await DialInStack(ctx, s, destination);
  }
  if (!conn) co_return common::Fail(conn.error());
  if (!*conn) co_return common::Fail(common::Error("conn is nil"));
  co_return NewConn(std::move(*conn), *this);
}

// Writes the resolved IP into the caller's metadata, which ListenPacketContext then reads. With an
// own resolver, an IP that is already present is replaced by the tunnel's answer for the host.
// Without a host name the metadata stays as it is.
Task<Result<void>> WireGuard::ResolveUDP(Context ctx, Metadata& metadata) {
  if ((!metadata.DstIP.IsValid() || resolver_) && !metadata.Host.empty()) {
    auto r = resolver_ ? resolver_ : component::resolver::DefaultResolver.load();
    auto ip = co_await component::resolver::ResolveIPWithResolver(ctx, metadata.Host, r);
    if (!ip) co_return common::Fail(common::Wrapf(ip.error(), "can't resolve ip: {}", ip.error().Text()));
    metadata.DstIP = *ip;
  }
  co_return Result<void>{};
}

Task<Result<PacketConnPtr>> WireGuard::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto started = co_await init(ctx);
  if (!started) co_return common::Fail(started.error());
  auto resolved = co_await ResolveUDP(ctx, *metadata);
  if (!resolved) co_return common::Fail(resolved.error());
  const common::IP dst = metadata->DstIP.Unmap();
  // The local wildcard address must be of the destination's family, so the name has to be resolved
  // before the socket is opened.
  const common::IP any = dst.Is4() ? common::IP::V4(0, 0, 0, 0) : common::IP::V6({});
  auto s = stack_;
  auto pc = co_await s->ListenUDP(common::AddrPort(any, 0));
  if (!pc) co_return common::Fail(pc.error());
  if (!*pc) co_return common::Fail(common::Error("packetConn is nil"));
  // The packet connection receives a shared pointer to the outbound. This requires the outbound
  // itself to be owned by a shared_ptr, as NewWireGuard creates it.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(*pc), std::move(self));
}

// Checks and converts the options first, then builds the object and its tunnel parts. Endpoint
// names are not resolved here; that waits for the first dial. Since keys are already hex when the
// options move into the outbound, genIpcConf can write them out unchanged.
Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option) {
  BaseOption base;
  base.Name = option.Name;
  base.Addr = ServerAddr(option.Peer.Server, option.Peer.Port);
  base.Type = AdapterType::WireGuard;
  base.ProviderName = option.ProviderName;
  base.UDP = option.UDP;
  base.Interface = option.Interface;
  base.RoutingMark = option.RoutingMark;
  base.Prefer = option.IPVersion;

  // The reserved field is either absent or exactly three bytes; code further on relies on this and
  // tests for size 3 alone.
  if (option.Peer.Reserved.size() != 0 && option.Peer.Reserved.size() != 3) {
    return common::Fail(
        common::Errorf("invalid reserved value, required 3 bytes, got {}", option.Peer.Reserved.size()));
  }
  if (option.AmneziaWG) {
    const auto& a = *option.AmneziaWG;
    const std::pair<const char*, bool> unsupported[] = {
        {"j1", !a.J1.empty()}, {"j2", !a.J2.empty()}, {"j3", !a.J3.empty()}, {"itime", a.ITime != 0}};
    for (const auto& [k, set] : unsupported) {
      if (set) return common::Fail(wg::AmneziaUnsupported(k));
    }
  }
  auto prefixes = option.Prefixes();
  if (!prefixes) return common::Fail(prefixes.error());

  auto priv = KeyToHex(option.PrivateKey);
  if (!priv) return common::Fail(common::Wrapf(priv.error(), "decode private key: {}", priv.error().Text()));
  // The Base64 text is wiped before the hex text replaces it, since assignment alone could leave
  // the old key in released memory.
  WipeString(option.PrivateKey);
  option.PrivateKey = std::move(*priv);
  if (!option.Peers.empty()) {
    for (size_t i = 0; i < option.Peers.size(); ++i) {
      auto& peer = option.Peers[i];
      auto pub = KeyToHex(peer.PublicKey);
      if (!pub) {
        return common::Fail(
            common::Wrapf(pub.error(), "decode public key for peer {}: {}", i, pub.error().Text()));
      }
      peer.PublicKey = std::move(*pub);
      if (!peer.PreSharedKey.empty()) {
        auto psk = KeyToHex(peer.PreSharedKey);
        if (!psk) {
          return common::Fail(
              common::Wrapf(psk.error(), "decode pre shared key for peer {}: {}", i, psk.error().Text()));
        }
        WipeString(peer.PreSharedKey);
        peer.PreSharedKey = std::move(*psk);
      }
      // A listed peer must name its ranges, because with several peers the device chooses the
      // receiver of a packet by them. The single embedded peer needs none: genIpcConf derives them
      // from the local prefixes.
      if (peer.AllowedIPs.empty()) return common::Fail(common::Errorf("missing allowed_ips for peer {}", i));
      if (peer.Reserved.size() != 0 && peer.Reserved.size() != 3) {
        return common::Fail(common::Errorf("invalid reserved value for peer {}, required 3 bytes, got {}", i,
                                           peer.Reserved.size()));
      }
    }
  } else {
    auto pub = KeyToHex(option.Peer.PublicKey);
    if (!pub)
      return common::Fail(common::Wrapf(pub.error(), "decode peer public key: {}", pub.error().Text()));
    option.Peer.PublicKey = std::move(*pub);
    if (!option.Peer.PreSharedKey.empty()) {
      auto psk = KeyToHex(option.Peer.PreSharedKey);
      if (!psk)
        return common::Fail(common::Wrapf(psk.error(), "decode pre shared key: {}", psk.error().Text()));
      WipeString(option.Peer.PreSharedKey);
      option.Peer.PreSharedKey = std::move(*psk);
    }
  }

  // Filled only when there is exactly one endpoint, from a one-entry list or the embedded peer.
  // With two or more peers it stays empty, as no single remote address would fit.
  std::optional<common::net::Socksaddr> connect_addr;
  if (option.Peers.size() == 1) {
    connect_addr = common::net::Socksaddr::Parse(option.Peers[0].Server, uint16_t(option.Peers[0].Port));
  } else if (option.Peers.empty()) {
    connect_addr = common::net::Socksaddr::Parse(option.Peer.Server, uint16_t(option.Peer.Port));
  }

  // Name, Amnezia flag, MTU and prefixes are read out here because option and prefixes are moved
  // into the outbound just below.
  const std::string name = option.Name;
  const bool amnezia = option.AmneziaWG.has_value();
  const size_t mtu = option.MTU > 0 ? size_t(option.MTU) : kDefaultMTU;
  const auto prefix_list = *prefixes;
  auto outbound = std::make_shared<WireGuard>(std::move(base), std::move(option), std::move(*prefixes));
  WireGuard& w = *outbound;
  w.dialer_ = w.option_.NewDialer(w.DialOptions());
  w.connect_addr_ = connect_addr;

  // The bind: the outbound's dialer, slowed down after a run of failures.
  auto slow =
      std::make_shared<inner::proxydialer::SlowDownDialer>(w.dialer_, component::slowdown::NewSlowDown());
  auto library = inner::proxydialer::NewLibraryDialer(slow);
  wg::DialerBindOptions bo;
  // The socket belongs to the tunnel and not to one dial, hence the background context: cancelling
  // a dial must not end it. The library dialer is copied into the coroutine's frame so that it
  // lives across the suspension.
  bo.listen = [library](common::AddrPort remote) -> Task<Result<common::net::PacketConnPtr>> {
    auto lib = library;
    auto ctx = common::Context::Background();
    auto destination = common::net::Socksaddr::From(remote);
    auto pc = co_await lib->ListenPacket(std::move(ctx), std::move(destination));
    if (pc && *pc) EnlargeBuffers(**pc);
    co_return pc;
  };
  // True for an empty list as well, since the embedded peer is then the only one.
  bo.connect_mode = w.option_.Peers.size() <= 1;
  // The embedded peer's bytes become the bind's default, because genIpcConf registers reserved
  // bytes per address only for peers from the list.
  if (w.option_.Peer.Reserved.size() == 3) {
    bo.default_reserved =
        wg::Reserved{w.option_.Peer.Reserved[0], w.option_.Peer.Reserved[1], w.option_.Peer.Reserved[2]};
  }
  bo.rewrite_reserved = !amnezia;
  w.bind_ = std::make_shared<wg::DialerBind>(std::move(bo));
  // A literal IP can be given to the bind at once. A domain name has to wait until genIpcConf has
  // resolved it.
  if (connect_addr && connect_addr->IsIP()) w.bind_->SetConnectAddr(connect_addr->ToAddrPort());

  // The tunnel: device and stack on one loop.
  auto ex = common::CurrentLoop().get_executor();
  wg::DeviceOptions dopt;
  dopt.executor = ex;
  dopt.bind = w.bind_;
  dopt.mtu = mtu;
  dopt.amnezia = amnezia;
  // The log callbacks hold their own copy of the name and not a reference to the outbound, so they
  // neither extend its life nor depend on it.
  dopt.log_verbose = [name](std::string_view s) { logging::Debugln("[WG]({}) {}", name, s); };
  dopt.log_error = [name](std::string_view s) { logging::Errorln("[WG]({}) {}", name, s); };
  dopt.bind_error = [name](const common::Error& e) { wgLibraryErrorHandler(name, e); };
  w.device_ = std::make_shared<wg::Device>(std::move(dopt));

  lib::netstack::Options so;
  so.local_prefixes = prefix_list;
  so.mtu = mtu;
  auto dev = w.device_;
  // The stack's callbacks do not keep the device alive. Once it is gone, reads report ErrClosed
  // and written packets are dropped.
  std::weak_ptr<wg::Device> weak = dev;
  lib::netstack::PacketSource source;
  source.read = [weak](std::span<uint8_t> buf) -> Task<Result<size_t>> {
    auto d = weak.lock();
    if (!d) co_return common::Fail(common::errors::ErrClosed);
    co_return co_await d->TunRead(buf);
  };
  source.write = [weak](std::span<const uint8_t> p) {
    if (auto d = weak.lock()) d->TunWrite(p);
  };
  w.stack_ = std::make_shared<lib::netstack::Stack>(ex, std::move(source), std::move(so));

  // Both the switch and a server list are needed. Otherwise resolver_ stays null, and dials
  // without an IP use the default resolver.
  if (w.option_.RemoteDnsResolve && !w.option_.Dns.empty()) {
    auto hook = GetNameServerListHook();
    if (!hook) return common::Fail(common::Error("name server parser not installed"));
    auto servers = hook(w.option_.Dns);
    if (!servers) return common::Fail(servers.error());
    // DNS queries thus travel through this tunnel. The resolver then refers back to the outbound
    // that owns it, a cycle that Close breaks by resetting resolver_.
    for (auto& s : *servers) s.ProxyAdapter = outbound;
    dns::Config cfg;
    cfg.Main = std::move(*servers);
    for (const auto& p : prefix_list) {
      if (!p.Addr().Unmap().Is4()) cfg.IPv6 = true;
    }
    w.resolver_ = dns::NewResolver(std::move(cfg));
  }
  return outbound;
}

}  // namespace adapter::outbound
