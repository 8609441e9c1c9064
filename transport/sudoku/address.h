// Target addresses of sudoku sessions (type 1 IPv4, 3 host name, 4 IPv6, then the port) and the
// datagram framing of UDP over a session stream, pure over bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace transport::sudoku {

// The encoding of "host:port". A host name over 255 bytes is refused before anything is written.
common::Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport);
// The "host:port" text at the start of `bytes` and the bytes it took; nothing when more are needed.
common::Result<std::optional<std::pair<std::string, size_t>>> DecodeAddress(std::span<const uint8_t> bytes);

struct Datagram {
  std::string address;
  std::vector<uint8_t> payload;
};
// The header, address and payload of one datagram.
common::Result<std::vector<uint8_t>> EncodeDatagram(std::string_view hostport,
                                                    std::span<const uint8_t> payload);
// The datagram at the start of `bytes` and the bytes it took; nothing when more are needed.
common::Result<std::optional<std::pair<Datagram, size_t>>> DecodeDatagram(std::span<const uint8_t> bytes);

}  // namespace transport::sudoku
