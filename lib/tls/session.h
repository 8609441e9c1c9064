// A TLS connection without I/O: raw bytes from the peer go in with Feed, records are opened one at a
// time as the caller asks for plaintext, and everything to send collects in Output(). The handshake
// core runs inside; a TLS stream over a socket drives this, and so could any other transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "lib/tls/handshake.h"
#include "lib/tls/record.h"

namespace lib::tls {

// "tls: protocol is shutdown": a write after close_notify was sent.
extern const common::Error ErrShutdown;

class Session {
 public:
  static common::Result<std::unique_ptr<Session>> NewClient(ClientConfig config);
  static common::Result<std::unique_ptr<Session>> NewServer(ServerConfig config);

  // The client's first flight goes to Output().
  common::Result<void> Start();
  // Bytes read from the peer; nothing is processed until Advance.
  void Feed(std::span<const uint8_t> raw);
  // Opens whole records: during the handshake every one available, afterwards until plaintext is
  // pending or the peer closed. A failure puts the alert into Output() and stays the answer.
  common::Result<void> Advance();
  // True while Advance needs more bytes from the peer to make progress.
  bool NeedsInput() const;

  bool HandshakeDone() const { return handshake_done_; }
  bool PeerClosed() const { return peer_closed_; }
  const ConnectionInfo& Info() const { return core_->Info(); }
  Handshake& Core() { return *core_; }

  // Protects application data into Output(), in records of at most max_fragment bytes.
  common::Result<void> Write(std::span<const uint8_t> data);
  // Plaintext already opened; returns the bytes copied.
  size_t Read(std::span<uint8_t> out);
  // TLS 1.3: sends a KeyUpdate and switches to the next write key.
  common::Result<void> KeyUpdate(bool request_peer);
  // Queues close_notify; later writes fail with ErrShutdown.
  void CloseNotify();

  std::vector<uint8_t>& Output() { return output_; }
  std::vector<uint8_t> TakeOutput() { return std::exchange(output_, {}); }

  // For callers that stop using TLS mid-stream: the opened plaintext not yet read and the raw bytes
  // not yet opened.
  std::span<const uint8_t> PendingPlaintext() const {
    return std::span<const uint8_t>(plain_).subspan(plain_pos_);
  }
  std::span<const uint8_t> UnreadRaw() const { return std::span<const uint8_t>(raw_).subspan(raw_pos_); }
  std::vector<uint8_t> TakePendingPlaintext();
  std::vector<uint8_t> TakeUnreadRaw();

  void SetMaxFragment(size_t n) { max_fragment_ = n == 0 || n > kMaxPlaintext ? kMaxPlaintext : n; }

 private:
  explicit Session(std::unique_ptr<Handshake> core) : core_(std::move(core)) {}
  common::Result<void> OpenRecord(bool& progressed);
  common::Result<void> Drain();
  common::Result<void> SealRecords(ContentType type, std::span<const uint8_t> data);
  common::Result<void> Failed(const common::Error& e);
  void SendAlert(Alert a);

  std::unique_ptr<Handshake> core_;
  std::unique_ptr<RecordProtection> read_, write_;
  Level read_level_ = Level::kInitial;
  std::vector<uint8_t> raw_, plain_, output_;
  size_t raw_pos_ = 0, plain_pos_ = 0;
  size_t max_fragment_ = kMaxPlaintext;
  bool handshake_done_ = false;
  bool peer_closed_ = false;
  bool sent_close_ = false;
  bool sent_ccs_ = false;
  bool tls13_ = true;
  std::optional<common::Error> error_;
};

}  // namespace lib::tls
