/*
 * Implements the connection record: its text forms, its destination setters and its two dumps, for
 * JSON and for diagnostics. The setters funnel into one another: a socket address is tried as its
 * inner address, then as an address and port, then as text, and text is parsed into the value that
 * the last overload stores. That overload keeps Host and DstIP exclusive, while the direct path of
 * SetRemoteAddr writes just one and leaves the other. Readers therefore prefer Host when both are
 * set. Nothing here locks, so callers must not change a shared record while others read it.
 */
#include "constant/metadata.h"

#include <array>

#include "common/quote.h"

namespace constant {
namespace {

// Indexed by the numeric value of Type, so the order must follow the enumeration. A new Type needs
// an entry at the same position here and in the parse table; an initializer that is too short
// compiles and leaves empty names.
constexpr std::array<std::string_view, 19> kTypeNames = {
    "HTTP",   "HTTPS",  "Socks4", "Socks5",      "ShadowSocks", "Vmess", "Vless",
    "Redir",  "TProxy", "Trojan", "Tunnel",      "Tun",         "Tuic",  "Hysteria2",
    "AnyTLS", "Mieru",  "Sudoku", "TrustTunnel", "Inner"};

// The position found here is cast straight back to Type: "SOCKS5" sits at index 3, which is
// Type::Socks5.
constexpr std::array<std::string_view, 19> kTypeParseNames = {
    "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5",      "SHADOWSOCKS", "VMESS", "VLESS",
    "REDIR",  "TPROXY", "TROJAN", "TUNNEL",      "TUN",         "TUIC",  "HYSTERIA2",
    "ANYTLS", "MIERU",  "SUDOKU", "TRUSTTUNNEL", "INNER"};

// Gives empty text for an absent address, where String() would give "invalid IP".
std::string IPText(const common::IP& ip) { return ip.IsValid() ? ip.String() : std::string(); }

std::string GoIP(const common::IP& ip) {
  return ip.IsValid() ? fmt::format("netip.MustParseAddr({})", common::Quote(ip.String())) : "netip.Addr{}";
}

std::string GoAddr(const common::net::Addr& a) {
  if (a.IsEmpty()) return "net.Addr(nil)";
  return fmt::format("net.Addr{{Network:{}, String:{}}}", common::Quote(a.Network()),
                     common::Quote(a.String()));
}

}  // namespace

std::string_view String(NetWork v) {
  switch (v) {
    case NetWork::TCP:
      return "tcp";
    case NetWork::UDP:
      return "udp";
    case NetWork::ALLNet:
      return "all";
  }
  return "invalid";
}

std::string_view String(Type v) {
  int i = static_cast<int>(v);
  // The range check covers values cast from outside the enumeration: 18 gives "Inner", 19 and -1
  // give "Unknown".
  return i >= 0 && static_cast<size_t>(i) < kTypeNames.size() ? kTypeNames[i] : "Unknown";
}

common::Result<Type> ParseType(std::string_view text) {
  for (size_t i = 0; i < kTypeParseNames.size(); ++i) {
    if (kTypeParseNames[i] == text) return static_cast<Type>(i);
  }
  return common::Fail(common::Errorf("unknown type: {}", text));
}

std::string Metadata::RemoteAddress() const {
  std::string host = !Host.empty() ? Host : DstIP.IsValid() ? DstIP.String() : "<nil>";
  return common::JoinHostPort(host, std::to_string(DstPort));
}

std::string Metadata::SourceAddress() const {
  return common::JoinHostPort(SrcIP.String(), std::to_string(SrcPort));
}

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::Inner) return std::string(kEngineName);
  // The case with both parts comes first, since either single test would also match it and drop
  // the other part. Uid 0 counts as unknown.
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", SourceAddress(), Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", SourceAddress(), Uid);
  if (!Process.empty()) return fmt::format("{}({})", SourceAddress(), Process);
  return SourceAddress();
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  return DstIP.IsValid() ? DstIP.String() : "<nil>";
}

common::AddrPort Metadata::AddrPort() const { return {DstIP.Unmap(), DstPort}; }

common::AddrPort Metadata::SourceAddrPort() const { return {SrcIP.Unmap(), SrcPort}; }

std::optional<common::AddrPort> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return std::nullopt;
  return AddrPort();
}

// Returns a reference into the record, so it must not outlive the record, and it shows later
// changes to that field.
const std::string& Metadata::RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }

uint8_t Metadata::AddrType() const {
  if (!Host.empty() || !DstIP.IsValid()) return AtypDomainName;
  return DstIP.Is4() ? AtypIPv4 : AtypIPv6;
}

std::shared_ptr<Metadata> Metadata::Clone() const { return std::make_shared<Metadata>(*this); }

std::shared_ptr<Metadata> Metadata::Pure() {
  // Without a DstIP the Host is the only destination left, so it must not be cleared.
  if ((DNSMode == constant::DNSMode::RedirHost || DNSMode == constant::DNSMode::Hosts) && DstIP.IsValid()) {
    auto copy = Clone();
    copy->Host.clear();
    return copy;
  }
  // lock() yields null when no shared_ptr owns the record, for example one on the stack; a copy is
  // then the only thing that can be handed out with ownership.
  if (auto self = weak_from_this().lock()) return self;
  return Clone();
}

common::Result<void> Metadata::SetRemoteAddr(const common::net::Addr& addr) {
  if (addr.IsEmpty()) return {};
  if (const auto& raw = addr.Raw()) {
    // A failure of the inner address is dropped and the outer one is tried. A failed attempt has
    // changed nothing, so the fallback starts from the same record.
    if (SetRemoteAddr(*raw)) return {};
  }
  // Custom addresses have no address-port face; only their text is known.
  if (addr.ToAddrPort() || addr.Endpoint().IsFqdn()) {
    const common::net::Socksaddr& ep = addr.Endpoint();
    // Port 0 skips the direct path and goes through the text form, which also clears the field not
    // being set.
    if (ep.port != 0) {
      if (ep.IsIP()) {
        DstPort = ep.port;
        DstIP = ep.addr.Unmap();
        return {};
      }
      DstPort = ep.port;
      Host = ep.fqdn;
      return {};
    }
  }
  return SetRemoteAddress(addr.String());
}

common::Result<void> Metadata::SetRemoteAddress(std::string_view hostport) {
  auto split = common::SplitHostPort(hostport);
  if (!split) return common::Fail(split.error());
  auto port = common::ParseUint(split->second, 16);
  // A port that is not a 16-bit number becomes 0 while the host is still taken:
  // "example.org:99999" gives Host example.org and DstPort 0.
  SetRemoteAddress(common::net::Socksaddr::Parse(split->first, port ? static_cast<uint16_t>(*port) : 0));
  return {};
}

void Metadata::SetRemoteAddress(const common::net::Socksaddr& dst) {
  if (dst.IsIP()) {
    Host.clear();
    DstIP = dst.addr.Unmap();
  } else {
    Host = dst.fqdn;
    DstIP = common::IP();
  }
  DstPort = dst.port;
}

// Host, the inbound fields and the raw addresses stay as they are, so a set Host still takes
// precedence in RemoteAddress after the swap.
void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

// The arguments are matched to the placeholders by position, so a new field must be added at the
// same place in both. Ports, Uid and DSCP print in hex: 443 becomes 0x1bb.
std::string Metadata::GoString() const {
  using common::Quote;
  return fmt::format(
      "&constant.Metadata{{NetWork:{}, Type:{}, SrcIP:{}, DstIP:{}, SrcGeoIP:{}, DstGeoIP:{}, SrcIPASN:{}, "
      "DstIPASN:{}, SrcPort:{:#x}, DstPort:{:#x}, InIP:{}, InPort:{:#x}, InName:{}, InUser:{}, Host:{}, "
      "DNSMode:{}, Uid:{:#x}, Process:{}, ProcessPath:{}, SpecialProxy:{}, SpecialRules:{}, RemoteDst:{}, "
      "DSCP:{:#x}, RawSrcAddr:{}, RawDstAddr:{}, SniffHost:{}}}",
      static_cast<int>(NetWork), static_cast<int>(Type), GoIP(SrcIP), GoIP(DstIP),
      common::GoStringList(SrcGeoIP), common::GoStringList(DstGeoIP), Quote(SrcIPASN), Quote(DstIPASN),
      SrcPort, DstPort, GoIP(InIP), InPort, Quote(InName), Quote(InUser), Quote(Host),
      static_cast<int>(DNSMode), Uid, Quote(Process), Quote(ProcessPath), Quote(SpecialProxy),
      Quote(SpecialRules), Quote(RemoteDst), DSCP, GoAddr(RawSrcAddr), GoAddr(RawDstAddr), Quote(SniffHost));
}

nlohmann::ordered_json Metadata::ToJSON() const {
  // Keeps "never looked up" apart from "nothing found": nullopt becomes null, an empty vector
  // becomes [].
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    return l ? nlohmann::ordered_json(*l) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output keys. Ports are written as strings, uid and dscp as numbers.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["network"] = NetWork;
  j["type"] = Type;
  j["sourceIP"] = IPText(SrcIP);
  j["destinationIP"] = IPText(DstIP);
  j["sourceGeoIP"] = list(SrcGeoIP);
  j["destinationGeoIP"] = list(DstGeoIP);
  j["sourceIPASN"] = SrcIPASN;
  j["destinationIPASN"] = DstIPASN;
  j["sourcePort"] = std::to_string(SrcPort);
  j["destinationPort"] = std::to_string(DstPort);
  j["inboundIP"] = IPText(InIP);
  j["inboundPort"] = std::to_string(InPort);
  j["inboundName"] = InName;
  j["inboundUser"] = InUser;
  j["host"] = Host;
  j["dnsMode"] = DNSMode;
  j["uid"] = Uid;
  j["process"] = Process;
  j["processPath"] = ProcessPath;
  j["specialProxy"] = SpecialProxy;
  j["specialRules"] = SpecialRules;
  j["remoteDestination"] = RemoteDst;
  j["dscp"] = DSCP;
  j["sniffHost"] = SniffHost;
  return j;
}

}  // namespace constant
