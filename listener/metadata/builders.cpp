#include "listener/metadata/builders.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "component/http/message.h"

namespace listener::metadata {

namespace {

namespace socks5 = transport::socks5;

uint16_t ReadPort(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::string_view TrimTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The authority of a request URL: after "scheme://" up to the path, without user information; an
// origin-form target ("/path") has none, so the Host header stands in.
std::string_view UrlHost(const component::http::Request& request) {
  std::string_view url = request.url;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  } else if (url.starts_with('/')) {
    url = request.host;
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return url;
}

void FromConn(constant::Metadata& m, const common::net::Conn& conn) {
  m.RawSrcAddr = conn.RemoteAddr();
  m.RawDstAddr = conn.LocalAddr();
  WithSrcAddr(m.RawSrcAddr)(m);
  WithInAddr(m.RawDstAddr)(m);
}

}  // namespace

constant::Metadata ParseSocksAddr(socks5::AddrView target) {
  constant::Metadata m;
  if (target.empty()) return m;
  const uint8_t* p = target.data();
  const size_t n = target.size();
  switch (p[0]) {
    case socks5::AtypIPv4:
      if (n >= 1 + 4 + 2) {
        m.DstIP = common::IP::V4(p[1], p[2], p[3], p[4]);
        m.DstPort = ReadPort(p + 5);
      }
      break;
    case socks5::AtypDomainName:
      if (n >= 2 && n >= 2u + p[1] + 2u) {
        std::string_view name(reinterpret_cast<const char*>(p + 2), p[1]);
        m.Host = std::string(TrimTrailingDots(name));
        m.DstPort = ReadPort(p + 2 + p[1]);
      }
      break;
    case socks5::AtypIPv6:
      if (n >= 1 + 16 + 2) {
        std::array<uint8_t, 16> bytes;
        std::memcpy(bytes.data(), p + 1, 16);
        m.DstIP = common::IP::V6(bytes).Unmap();
        m.DstPort = ReadPort(p + 17);
      }
      break;
    default:
      break;
  }
  return m;
}

constant::Metadata ParseHTTPAddr(const component::http::Request& request) {
  std::string_view hostport = UrlHost(request);
  std::string_view host = hostport;
  std::string_view port;
  if (auto colon = hostport.rfind(':');
      colon != std::string_view::npos && AllDigits(hostport.substr(colon + 1))) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = TrimTrailingDots(host);
  if (port.empty()) port = "80";
  constant::Metadata m;
  (void)m.SetRemoteAddress(common::JoinHostPort(host, port));
  return m;
}

ConnResult NewSocket(socks5::AddrView target, common::net::ConnPtr conn, constant::Type type,
                     const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>(ParseSocksAddr(target));
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  if (conn) {
    WithSrcAddr(conn->RemoteAddr())(*m);
    WithInAddr(conn->LocalAddr())(*m);
  }
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

ConnResult NewHTTP(socks5::AddrView target, const common::net::Conn& source, common::net::ConnPtr conn,
                   const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>(ParseSocksAddr(target));
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  FromConn(*m, source);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

ConnResult NewHTTPS(const component::http::Request& request, common::net::ConnPtr conn,
                    const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>(ParseHTTPAddr(request));
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTPS;
  if (conn) FromConn(*m, *conn);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

PacketResult NewPacket(socks5::AddrView target, constant::UDPPacketPtr packet, constant::Type type,
                       const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>(ParseSocksAddr(target));
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  if (packet) {
    m->RawSrcAddr = packet->LocalAddr();
    if (m->DstIP.IsValid()) m->RawDstAddr = common::net::Addr::Udp(common::AddrPort(m->DstIP, m->DstPort));
    WithSrcAddr(m->RawSrcAddr)(*m);
    if (auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(packet.get())) WithInAddr(in->InAddr())(*m);
  }
  ApplyAdditions(*m, additions);
  return {std::move(packet), std::move(m)};
}

}  // namespace listener::metadata
