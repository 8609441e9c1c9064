// The VMess client: a user's id and body security, and the client stream that sends its request
// header (now or with the first write) and reads the response header before the first data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "transport/vmess/vmess_body.h"
#include "transport/vmess/vmess_header.h"

namespace transport::vmess {

struct ClientOptions {
  bool global_padding = false;
  bool authenticated_length = false;
  common::SystemClock now = {};  // empty: the NTP-corrected clock
  RandFn rand = {};              // empty: the system's random source
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `uuid` in UUID form or any text (mapped to a name-based id); `security` in lower case.
  static common::Result<std::shared_ptr<Client>> Make(std::string_view uuid, std::string_view security,
                                                      int alter_id, ClientOptions options);

  // The stream after its request header went out.
  common::net::Task<common::Result<common::net::ConnPtr>> DialConn(common::net::ConnPtr carrier,
                                                                   common::net::Socksaddr dst);
  // The stream whose request header leaves with its first write.
  common::Result<common::net::ConnPtr> DialEarlyConn(common::net::ConnPtr carrier, uint8_t command,
                                                     common::net::Socksaddr dst);

  // The request and its header bytes (exposed for tests and the connection).
  struct Prepared {
    Request request;
    std::vector<uint8_t> header;
  };
  common::Result<Prepared> Prepare(uint8_t command, const common::net::Socksaddr& dst);
  bool Aead() const { return alter_ids_.empty(); }
  const ClientOptions& Options() const { return options_; }

 private:
  Client() = default;
  ID id_{};
  Key16 cmd_key_{};
  std::vector<ID> alter_ids_;
  Security security_ = Security::kAes128Gcm;
  ClientOptions options_;
};

// A VMess stream over a carrier.
class Conn final : public common::net::Conn {
 public:
  Conn(common::net::ConnPtr carrier, std::shared_ptr<Client> client, Client::Prepared prepared);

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
  bool NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }

  // Sends the request header alone.
  common::net::Task<common::Result<void>> SendHeader();
  // One chunk in, one chunk out: the datagram framing of the UDP command.
  common::net::Task<common::Result<std::span<uint8_t>>> ReadChunk();

 private:
  common::net::Task<common::Result<void>> ReadResponseHeader();

  common::net::ConnPtr carrier_;
  std::shared_ptr<Client> client_;
  Client::Prepared prepared_;
  std::unique_ptr<BodyWriter> writer_;
  std::unique_ptr<BodyReader> reader_;
  std::atomic<bool> sent_{false};
  bool eof_ = false;
  std::vector<uint8_t> chunk_;
  std::span<uint8_t> pending_;
};

// UDP to one destination over a VMess stream of the UDP command: a chunk per datagram.
class PacketConn final : public common::net::PacketConn {
 public:
  PacketConn(std::shared_ptr<Conn> conn, common::net::Socksaddr dst)
      : conn_(std::move(conn)), dst_(std::move(dst)) {}
  common::net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                                    const common::net::Socksaddr& to) override;
  common::Result<void> Close() override { return conn_->Close(); }
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return conn_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override { return conn_->SetReadDeadline(t); }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return conn_->SetWriteDeadline(t);
  }

 private:
  std::shared_ptr<Conn> conn_;
  common::net::Socksaddr dst_;
};

}  // namespace transport::vmess
