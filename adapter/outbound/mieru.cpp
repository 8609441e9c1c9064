/*
 * Connects the proxy settings to the mieru client library. NewMieru validates the options, turns
 * them into a client profile and stores it without starting anything. The first stream or packet
 * dial calls ensureClientIsRunning, which adds the dialers and the resolver to the stored
 * configuration and starts the client; later dials share it until Close stops it. Both kinds of
 * traffic go through the client's DialContext, and packet traffic is then wrapped to carry
 * datagrams over the returned connection. One mutex orders starting and stopping.
 */
#include "adapter/outbound/mieru.h"

#include <cctype>
#include <charconv>

#include "common/net/packet.h"
#include "common/quote.h"
#include "common/structure/decoder.h"
#include "component/resolver/resolver.h"
#include "transport/mieru/pattern.h"
#include "transport/mieru/udp_frame.h"

namespace adapter::outbound {

namespace net = common::net;
namespace mieru = transport::mieru;
using common::Fail;

namespace {

struct NamedLevel {
  std::string_view name;
  mieru::MultiplexingLevel level;
};
// Validation and profile building both search this table, so a name added here is accepted and
// applied at once. Names must match exactly, including case.
constexpr NamedLevel kLevels[] = {
    {"MULTIPLEXING_DEFAULT", mieru::MultiplexingLevel::Default},
    {"MULTIPLEXING_OFF", mieru::MultiplexingLevel::Off},
    {"MULTIPLEXING_LOW", mieru::MultiplexingLevel::Low},
    {"MULTIPLEXING_MIDDLE", mieru::MultiplexingLevel::Middle},
    {"MULTIPLEXING_HIGH", mieru::MultiplexingLevel::High},
};

struct NamedMode {
  std::string_view name;
  mieru::HandshakeMode mode;
};
constexpr NamedMode kModes[] = {
    {"HANDSHAKE_DEFAULT", mieru::HandshakeMode::Default},
    {"HANDSHAKE_STANDARD", mieru::HandshakeMode::Standard},
    {"HANDSHAKE_NO_WAIT", mieru::HandshakeMode::NoWait},
};

// An empty name gives no value, just like an unknown one, so validation tests for empty first.
std::optional<mieru::MultiplexingLevel> LevelOf(std::string_view name) {
  for (const auto& l : kLevels) {
    if (l.name == name) return l.level;
  }
  return std::nullopt;
}
std::optional<mieru::HandshakeMode> ModeOf(std::string_view name) {
  for (const auto& m : kModes) {
    if (m.name == name) return m.mode;
  }
  return std::nullopt;
}

// A decimal integer as a scanner reads one: spaces, an optional sign, digits.
std::optional<int> ScanInt(std::string_view& s) {
  // The view is advanced only on success, so a failed scan leaves s as it was.
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  // The sign is compared and stepped over in one expression; a plus sign leaves neg false.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const size_t start = i;
  int64_t v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    v = v * 10 + (s[i] - '0');
    // Testing after each digit stops long input well before the 64-bit value can overflow:
    // 2147483647 passes, 2147483648 does not.
    if (v > INT32_MAX) return std::nullopt;
    ++i;
  }
  // No digit was found, as with an empty string or a lone sign.
  if (i == start) return std::nullopt;
  s.remove_prefix(i);
  return static_cast<int>(neg ? -v : v);
}

// "can't resolve ip: <cause>" around one lookup of `host` for the outbound's IP version.
Task<Result<std::vector<common::IP>>> ResolveServer(Context ctx, std::string host, DNSPrefer prefer) {
  namespace resolver = component::resolver;
  // Loaded on each call, so a resolver that was replaced in the meantime is used for the next
  // lookup.
  auto r = resolver::ProxyServerHostResolver.load();
  Result<common::IP> ip;
  switch (prefer) {
    case DNSPrefer::IPv4Only:
      ip = co_await resolver::ResolveIPv4WithResolver(ctx, host, r);
      break;
    case DNSPrefer::IPv6Only:
      ip = co_await resolver::ResolveIPv6WithResolver(ctx, host, r);
      break;
    case DNSPrefer::IPv6Prefer:
      ip = co_await resolver::ResolveIPPrefer6WithResolver(ctx, host, r);
      break;
    // Every preference not named above uses the general lookup.
    default:
      ip = co_await resolver::ResolveIPWithResolver(ctx, host, r);
      break;
  }
  if (!ip) co_return Fail(common::Wrapf(ip.error(), "can't resolve ip: {}", ip.error()));
  // The client's resolver hook expects a list, so the single address is wrapped in one.
  co_return std::vector<common::IP>{*ip};
}

}  // namespace

void MieruOption::Describe(common::structure::Fields<MieruOption>& f) {
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &MieruOption::Name, R"(proxy:"name")")
      .Field("Server", &MieruOption::Server, R"(proxy:"server")")
      .Field("Port", &MieruOption::Port, R"(proxy:"port,omitempty")")
      .Field("PortRange", &MieruOption::PortRange, R"(proxy:"port-range,omitempty")")
      .Field("Transport", &MieruOption::Transport, R"(proxy:"transport")")
      .Field("UDP", &MieruOption::UDP, R"(proxy:"udp,omitempty")")
      .Field("UserName", &MieruOption::UserName, R"(proxy:"username")")
      .Field("Password", &MieruOption::Password, R"(proxy:"password")")
      .Field("Multiplexing", &MieruOption::Multiplexing, R"(proxy:"multiplexing,omitempty")")
      .Field("HandshakeMode", &MieruOption::HandshakeMode, R"(proxy:"handshake-mode,omitempty")")
      .Field("TrafficPattern", &MieruOption::TrafficPattern, R"(proxy:"traffic-pattern,omitempty")");
}

// For "2090-2099" the first scan stops at the dash, the dash is removed and the second scan reads
// 2099. Only the form is checked here: "1--5" gives 1 and -5, and validateMieruOption refuses the
// negative end.
Result<std::pair<int, int>> beginAndEndPortFromPortRange(std::string_view range) {
  std::string_view s = range;
  auto begin = ScanInt(s);
  if (!begin || s.empty() || s.front() != '-') return Fail("invalid port-range format");
  s.remove_prefix(1);
  auto end = ScanInt(s);
  if (!end) return Fail("invalid port-range format");
  return std::pair<int, int>{*begin, *end};
}

// Returns the first problem found. Exactly one of port and port-range must be set, while
// multiplexing, handshake mode and traffic pattern may stay empty.
Result<void> validateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Fail("name is empty");
  if (o.Server.empty()) return Fail("server is empty");
  if (o.Port == 0 && o.PortRange.empty()) return Fail("either port or port-range must be set");
  // Zero means not set. A negative port counts as set and fails the range check below.
  if (o.Port != 0) {
    if (!o.PortRange.empty()) return Fail("port and port-range cannot be set at the same time");
    if (o.Port < 1 || o.Port > 65535) return Fail("port must be between 1 and 65535");
  }
  if (!o.PortRange.empty()) {
    auto r = beginAndEndPortFromPortRange(o.PortRange);
    if (!r) return Fail(r.error());
    const auto [begin, end] = *r;
    if (begin < 1 || begin > 65535) return Fail("begin port must be between 1 and 65535");
    if (end < 1 || end > 65535) return Fail("end port must be between 1 and 65535");
    // Equal ends are allowed, so "2090-2090" is a range of one port.
    if (end < begin) return Fail("begin port must be less than or equal to end port");
  }
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail("transport must be TCP or UDP");
  if (o.UserName.empty()) return Fail("username is empty");
  if (o.Password.empty()) return Fail("password is empty");
  if (!o.Multiplexing.empty() && !LevelOf(o.Multiplexing)) {
    return Fail(common::Errorf("invalid multiplexing level: {}", o.Multiplexing));
  }
  if (!o.HandshakeMode.empty() && !ModeOf(o.HandshakeMode)) {
    return Fail(common::Errorf("invalid handshake mode: {}", o.HandshakeMode));
  }
  if (!o.TrafficPattern.empty()) {
    // The pattern is decoded here only to check it; buildMieruClientConfig decodes it again for
    // the profile.
    auto p = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) {
      return Fail(common::Wrapf(p.error(), "failed to decode traffic pattern {}: {}",
                                common::Quote(o.TrafficPattern), p.error()));
    }
    if (auto v = mieru::ValidateTrafficPattern(*p); !v) {
      return Fail(common::Wrapf(v.error(), "invalid traffic pattern {}: {}", common::Quote(o.TrafficPattern),
                                v.error()));
    }
  }
  return {};
}

// Validation comes first, and the steps below rely on it: the transport is TCP or UDP, one port
// form is set and non-empty names are known.
Result<mieru::ClientProfile> buildMieruClientConfig(const MieruOption& o) {
  if (auto v = validateMieruOption(o); !v) {
    return Fail(common::Wrapf(v.error(), "failed to validate mieru option: {}", v.error()));
  }
  mieru::ClientProfile p;
  p.profile_name = o.Name;
  p.user_name = o.UserName;
  p.password = o.Password;
  mieru::ServerEndpoint server;
  // The parse only decides which field receives the text; the server string itself is passed on
  // unchanged.
  if (common::IP::Parse(o.Server)) {
    server.ip_address = o.Server;
  } else {
    server.domain_name = o.Server;
  }
  mieru::PortBinding binding;
  if (!o.PortRange.empty()) {
    // The range is handed over as text, so the client receives all of its ports.
    binding.port_range = o.PortRange;
  } else {
    binding.port = o.Port;
  }
  binding.protocol = o.Transport == "UDP" ? mieru::TransportProtocol::UDP : mieru::TransportProtocol::TCP;
  server.bindings.push_back(std::move(binding));
  p.servers.push_back(std::move(server));
  // An empty setting finds no entry and leaves the profile's own default in place.
  if (auto l = LevelOf(o.Multiplexing)) p.multiplexing = *l;
  if (auto m = ModeOf(o.HandshakeMode)) p.handshake = *m;
  if (!o.TrafficPattern.empty()) {
    auto t = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (t) p.traffic_pattern = std::move(*t);
  }
  p.bypass_dialer_dns = true;
  return p;
}

// The host name wins when both name and address are known, so the far side receives the name. With
// neither, only the port and network are filled in.
mieru::NetAddrSpec metadataToMieruNetAddrSpec(const Metadata& m) {
  mieru::NetAddrSpec spec;
  if (!m.Host.empty()) {
    spec.fqdn = m.Host;
  } else if (m.DstIP.IsValid()) {
    const auto b = m.DstIP.Bytes();
    spec.ip.assign(b.begin(), b.end());
  }
  spec.port = m.DstPort;
  switch (m.NetWork) {
    case constant::NetWork::TCP:
      spec.net = "tcp";
      break;
    case constant::NetWork::UDP:
      spec.net = "udp";
      break;
    case constant::NetWork::ALLNet:
      spec.net = "all";
      break;
    default:
      spec.net = "invalid";
      break;
  }
  return spec;
}

Mieru::Mieru(BaseOption base, MieruOption option, std::shared_ptr<mieru::Client> client)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)) {
  // Uses the stored options, since the parameter has been moved from.
  dialer_ = option_.NewDialer(DialOptions());
}

constant::ProxyInfo Mieru::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.SMUX = false;
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// The lock makes the check and the start one step, so two first dials cannot both start the
// client. After Close the next dial goes through the same steps again.
Result<void> Mieru::ensureClientIsRunning() {
  std::lock_guard l(mu_);
  if (client_->IsRunning()) return {};
  // The stored configuration already holds the profile from NewMieru; only the hooks are added to
  // it.
  auto cfg = client_->Load();
  if (!cfg) return Fail(cfg.error());
  // The hooks capture this copy and not the outbound itself, so they do not depend on its
  // lifetime.
  auto dialer = dialer_;
  cfg->dialer = [dialer](Context ctx, std::string network, std::string address) {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  cfg->packet_dialer = [dialer](Context ctx, std::string network, std::string laddr,
                                std::string raddr) -> Task<Result<net::PacketConnPtr>> {
    // The packet dialer needs a parsed address and port, so an unparsable remote address fails
    // here before a socket is opened.
    auto remote = common::AddrPort::Parse(raddr);
    if (!remote)
      co_return Fail(common::Wrapf(remote.error(), "invalid address {}: {}", raddr, remote.error()));
    co_return co_await dialer->ListenPacket(std::move(ctx), std::move(network), std::move(laddr), *remote);
  };
  const DNSPrefer prefer = option_.IPVersion;
  cfg->resolver = [prefer](Context ctx, std::string host) {
    return ResolveServer(std::move(ctx), std::move(host), prefer);
  };
  // Stored before Start, so the client starts with the hooks already in its configuration.
  if (auto s = client_->Store(std::move(*cfg)); !s) return s;
  if (auto s = client_->Start(); !s)
    return Fail(common::Wrapf(s.error(), "failed to start mieru client: {}", s.error()));
  return {};
}

Task<Result<ConnPtr>> Mieru::DialContext(Context ctx, MetadataPtr metadata) {
  if (auto r = ensureClientIsRunning(); !r) co_return Fail(r.error());
  auto spec = metadataToMieruNetAddrSpec(*metadata);
  auto c = co_await client_->DialContext(ctx, std::move(spec));
  if (!c) {
    // The error names the destination by host if there is one, otherwise by address.
    const std::string dst =
        ServerAddr(metadata->Host.empty() ? metadata->DstIP.String() : metadata->Host, metadata->DstPort);
    co_return Fail(common::Wrapf(c.error(), "dial to {} failed: {}", dst, c.error()));
  }
  co_return NewConn(std::move(*c), *this);
}

Task<Result<PacketConnPtr>> Mieru::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // Resolved first because the request below carries an address and no name. A failed lookup
  // returns before the client is started.
  auto resolved = co_await Base::ResolveUDP(ctx, *metadata);
  if (!resolved) co_return Fail(resolved.error());
  if (auto r = ensureClientIsRunning(); !r) co_return Fail(r.error());
  const common::AddrPort udp_addr(metadata->DstIP, metadata->DstPort);
  // Filled by hand, because metadataToMieruNetAddrSpec would choose the host name over the address
  // just resolved.
  mieru::NetAddrSpec spec;
  const auto b = metadata->DstIP.Bytes();
  spec.ip.assign(b.begin(), b.end());
  spec.port = metadata->DstPort;
  spec.net = "udp";
  auto c = co_await client_->DialContext(ctx, std::move(spec));
  if (!c) co_return Fail(common::Wrapf(c.error(), "dial to {} failed: {}", udp_addr.String(), c.error()));
  // The inner wrapper turns the stream into a packet connection, and the outer one allows use from
  // several threads.
  auto pc = net::NewThreadSafePacketConn(mieru::NewAssociatePacketConn(std::move(*c)));
  co_return newPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<void> Mieru::Close() {
  // The same lock as in ensureClientIsRunning, so a stop cannot fall into the middle of a start.
  // Closing an outbound that was never dialed succeeds.
  std::lock_guard l(mu_);
  if (client_ && client_->IsRunning()) return client_->Stop();
  return {};
}

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option) {
  auto profile = buildMieruClientConfig(option);
  if (!profile) {
    return Fail(common::Wrapf(profile.error(), "failed to build mieru client config: {}", profile.error()));
  }
  auto client = std::make_shared<mieru::Client>();
  mieru::ClientConfig cfg;
  cfg.profile = std::move(*profile);
  // Storing also lets the client refuse a configuration now and not at the first dial.
  if (auto s = client->Store(std::move(cfg)); !s) {
    return Fail(common::Wrapf(s.error(), "failed to store mieru client config: {}", s.error()));
  }
  BaseOption b;
  b.Name = option.Name;
  int port = option.Port;
  // The range passed validation above, so the result can be used unchecked. For "2090-2099" the
  // outbound's address shows port 2090.
  if (port == 0) port = beginAndEndPortFromPortRange(option.PortRange)->first;
  b.Addr = ServerAddr(option.Server, port);
  b.Type = AdapterType::Mieru;
  b.ProviderName = option.ProviderName;
  b.UDP = option.UDP;
  b.XUDP = false;
  b.Interface = option.Interface;
  b.RoutingMark = option.RoutingMark;
  b.Prefer = option.IPVersion;
  // The constructor builds its dialer from these options, so both TCP features are switched off in
  // a copy and the caller's options stay unchanged.
  MieruOption o = option;
  o.TFO = false;
  o.MPTCP = false;
  return std::make_shared<Mieru>(std::move(b), std::move(o), std::move(client));
}

}  // namespace adapter::outbound
