// Pieces shared by the method kinds: the destination in its SOCKS5 form, and a stream that sends a
// request header with its first write.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/conn_wrappers.h"

namespace transport::shadowsocks::method {

// Type 1 for IPv4 (IPv4-mapped included), 4 for IPv6, 3 for a name; a name longer than 255 bytes or
// an empty destination fails.
common::Result<std::vector<uint8_t>> EncodeDestination(const common::net::Socksaddr& dest);

// The destination at the front of `b` and its length; fails with "shadowsocks: bad address" when
// `b` holds no whole address.
struct Destination {
  common::net::Socksaddr addr;
  size_t size;
};
common::Result<Destination> DecodeDestination(std::span<const uint8_t> b);

// Sends `header` together with the first write, as one write of the inner stream. A header that
// could not be built (`header` holds its error) fails the first write.
class EarlyRequestConn final : public common::net::ForwardingConn {
 public:
  EarlyRequestConn(common::net::ConnPtr conn, common::Result<std::vector<uint8_t>> header);

  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override;
  common::net::Task<common::Result<void>> CloseWrite() override;
  bool WriterReplaceable() const override;
  bool NeedHandshake() const override { return !WriterReplaceable(); }

  // The header until it is sent, held by pending writes too.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace transport::shadowsocks::method
