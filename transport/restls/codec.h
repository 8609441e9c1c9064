// The byte-level parts of the Restls client and of the server that checks it: the session-id tag over
// the key shares, the server's proof XORed into its first encrypted record, the authenticated
// application records with their masked length and command, and the record-length script.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace transport::restls {

inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kSessionIdSize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kAuthHeaderSize = 12;
inline constexpr size_t kAuthMacSize = 8;
inline constexpr size_t kMaxRecordPayload = 16384 + 256;
// Data plus padding of one application record.
inline constexpr size_t kMaxBody = 16384 - kAuthHeaderSize;

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;

// "restls: bad record authentication".
extern const common::Error ErrBadAuth;
// "restls: malformed record".
extern const common::Error ErrMalformed;

using Secret = std::array<uint8_t, 32>;
using Tag = std::array<uint8_t, kTagSize>;

// The HMAC key every tag is made with, from the shared password.
Secret DeriveSecret(std::string_view password);

struct KeyShare {
  uint16_t group = 0;
  std::span<const uint8_t> key_exchange;
};
// The client's tag in the first half of its session id: over each key share as group (2 bytes,
// big-endian) then key, followed by every offered PSK identity.
Tag SessionIdTag(const Secret& secret, std::span<const KeyShare> shares,
                 std::span<const std::span<const uint8_t>> psk_identities);
// XORed into the first 16 bytes of the server's first encrypted record.
Tag ServerAuthMask(const Secret& secret, std::span<const uint8_t> server_random);
// The TLS 1.2 halves of the session id: the tag over the public point the client's
// ClientKeyExchange will carry (no length prefix), and the tag over the session ticket it offers.
Tag KeyExchangeTag(const Secret& secret, std::span<const uint8_t> client_point);
Tag TicketTag(const Secret& secret, std::span<const uint8_t> ticket);

// Cuts one direction's plaintext handshake records into messages, which may share a record or span
// several.
class HandshakeReader {
 public:
  struct Message {
    uint8_t type = 0;
    std::vector<uint8_t> body;
  };
  // The payload of the next handshake record.
  void Feed(std::span<const uint8_t> payload) { buf_.insert(buf_.end(), payload.begin(), payload.end()); }
  // The next whole message, none until one is whole; an error for one longer than any TLS peer sends.
  common::Result<std::optional<Message>> Next();

 private:
  std::vector<uint8_t> buf_;
};
// The named curve of a TLS 1.2 ServerKeyExchange body, or none for any other form.
std::optional<uint16_t> ServerKeyExchangeGroup(std::span<const uint8_t> body);
// The public point of an ECDHE ClientKeyExchange body, or none when malformed.
std::optional<std::span<const uint8_t>> ClientKeyExchangePoint(std::span<const uint8_t> body);

// One TLS record inside `buf`: none until it is whole; an error for a header no TLS peer sends.
struct Record {
  uint8_t type = 0;
  std::span<const uint8_t> payload;
  size_t size = 0;  // header included
};
common::Result<std::optional<Record>> NextRecord(std::span<const uint8_t> buf);
void AppendHeader(std::vector<uint8_t>& out, uint8_t type, size_t length);

// The command carried by each record: nothing, or "answer with n records".
struct Command {
  uint8_t responses = 0;  // 0: none
  bool operator==(const Command&) const = default;
};

struct Opened {
  std::vector<uint8_t> data;
  Command command;
};

// One direction of application records under its magic and counter. The counter goes up by one per
// record, the first being 0.
class Direction {
 public:
  Direction(const Secret& secret, std::span<const uint8_t> server_random, bool to_server);

  // Appends one record with `data` and `padding` random bytes; `prefix` (the client's Finished record)
  // is covered by the tag of the client's first record only.
  void Seal(std::span<const uint8_t> data, size_t padding, Command command, std::vector<uint8_t>& out,
            std::span<const uint8_t> prefix = {});
  // Checks and opens the payload of an application record.
  common::Result<Opened> Open(std::span<const uint8_t> payload, std::span<const uint8_t> prefix = {});

  uint64_t Counter() const { return counter_; }

 private:
  std::array<uint8_t, 32> Mac(std::span<const uint8_t> prefix, std::span<const uint8_t> a,
                              std::span<const uint8_t> b) const;
  Secret secret_;
  std::array<uint8_t, 32> server_random_{};
  bool to_server_;
  uint64_t counter_ = 0;
};

// One item of a record-length script: the length of data plus padding, drawn per connection from
// [base, base + spread], and the records the peer must answer it with.
struct ScriptLine {
  size_t base = 0;
  size_t spread = 0;
  uint8_t responses = 0;
  bool operator==(const ScriptLine&) const = default;
};
// Parses "200?10,300~50,70<2": `N?M` draws its length once here, `N~M` keeps the range. An empty
// script is no script.
common::Result<std::vector<ScriptLine>> ParseScript(std::string_view script);

}  // namespace transport::restls
