/*
 * Turns a target, given as SOCKS5 bytes, a parsed address or an HTTP request, into a metadata
 * record and pairs it with the connection or packet that the caller passed in. The New* builders
 * set the destination first, then network and type, then the source and inbound addresses, and run
 * the additions last so that these can override what was derived. The byte-target overloads of
 * NewSocket and NewHTTP decode and forward to the Socksaddr ones, with a default Socksaddr when
 * decoding fails.
 */
#include "listener/metadata/builders.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/quote.h"
#include "component/http/message.h"

namespace listener::metadata {

namespace {

namespace socks5 = transport::socks5;

std::string_view TrimTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Empty text counts as digits too, which lets "example.com:" split at its colon and keep the
// default port.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The authority of a request URL: after "scheme://" up to the path, without user information; an
// origin-form target ("/path") has none, so the Host header stands in.
std::string_view UrlHost(const component::http::Request& request) {
  // The result is a view into the request's url or host, so the request must outlive it.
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

// The record of a parsed destination, a name without its trailing dots.
constant::Metadata FromDestination(const common::net::Socksaddr& dst) {
  constant::Metadata m;
  if (dst.IsIP()) {
    m.SetRemoteAddress(dst);
  } else {
    // A name made only of dots trims to an empty one, but its port is still passed on.
    m.SetRemoteAddress(common::net::Socksaddr::FromFqdn(std::string(TrimTrailingDots(dst.fqdn)), dst.port));
  }
  return m;
}

// The remote end is the source and the local end the inbound address. The raw addresses are stored
// as well, which NewSocket does not do.
void FromConn(constant::Metadata& m, const common::net::Conn& conn) {
  m.RawSrcAddr = conn.RemoteAddr();
  m.RawDstAddr = conn.LocalAddr();
  WithSrcAddr(m.RawSrcAddr)(m);
  WithInAddr(m.RawDstAddr)(m);
}

}  // namespace

constant::Metadata ParseSocksAddr(socks5::AddrView target) {
  auto dst = socks5::DecodeAddr(target);
  return dst ? FromDestination(*dst) : constant::Metadata{};
}

constant::Metadata ParseHTTPAddr(const component::http::Request& request) {
  std::string_view hostport = UrlHost(request);
  std::string_view host = hostport;
  std::string_view port;
  // The last colon splits off a port only when digits or nothing follow it. In "[2001:db8::1]" the
  // text after it is "1]", so the whole stays the host and the port defaults to 80.
  if (auto colon = hostport.rfind(':');
      colon != std::string_view::npos && AllDigits(hostport.substr(colon + 1))) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = TrimTrailingDots(host);
  constant::Metadata m;
  // A host still holding a bracket names no destination: joined with its port it would not split.
  if (host.find_first_of("[]") != std::string_view::npos) return m;
  uint16_t number = 80;
  // An explicit port that does not fit 16 bits, such as 99999, becomes 0 and not the default 80.
  if (!port.empty()) {
    auto parsed = common::ParseUint(port, 16);
    number = parsed ? static_cast<uint16_t>(*parsed) : 0;
  }
  m.SetRemoteAddress(common::net::Socksaddr::Parse(host, number));
  return m;
}

ConnResult NewSocket(socks5::AddrView target, common::net::ConnPtr conn, constant::Type type,
                     const Additions& additions) {
  auto dst = socks5::DecodeAddr(target);
  return NewSocket(dst.value_or(common::net::Socksaddr{}), std::move(conn), type, additions);
}

ConnResult NewSocket(const common::net::Socksaddr& target, common::net::ConnPtr conn, constant::Type type,
                     const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>(FromDestination(target));
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  if (conn) {
    WithSrcAddr(conn->RemoteAddr())(*m);
    WithInAddr(conn->LocalAddr())(*m);
  }
  ApplyAdditions(*m, additions);
  // The connection is moved out only here, after its addresses have been read.
  return {std::move(conn), std::move(m)};
}

ConnResult NewHTTP(socks5::AddrView target, const common::net::Conn& source, common::net::ConnPtr conn,
                   const Additions& additions) {
  auto dst = socks5::DecodeAddr(target);
  return NewHTTP(dst.value_or(common::net::Socksaddr{}), source, std::move(conn), additions);
}

ConnResult NewHTTP(const common::net::Socksaddr& target, const common::net::Conn& source,
                   common::net::ConnPtr conn, const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>(FromDestination(target));
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  // The addresses come from source alone; conn is never dereferenced, so it may be null or have
  // other endpoints.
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
    // A packet's LocalAddr fills the source here, whereas a connection's LocalAddr fills the
    // inbound address.
    m->RawSrcAddr = packet->LocalAddr();
    // The raw destination needs an IP, so a domain target leaves it empty.
    if (m->DstIP.IsValid()) m->RawDstAddr = common::net::Addr::Udp(common::AddrPort(m->DstIP, m->DstPort));
    WithSrcAddr(m->RawSrcAddr)(*m);
    // The inbound address is an optional second interface of the packet. The cast gives null for a
    // packet without it, and InIP and InPort then stay unset.
    if (auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(packet.get())) WithInAddr(in->InAddr())(*m);
  }
  ApplyAdditions(*m, additions);
  return {std::move(packet), std::move(m)};
}

}  // namespace listener::metadata
