// Metadata builders: the record that a listener hands to the dispatcher with each accepted connection
// or datagram. The builders never fail; what cannot be read stays empty.
#pragma once

#include <utility>

#include "common/net/addr.h"
#include "common/net/conn.h"
#include "constant/inbound_iface.h"
#include "constant/metadata.h"
#include "listener/metadata/addition.h"
#include "transport/socks5/addr.h"

namespace component::http {
struct Request;
}

namespace listener::metadata {

using ConnResult = std::pair<common::net::ConnPtr, constant::MetadataPtr>;
using PacketResult = std::pair<constant::UDPPacketPtr, constant::MetadataPtr>;

// A record with only the destination of a SOCKS5 address set. An empty, truncated or unknown address
// sets nothing.
constant::Metadata ParseSocksAddr(transport::socks5::AddrView target);
// A record with only the destination of a request's URL set (port 80 when it has none).
constant::Metadata ParseHTTPAddr(const component::http::Request& request);

// TCP metadata; the connection is returned unchanged. A parsed destination sets Host (trailing dots
// dropped) or DstIP as ParseSocksAddr does for its bytes.
ConnResult NewSocket(transport::socks5::AddrView target, common::net::ConnPtr conn, constant::Type type,
                     const Additions& additions = {});
ConnResult NewSocket(const common::net::Socksaddr& target, common::net::ConnPtr conn, constant::Type type,
                     const Additions& additions = {});
// A plain HTTP proxy request: addresses come from `source`, `conn` is returned.
ConnResult NewHTTP(transport::socks5::AddrView target, const common::net::Conn& source,
                   common::net::ConnPtr conn, const Additions& additions = {});
ConnResult NewHTTP(const common::net::Socksaddr& target, const common::net::Conn& source,
                   common::net::ConnPtr conn, const Additions& additions = {});
// An HTTP CONNECT request.
ConnResult NewHTTPS(const component::http::Request& request, common::net::ConnPtr conn,
                    const Additions& additions = {});
// UDP metadata for one datagram.
PacketResult NewPacket(transport::socks5::AddrView target, constant::UDPPacketPtr packet, constant::Type type,
                       const Additions& additions = {});

}  // namespace listener::metadata
