// The encrypted stream both ends use after a VLESS encryption handshake: the caller's bytes cut into
// records of at most 8192 bytes that look like TLS 1.3 application data (0x17 0x03 0x03, length,
// sealed body with the header as additional data). Each direction has its own AEAD with a counter
// nonce; when a counter runs out both ends renew the cipher at the same record.
//
// One task reads and one writes, at the same time if they like. The start-of-stream extras of the
// handshakes are consumed once: the pending hello by the first write, the peer's random and sealed
// padding by the first read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/net/conn.h"
#include "transport/vless/encryption/cipher.h"

namespace transport::vless::encryption {

class ClientInstance;
class XorConn;

// "new handshake needed": the server no longer knows the ticket of a 0-RTT stream.
extern const common::Error ErrNewHandshakeNeeded;

class CommonConn final : public common::net::Conn {
 public:
  // The shape a handshake leaves the stream in.
  struct Setup {
    common::net::ConnPtr conn;          // the carrier, or an XorConn over it
    std::shared_ptr<XorConn> xor_conn;  // the same XorConn, when there is one
    bool use_aes = true;
    std::vector<uint8_t> united_key;         // 96 bytes: forward-secret key, then the handshake secret
    std::vector<uint8_t> pre_write;          // sent in front of the first record
    std::optional<AEAD> aead;                // the writing cipher
    std::optional<AEAD> peer_aead;           // the reading cipher; absent until the peer's random arrives
    size_t peer_padding = 0;                 // sealed padding bytes the peer sends before its first record
    std::shared_ptr<ClientInstance> client;  // a 0-RTT client stream's instance
  };
  static std::shared_ptr<CommonConn> New(Setup setup);
  ~CommonConn() override;

  bool UsesAES() const;

  // For a caller that takes the stream over (the Vision flow), while no read is in flight: the stream
  // below this layer, the decrypted bytes not yet handed out, and the raw bytes read from below but
  // not yet decrypted. Each Take hands over what is held at that moment and empties it.
  const common::net::ConnPtr& NetConn() const;
  std::vector<uint8_t> TakeBufferedPlaintext();
  std::vector<uint8_t> TakeRawInput();
  size_t BufferedPlaintextSize() const;
  size_t RawInputSize() const;

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::Result<void> Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  common::Result<void> SetDeadline(common::net::Deadline t) override;
  common::Result<void> SetReadDeadline(common::net::Deadline t) override;
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override;
  // Sends a pending hello first, then half-closes the stream below.
  common::net::Task<common::Result<void>> CloseWrite() override;
  common::net::Conn* Upstream() override;
  // True while a 0-RTT hello waits for the first write.
  bool NeedHandshake() const override;

  struct State;

 private:
  explicit CommonConn(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Held by every pending operation.
  std::shared_ptr<State> state_;
};

}  // namespace transport::vless::encryption
