// The byte forms of the obfs kinds, without I/O: the HTTP request head and the end of the response
// head, the random first packet, and the TLS 1.2 ticket hello, server flight check, finishing flight
// and application-data records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "transport/ssr/obfs/obfs.h"

namespace transport::ssr::obfs {

// The whole first request: head (with the first bytes of `b` in the URL) and the rest of `b` as body.
std::vector<uint8_t> HttpRequest(const Base& base, bool post, std::span<const uint8_t> b, tools::Rand& rand);
// Offset just past the first "\r\n\r\n", if any.
std::optional<size_t> HttpHeadEnd(std::span<const uint8_t> data);
// The user-agent strings a request picks from (250).
const std::vector<std::string>& UserAgents();

// 4..99 random bytes and the complement of their CRC-32, little-endian.
std::vector<uint8_t> RandomHeadPacket(tools::Rand& rand);

inline constexpr size_t kTlsHashSize = 10;
inline constexpr size_t kTlsClientIDSize = 32;
inline constexpr size_t kTlsMinServerFlight = 76;
inline constexpr size_t kMaxRecordPayload = 65535;

extern const common::Error ErrTlsTooShort;  // "tls1.2_ticket_auth too short data"
extern const common::Error ErrTlsHmac;      // "tls1.2_ticket_auth hmac verifying failed"
extern const common::Error ErrTlsMagic;     // "tls1.2_ticket_auth incorrect magic number"

// The first 10 bytes of HMAC-SHA1 under key followed by client id.
std::array<uint8_t, kTlsHashSize> TlsHash(std::span<const uint8_t> hash_key, std::span<const uint8_t> data);
// The server name the hello carries: Param (or Host), empty when it ends in a digit, one of its
// ","-separated names.
std::string TlsHost(const Base& base, tools::Rand& rand);
std::vector<uint8_t> TlsClientHello(std::span<const uint8_t> hash_key, std::span<const uint8_t> client_id,
                                    std::string_view host, uint32_t now, tools::Rand& rand);
// Checks a whole server flight: too short, or either hash wrong.
common::Result<void> TlsVerifyServerFlight(std::span<const uint8_t> hash_key,
                                           std::span<const uint8_t> flight);
// True when the server random's hash holds, so the flight is the server's even if not complete yet.
bool TlsServerRandomValid(std::span<const uint8_t> hash_key, std::span<const uint8_t> flight);
// Change cipher spec, the finished record, then the held records.
std::vector<uint8_t> TlsFinishFlight(std::span<const uint8_t> hash_key, std::span<const uint8_t> held,
                                     tools::Rand& rand);
// Application-data records of b: as one record (split only past 65535 bytes) or cut at random.
void TlsAppendRecords(std::vector<uint8_t>& out, std::span<const uint8_t> b);
void TlsAppendRandomRecords(std::vector<uint8_t>& out, std::span<const uint8_t> b, tools::Rand& rand);

// Cuts received bytes into application-data records and collects their payloads.
class TlsRecordReader {
 public:
  // Appends the payloads of every whole record to `out`; a bad header empties what is held.
  common::Result<void> Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  size_t Held() const { return held_.size(); }

 private:
  std::vector<uint8_t> held_;
};

}  // namespace transport::ssr::obfs
