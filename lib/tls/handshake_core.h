// What the client and server cores share: the transcript, handshake messages reassembled across
// records and kept from straddling a key change, the failure that ends every later call, and the
// outputs that hand over messages and traffic secrets.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/tls/crypto.h"
#include "lib/tls/handshake.h"
#include "lib/tls/messages.h"

namespace lib::tls {

// A failure carrying the alert to send.
inline common::Unexpected Abort(Alert a, std::string text) {
  return common::Unexpected(AlertError(a, std::move(text)));
}

class HandshakeCore : public Handshake {
 public:
  // Feeds the messages complete in `data` to Handle, in order.
  common::Result<void> Receive(Level level, std::span<const uint8_t> data) final;
  bool KeyUpdatePending() const final { return key_update_pending_; }

 protected:
  using Handshake::Handshake;

  // One whole handshake message: its type, its body and the message as it came (for the transcript).
  virtual common::Result<void> Handle(HandshakeType type, std::span<const uint8_t> body,
                                      std::span<const uint8_t> raw) = 0;

  // Records `e` as the end of the handshake and returns it.
  common::Result<void> Fail(const common::Error& e) {
    failed_ = e;
    return common::Fail(e);
  }
  void SendHandshake(Level level, std::vector<uint8_t> msg) {
    transcript_.Add(msg);
    Emit(Output{Output::Kind::kData, level, std::move(msg), {}});
  }
  // A TLS 1.3 traffic secret for the record layer; a new read secret must start a new message.
  void EmitSecret(Output::Kind kind, Level level, std::vector<uint8_t> secret) {
    if (kind == Output::Kind::kReadSecret) read_changed_ = true;
    Output o{kind, level, {}, {}};
    o.secret = TrafficSecret{level, info_.cipher_suite, kVersionTls13, std::move(secret), {}, {}};
    Emit(std::move(o));
  }
  // Sends a KeyUpdate and moves `write_secret` (this side's application secret) on.
  void EmitKeyUpdate(std::vector<uint8_t>& write_secret, bool request_peer);
  // True while part of a handshake message waits for the rest.
  bool MessagePending() const { return reader_.Pending(); }

  Transcript transcript_;
  std::unique_ptr<KeySchedule> schedule_;
  bool key_update_pending_ = false;
  std::optional<common::Error> failed_;

 private:
  HandshakeReader reader_;
  Level reader_level_ = Level::kInitial;
  bool read_changed_ = false;
};

}  // namespace lib::tls
