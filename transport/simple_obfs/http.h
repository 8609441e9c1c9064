// "http" mode: the first write goes out as the body of a WebSocket upgrade request, and the server's
// response head is stripped from the first bytes read; everything after passes through unchanged.
#pragma once

#include <memory>
#include <string>

#include "common/net/conn_wrappers.h"

namespace transport::simple_obfs {

// The response head did not end within kResponseHeadLimit bytes.
extern const common::Error ErrResponseHeadTooLong;  // "simple-obfs: response header too long"

class HTTPObfs final : public common::net::ForwardingConn {
 public:
  // `port` is the port part of the server address; the Host header names it unless it is "80".
  HTTPObfs(common::net::ConnPtr conn, std::string host, std::string port);

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override {
    return Conn::ReadBuffer(buffer);
  }
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override {
    return Conn::WriteBuffer(buffer);
  }
  common::net::Task<common::Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override;

  // What the operations touch, held by each of them, so that a pending one outlives the wrapper.
  struct State;

 private:
  std::shared_ptr<State> s_;
};

common::net::ConnPtr NewHTTPObfs(common::net::ConnPtr conn, std::string host, std::string port);

}  // namespace transport::simple_obfs
