// The AEAD stream format. Each direction starts with its salt, written with the first chunk, and goes
// on as chunks: a sealed 2-byte big-endian length (its top two bits ignored on reading), then the sealed
// payload of at most 16383 bytes. Every seal and open moves the direction's little-endian nonce on
// by one. An empty chunk (length 0) is legal on the wire: writing no bytes sends one, and the reader
// reports it as ErrZeroChunk.
#pragma once

#include <memory>

#include "common/buf/buffer.h"
#include "common/net/conn_wrappers.h"
#include "transport/shadowsocks/shadowaead/codec.h"

namespace transport::shadowsocks::shadowaead {

inline constexpr size_t kBufSize = 17 * 1024;  // one chunk with 16-byte tags

// Wraps a stream. The salt and session key of a direction are made by its first operation; a
// failure there leaves that direction unmade, so the next call starts it again. One reader and one
// writer may run at the same time; close, addresses and deadlines go to the inner connection.
class Conn final : public common::net::ForwardingConn {
 public:
  Conn(common::net::ConnPtr inner, CipherPtr cipher);
  ~Conn() override;

  // At most one chunk's plaintext per call.
  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  // Chunks of at most 16383 bytes, each one write of the inner stream; no bytes send an empty chunk.
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> CloseWrite() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  // Sends everything `src` yields, then one empty chunk at its end (ErrEOF of `src`); returns the
  // count of bytes read from it.
  common::net::Task<common::Result<size_t>> ReadFrom(common::net::Conn& src);
  // Writes the plaintext into `dst` until the stream ends (no error) or fails; returns the count.
  common::net::Task<common::Result<size_t>> WriteTo(common::net::Conn& dst);

  // Everything a pending operation touches, held by the operation too: the last holder of the
  // connection may drop it while a read is pending.
  class State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace transport::shadowsocks::shadowaead
