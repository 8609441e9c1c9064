// ShadowTLS wire pieces without I/O: TLS record headers, the running HMAC that tags records, the
// data frames of versions 2 and 3, the signed session id of version 3 and the ClientHello reader of
// the server's first record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace transport::shadowtls {

inline constexpr uint8_t kChangeCipherSpec = 0x14;
inline constexpr uint8_t kAlert = 0x15;
inline constexpr uint8_t kHandshake = 0x16;
inline constexpr uint8_t kApplicationData = 0x17;
inline constexpr size_t kHeaderSize = 5;
// Largest record payload accepted from a peer (TLS 1.2 ciphertext limit).
inline constexpr size_t kMaxRecordPayload = 16384 + 2048;
inline constexpr size_t kHmacSize = 4;
// Data carried by one frame, so that a frame stays within a plaintext record's size.
inline constexpr size_t kMaxFrameData = 16384 - kHmacSize;
// Version 2: the tag over the handshake that opens the first data record.
inline constexpr size_t kChallengeSize = 8;
inline constexpr size_t kSessionIdSize = 32;

// "shadow-tls: malformed TLS record".
extern const common::Error ErrBadRecord;

struct Record {
  uint8_t type = 0;
  std::span<const uint8_t> payload;
  size_t size = 0;  // header included
};

// The first whole record of `in`; none while `in` holds less than a record. Fails on a record type
// outside 0x14..0x17 or a length above kMaxRecordPayload.
common::Result<std::optional<Record>> NextRecord(std::span<const uint8_t> in);
void AppendHeader(std::vector<uint8_t>& out, uint8_t type, size_t length);

// HMAC-SHA1 keyed by the password whose digest may be taken at any point while it runs on.
class RunningHmac {
 public:
  explicit RunningHmac(std::string_view key);
  RunningHmac(const RunningHmac& other);
  RunningHmac& operator=(const RunningHmac& other);
  RunningHmac(RunningHmac&&) noexcept;
  RunningHmac& operator=(RunningHmac&&) noexcept;
  ~RunningHmac();

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  // The digest of everything so far; the instance keeps running.
  std::array<uint8_t, 20> Digest() const;
  std::array<uint8_t, kHmacSize> Tag() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The keys of a version 3 session, from the password and the handshake server's random.
struct SessionKeys {
  RunningHmac server_random;  // tags the rewritten handshake records
  RunningHmac client;         // client to server frames
  RunningHmac server;         // server to client frames
  std::array<uint8_t, 32> xor_key{};
};
SessionKeys NewSessionKeys(std::string_view password, std::span<const uint8_t, 32> server_random);

// Appends one data frame for `data` (at most kMaxFrameData bytes) tagged under `mac`, which then
// runs on over the data and the tag.
void EncodeFrame(RunningHmac& mac, std::span<const uint8_t> data, std::vector<uint8_t>& out);
// Whether `payload` (tag then data) is a frame under `mac`; on a match `mac` runs on as the sender's
// did, otherwise it is left as it was.
bool VerifyFrame(RunningHmac& mac, std::span<const uint8_t> payload);

// Server side of a rewritten handshake record: payload XOR key, then tagged under the
// server-random HMAC (which runs on over the rewritten payload only).
void EncodeRewritten(SessionKeys& keys, std::span<const uint8_t> payload, std::vector<uint8_t>& out);
// Client side: the original payload of a rewritten record, or none when its tag does not match.
std::optional<std::vector<uint8_t>> DecodeRewritten(SessionKeys& keys, std::span<const uint8_t> payload);

// A ClientHello message (type, length, body) whose 32-byte session id ends in four bytes that tag the
// message as it is with those four set to zero.
void SignSessionId(std::span<uint8_t> hello_message, std::string_view password);
bool VerifySessionId(std::span<const uint8_t> hello_message, std::string_view password);

struct ClientHelloInfo {
  std::span<const uint8_t> message;  // the handshake message inside the record
  std::vector<uint8_t> session_id;
  std::string server_name;  // empty without SNI
};
// Reads the ClientHello that a client's first record carries (one whole record, header included).
common::Result<ClientHelloInfo> ReadClientHello(std::span<const uint8_t> record);

struct ServerHelloInfo {
  std::array<uint8_t, 32> random{};
  bool tls13 = false;  // supported_versions selected TLS 1.3
};
// Reads the ServerHello of a handshake record's payload.
common::Result<ServerHelloInfo> ReadServerHello(std::span<const uint8_t> payload);

}  // namespace transport::shadowtls
