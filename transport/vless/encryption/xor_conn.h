// The "random" mode's layer under a CommonConn: every record header (5 bytes) is masked with an
// AES-256-CTR key stream on the way out and unmasked on the way in, so that no byte of the stream
// shows a fixed pattern. Bodies pass untouched; the layer follows the records by their lengths.
#pragma once

#include <memory>
#include <optional>

#include "common/net/conn.h"
#include "transport/vless/encryption/cipher.h"

namespace transport::vless::encryption {

class XorConn final : public common::net::Conn {
 public:
  // `out_skip` and `in_skip`: bytes at the start of each direction that are not records (handshake
  // bytes still to be written or read through this layer).
  XorConn(common::net::ConnPtr conn, CTR ctr, std::optional<CTR> peer_ctr, size_t out_skip, size_t in_skip);
  ~XorConn() override;

  // Sets the key stream of the reading direction; set by the reader before the first header arrives.
  void SetPeerCTR(CTR ctr);
  // Masks the header bytes of `data` in place and writes it in one write.
  common::net::Task<common::Result<size_t>> WriteMasked(std::span<uint8_t> data);

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::Result<void> Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  common::Result<void> SetDeadline(common::net::Deadline t) override;
  common::Result<void> SetReadDeadline(common::net::Deadline t) override;
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override;
  common::net::Task<common::Result<void>> CloseWrite() override;
  common::net::Conn* Upstream() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace transport::vless::encryption
