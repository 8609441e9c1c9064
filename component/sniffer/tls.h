// The server name of a TLS ClientHello, read from the first bytes a client sent (or, for QUIC, from
// the reassembled CRYPTO stream).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace component::sniffer {

// The first TLS record must be a handshake record holding a ClientHello with a server name. A record
// longer than the bytes given fails with an errNeedAtLeastData of the record's full length.
common::Result<std::string> SniffTLS(std::span<const uint8_t> data);

// The host name entry of the server name extension of one ClientHello handshake message (from its
// type byte on). The name is returned as sent, letter case kept.
common::Result<std::string> ReadClientHello(std::span<const uint8_t> message);

}  // namespace component::sniffer
