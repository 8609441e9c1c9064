// The stream-cipher format: a direction is its IV, written by itself, then every byte of the data
// XORed with the keystream of that IV. The IVs can be taken before any data flows (ObtainWriteIV,
// ObtainReadIV), for layers above that key themselves with them.
#pragma once

#include <memory>
#include <vector>

#include "common/net/conn_wrappers.h"
#include "transport/shadowsocks/shadowstream/cipher.h"

namespace transport::shadowsocks::shadowstream {

inline constexpr size_t kWorkBufSize = 2048;

// One reader and one writer may run at the same time; ObtainWriteIV must not race the first write,
// nor ObtainReadIV the first read. Close, addresses and deadlines go to the inner connection.
class Conn final : public common::net::ForwardingConn {
 public:
  Conn(common::net::ConnPtr inner, CipherPtr cipher);
  ~Conn() override;

  // The IV this side sends: drawn once, then the same every call.
  common::Result<std::vector<uint8_t>> ObtainWriteIV();
  // The peer's IV: read from the stream once, then the same every call.
  common::net::Task<common::Result<std::vector<uint8_t>>> ObtainReadIV();

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> CloseWrite() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  // Sends everything `src` yields until its end; returns the count.
  common::net::Task<common::Result<size_t>> ReadFrom(common::net::Conn& src);
  // Writes the plaintext into `dst` until the stream ends (no error) or fails; returns the count.
  common::net::Task<common::Result<size_t>> WriteTo(common::net::Conn& dst);

  // Everything a pending operation touches, held by the operation too: the last holder of the
  // connection may drop it while a read is pending.
  class State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace transport::shadowsocks::shadowstream
