// Helpers many outbounds share: a destination as a SOCKS5 address, the UDP address of a server by an
// address-family preference, bandwidth texts and the TLS settings of a server reached over TLS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "component/tls/config.h"
#include "constant/dns.h"
#include "constant/metadata.h"

namespace adapter::outbound {

// "destination host longer than 255 bytes: <host>": the SOCKS5 address cannot carry it.
extern const common::Error ErrHostTooLong;

// The host name form when there is a host, else the IPv4 or IPv6 form (IPv4-mapped addresses as
// IPv6), else an empty name; then the port. A host over 255 bytes is refused.
common::Result<std::vector<uint8_t>> serializesSocksAddr(const constant::Metadata& metadata);

// Resolves the host of "host:port" through the proxy-server resolver by `prefer`.
common::net::Task<common::Result<common::AddrPort>> resolveUDPAddr(common::Context ctx, std::string network,
                                                                   std::string address,
                                                                   constant::DNSPrefer prefer);

// "100 Mbps", "2 MBps", a bare number of megabits; 0 for anything unreadable.
uint64_t StringToBps(std::string_view s);

// Client TLS settings for a proxy server: its name, the process-wide roots or a certificate pin, and
// an optional client certificate.
common::Result<component::tls::ConfigPtr> NewClientTLSConfig(std::string server_name, bool skip_cert_verify,
                                                             const std::string& fingerprint,
                                                             const std::string& certificate,
                                                             const std::string& private_key);

}  // namespace adapter::outbound
