// The VMess server service: takes an accepted stream, reads and checks the request header within a
// handshake time-out, and returns the request with the decrypted stream. A failed request gets no byte
// back; the caller closes the stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "transport/vmess/vmess_body.h"
#include "transport/vmess/vmess_header.h"
#include "transport/vmess/vmess_users.h"

namespace transport::vmess {

struct ServerOptions {
  common::SystemClock now = {};  // empty: the NTP-corrected clock
  RandFn rand = {};              // empty: the system's random source
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(60);
};

class Server {
 public:
  explicit Server(ServerOptions options);

  // Names, UUIDs (text) and alter ids as parallel lists; an error leaves the users unchanged.
  common::Result<void> SetUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                                const std::vector<int>& alter_ids);

  struct Accepted {
    std::string user;
    bool legacy = false;        // the alter-id header
    Request request;            // command, destination, security and options
    common::net::ConnPtr conn;  // the decrypted stream (owns the carrier)
  };
  common::net::Task<common::Result<Accepted>> Accept(common::net::ConnPtr carrier);
  // Set before serving.
  void SetHandshakeTimeout(std::chrono::milliseconds timeout) { options_.handshake_timeout = timeout; }

 private:
  ServerOptions options_;
  Users users_;
};

// The server's end of a VMess stream. The response header leaves with the first write.
class ServerConn final : public common::net::Conn {
 public:
  ServerConn(common::net::ConnPtr carrier, std::vector<uint8_t> response_header,
             std::unique_ptr<BodyReader> reader, std::unique_ptr<BodyWriter> writer);

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> CloseWrite() override;
  common::Result<void> Close() override { return carrier_->Close(); }
  common::net::Addr LocalAddr() const override { return carrier_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return carrier_->RemoteAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return carrier_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    return carrier_->SetReadDeadline(t);
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return carrier_->SetWriteDeadline(t);
  }
  common::net::Conn* Upstream() override { return carrier_.get(); }

  // One chunk: a datagram of the UDP command. Valid until the next read.
  common::net::Task<common::Result<std::span<uint8_t>>> ReadChunk();

 private:
  common::net::ConnPtr carrier_;
  std::vector<uint8_t> response_header_;
  std::unique_ptr<BodyReader> reader_;
  std::unique_ptr<BodyWriter> writer_;
  // At least `n` bytes held in `in_` from `in_r_`.
  common::net::Task<common::Result<void>> Fill(size_t n);
  // The length of the next chunk, once, then its body; nullopt when more bytes must be read first.
  common::Result<std::optional<std::span<uint8_t>>> NextHeldChunk();

  static constexpr size_t kReadAhead = 64 * 1024;
  bool eof_ = false;
  std::vector<uint8_t> in_;  // read ahead of the chunk being opened: [in_r_, in_w_)
  size_t in_r_ = 0, in_w_ = 0;
  std::optional<size_t> chunk_size_;  // of the chunk whose length has been read
  std::span<uint8_t> pending_;
  std::optional<common::Error> read_err_;  // met after a read had already returned data
  std::vector<uint8_t> out_;               // sealed chunks on their way out, reused
};

}  // namespace transport::vmess
