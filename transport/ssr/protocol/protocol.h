// ShadowsocksR protocol plug-ins: framing and authentication of the payload above the stream cipher.
// Client side only. A plug-in is made once per proxy (PickProtocol); each TCP connection gets a
// stream codec of its own and each UDP socket a packet codec, both pure byte transforms.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "transport/ssr/tools/tools.h"

namespace transport::ssr::protocol {

// One per proxy, built by the outbound.
struct Base {
  std::vector<uint8_t> Key;   // the stream cipher's key (the 16-byte Kdf of the password for "dummy")
  int Overhead = 0;           // obfs overhead; PickProtocol adds the protocol's own
  std::string Param;          // protocol-param
  tools::RandPtr rand;        // empty: the system source
  common::SystemClock clock;  // empty: the system clock
};

// A connection's framing. Encode touches only sending state and Decode only receiving state (auth_chain
// needs one Encode before the first Decode), so one reader and one writer may run at once.
class StreamCodec {
 public:
  virtual ~StreamCodec() = default;
  // Appends the framed form of `data` to `dst`.
  virtual common::Result<void> Encode(std::vector<uint8_t>& dst, std::span<const uint8_t> data) = 0;
  // Consumes whole chunks from the front of `src` and appends their data to `dst`; a partial chunk
  // stays in `src`. Data decoded before an error stays in `dst`.
  virtual common::Result<void> Decode(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) = 0;
};

// A socket's datagram framing; keeps no state between datagrams.
class PacketCodec {
 public:
  virtual ~PacketCodec() = default;
  virtual common::Result<void> EncodePacket(std::vector<uint8_t>& dst, std::span<const uint8_t> payload) = 0;
  // The payload, inside `datagram`.
  virtual common::Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) = 0;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // A codec for one connection whose client IV is `iv` (empty for "dummy").
  virtual std::unique_ptr<StreamCodec> NewStreamCodec(std::span<const uint8_t> iv) const = 0;
  virtual std::unique_ptr<PacketCodec> NewPacketCodec() const = 0;
  // Frames the connection's data; the cipher connection and its client IV.
  common::net::ConnPtr StreamConn(common::net::ConnPtr conn, std::span<const uint8_t> iv) const;
  common::net::PacketConnPtr PacketConn(common::net::PacketConnPtr pc) const;
  // True where the plug-in leaves connections or datagrams as they are (and returns them itself).
  virtual bool PassesStreams() const { return false; }
  virtual bool PassesPackets() const { return false; }
};

using ProtocolPtr = std::shared_ptr<const Protocol>;

// Adds the protocol's overhead to base.Overhead, then makes it; "protocol <name> not supported".
common::Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base);

// The counters a connection authenticates with.
struct AuthCounters {
  uint8_t clientID[4] = {};
  uint32_t connectionID = 0;
};

// Per proxy, shared by all its connections.
class AuthData {
 public:
  AuthData() = default;
  explicit AuthData(AuthCounters start) : c_(start) {}
  // A fresh client id and 24-bit counter at 0 and past 0xFF000000; then one up.
  AuthCounters Next(tools::Rand& rand);

 private:
  std::mutex mu_;
  AuthCounters c_;
};

// The length of the first chunk: the address head and up to 31 bytes more, at most the data.
size_t GetHeadSize(std::span<const uint8_t> data, size_t def = 30);
size_t GetDataLength(std::span<const uint8_t> data, tools::Rand& rand);
uint32_t NowSeconds(const Base& base);
// Time, client id and connection id, 12 bytes.
void PutAuthData(std::vector<uint8_t>& out, uint32_t now, const AuthCounters& c);
// The 16-byte block of the auth_aes128 and auth_chain first chunks.
void PutEncryptedData(std::vector<uint8_t>& out, std::span<const uint8_t> user_key, std::string_view salt,
                      uint16_t a, uint16_t b, uint32_t now, const AuthCounters& c);

// The per-proxy user of auth_aes128 (`digest_key`: the key is the digest of the text) and auth_chain.
struct UserData {
  std::vector<uint8_t> userKey;
  uint8_t userID[4] = {};
};
UserData InitUserData(const Base& base, std::string_view salt, bool digest_key,
                      std::vector<uint8_t> (*digest)(std::span<const uint8_t>));

std::unique_ptr<Protocol> NewOrigin(const Base& base);
std::unique_ptr<Protocol> NewAuthSHA1V4(const Base& base);
std::unique_ptr<Protocol> NewAuthAES128MD5(const Base& base);
std::unique_ptr<Protocol> NewAuthAES128SHA1(const Base& base);
std::unique_ptr<Protocol> NewAuthChainA(const Base& base);
std::unique_ptr<Protocol> NewAuthChainB(const Base& base);

}  // namespace transport::ssr::protocol
