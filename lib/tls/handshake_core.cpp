/*
 * Runs received bytes through the reassembler and gives each whole message to the derived core's
 * Handle, until the bytes run out or a failure is recorded for later calls to return.
 */
#include "lib/tls/handshake_core.h"

namespace lib::tls {

common::Result<void> HandshakeCore::Receive(Level level, std::span<const uint8_t> data) {
  if (failed_) return common::Fail(*failed_);
  if (level != reader_level_ && reader_.Pending()) {
    return Fail(AlertError(Alert::kUnexpectedMessage, "tls: handshake message split across a key change"));
  }
  reader_level_ = level;
  reader_.Push(data);
  for (;;) {
    auto m = reader_.Next();
    if (!m) return Fail(AlertError(Alert::kDecodeError, m.error().Text()));
    if (!*m) return {};
    // Cleared for each message, because Handle sets it through EmitSecret; any bytes still
    // buffered then came under the old key.
    read_changed_ = false;
    if (auto r = Handle((*m)->type, (*m)->body, (*m)->raw); !r) return Fail(r.error());
    if (read_changed_ && reader_.Pending()) {
      return Fail(AlertError(Alert::kUnexpectedMessage, "tls: handshake message split across a key change"));
    }
  }
}

void HandshakeCore::EmitKeyUpdate(std::vector<uint8_t>& write_secret, bool request_peer) {
  const uint8_t v = request_peer ? 1 : 0;
  Emit(Output{
      Output::Kind::kData, Level::kApplication, EncodeHandshake(HandshakeType::kKeyUpdate, {&v, 1}), {}});
  // Queued after the KeyUpdate, which must still leave under the old secret.
  write_secret = schedule_->NextSecret(write_secret);
  EmitSecret(Output::Kind::kWriteSecret, Level::kApplication, write_secret);
  key_update_pending_ = false;
}

}  // namespace lib::tls
