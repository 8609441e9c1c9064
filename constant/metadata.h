// The record of one TCP connection or UDP flow: where it came from, where it goes, through which
// listener and as which user, what DNS and the sniffers learnt, and which process opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/netip.h"
#include "constant/dns.h"
#include "constant/text_enum.h"

namespace constant {

// The transport. A record holds only TCP or UDP; ALLNet is for rules that accept either.
enum class NetWork : int { TCP = 0, UDP = 1, ALLNet = 2 };

// The kind of inbound that accepted the traffic. Inner marks the engine's own connections.
enum class Type : int {
  HTTP,
  HTTPS,
  Socks4,
  Socks5,
  ShadowSocks,
  Vmess,
  Vless,
  Redir,
  TProxy,
  Trojan,
  Tunnel,
  Tun,
  Tuic,
  Hysteria2,
  AnyTLS,
  Mieru,
  Sudoku,
  TrustTunnel,
  Inner,
};

// "tcp", "udp", "all"; "invalid" for other values.
std::string_view String(NetWork v);
// "HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", ... "Inner"; "Unknown" for other values.
std::string_view String(Type v);

// Case-sensitive against the upper-case names ("SOCKS5" gives Socks5); anything else fails with
// "unknown type: <text>".
common::Result<Type> ParseType(std::string_view text);

KORVEX_ENUM_JSON_WRITER(NetWork)
KORVEX_ENUM_JSON_WRITER(Type)

// SOCKS address types of a destination.
inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;

// The engine's name, shown as the source of its own connections.
inline constexpr std::string_view kEngineName = "korvex";

// Records are shared by reference (MetadataPtr); the zero record is the starting state. Copies are made
// only with Clone and Pure.
struct Metadata : std::enable_shared_from_this<Metadata> {
  Metadata() = default;

  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  common::IP SrcIP;
  common::IP DstIP;
  std::optional<std::vector<std::string>> SrcGeoIP;  // nullopt: never looked up
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  common::IP InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;
  constant::DNSMode DNSMode = constant::DNSMode::Normal;
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  uint8_t DSCP = 0;
  common::net::Addr RawSrcAddr;  // not written to JSON
  common::net::Addr RawDstAddr;  // not written to JSON
  std::string SniffHost;

  // host:port of the destination: Host, else the DstIP text, else "<nil>"; IPv6 bracketed.
  std::string RemoteAddress() const;
  // SrcIP text ("invalid IP" when absent) and SrcPort; IPv6 bracketed.
  std::string SourceAddress() const;
  // The source as log lines show it: "korvex" for Inner, else SourceAddress with the process name and
  // uid in parentheses when known ("10.0.0.2:51000(browser.exe, uid=1000)").
  std::string SourceDetail() const;
  // Host, else "<nil>" without DstIP, else the DstIP text.
  std::string String() const;
  // (DstIP unmapped, DstPort).
  common::AddrPort AddrPort() const;
  // (SrcIP unmapped, SrcPort).
  common::AddrPort SourceAddrPort() const;
  // The datagram destination (DstIP unmapped, DstPort) of a UDP record with a DstIP; else nothing.
  std::optional<common::AddrPort> UDPAddr() const;
  // SniffHost when set, else Host: the name every domain rule matches.
  const std::string& RuleHost() const;

  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  bool Resolved() const { return DstIP.IsValid(); }
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
  // AtypDomainName when Host is set or DstIP absent, AtypIPv4 for a 4-byte DstIP, else AtypIPv6
  // (IPv4-mapped addresses included).
  uint8_t AddrType() const;

  std::shared_ptr<Metadata> Clone() const;
  // For redir-host and hosts records with a DstIP, a clone without Host, so that the outbound dials
  // the address already chosen; otherwise this record itself. A record not owned by a shared_ptr
  // is returned as a copy.
  std::shared_ptr<Metadata> Pure();

  // Sets the destination from a socket address: its raw inner address first, then its address-port
  // pair (a domain endpoint sets Host), else its text form through SetRemoteAddress.
  common::Result<void> SetRemoteAddr(const common::net::Addr& addr);
  // Sets the destination from "host:port". Fails, changing nothing, only when the text does not split;
  // a bad port becomes 0. An address host clears Host, a name host clears DstIP.
  common::Result<void> SetRemoteAddress(std::string_view hostport);
  // Sets the destination from a parsed address: an IP (unmapped) clears Host, else the name becomes
  // Host and DstIP is cleared. The name is taken as it stands, even when it reads as an address.
  void SetRemoteAddress(const common::net::Socksaddr& dst);
  // Exchanges the source and destination addresses, ports, ASN and geo codes.
  void SwapSrcDst();

  // The record in Go-syntax form for diagnostics (%#v).
  std::string GoString() const;
  // The JSON object with every key, in field order; the raw addresses are left out.
  nlohmann::ordered_json ToJSON() const;
};

using MetadataPtr = std::shared_ptr<Metadata>;

inline void to_json(nlohmann::ordered_json& j, const Metadata& m) { j = m.ToJSON(); }

}  // namespace constant
