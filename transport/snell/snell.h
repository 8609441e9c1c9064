// A Snell stream: the request header goes out as the first data of the AEAD stream; the first read
// of each request takes the server's reply before any data. An empty AEAD chunk ends a request.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/net/conn_wrappers.h"

namespace transport::snell {

// Wraps the AEAD stream (shadowaead::Conn with a SnellCipher). Writes, close, addresses and
// deadlines go to it.
class Snell final : public common::net::ForwardingConn {
 public:
  explicit Snell(common::net::ConnPtr conn);

  // The first read of a request reads the reply: a tunnel reply lets data through, an error reply
  // fails with the server's code and message, anything else with ErrCommandNotSupport.
  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override {
    return Conn::ReadBuffer(buffer);
  }
  common::net::Task<common::Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  // Whether the reply of the current request has been taken.
  bool Reply() const { return s_->reply; }
  void SetReply(bool taken) { s_->reply = taken; }

 private:
  // Held by each read, so that a pending one outlives the wrapper.
  struct State {
    common::net::ConnPtr conn;
    bool reply = false;
  };
  std::shared_ptr<State> s_;
};

std::shared_ptr<Snell> NewSnell(common::net::ConnPtr conn);

// The TCP request header as one write; a host longer than 255 bytes is refused before anything is
// written.
common::net::Task<common::Result<void>> WriteHeader(common::net::Conn& conn, std::string_view host,
                                                    uint16_t port, int version);
// The UDP request header (version 3 only; nothing is written otherwise).
common::net::Task<common::Result<void>> WriteUDPHeader(common::net::Conn& conn, int version);
// Ends the current request with an empty chunk; a Snell then waits for a fresh reply.
common::net::Task<common::Result<void>> HalfClose(common::net::Conn& conn);

}  // namespace transport::snell
