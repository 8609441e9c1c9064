// "tls" mode: the first write goes out as the session ticket of a ClientHello, later writes as
// application-data records; reads strip the server's handshake and record framing.
#pragma once

#include <memory>
#include <string>

#include "common/net/conn_wrappers.h"

namespace transport::simple_obfs {

class TLSObfs final : public common::net::ForwardingConn {
 public:
  // `server` goes out as the ClientHello's server name.
  TLSObfs(common::net::ConnPtr conn, std::string server);

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override {
    return Conn::ReadBuffer(buffer);
  }
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override {
    return Conn::WriteBuffer(buffer);
  }
  common::net::Task<common::Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  // What the operations touch, held by each of them, so that a pending one outlives the wrapper.
  struct State;

 private:
  std::shared_ptr<State> s_;
};

common::net::ConnPtr NewTLSObfs(common::net::ConnPtr conn, std::string server);

}  // namespace transport::simple_obfs
