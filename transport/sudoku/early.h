// The early handshake: the KIP hellos ride in the HTTP tunnel's own set-up request and answer, as the
// exact bytes the codec and the pre-shared record layer would put on a stream, and both sides then
// wrap the tunnel's data stream in a session keyed with the session keys, with no hello on it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "transport/sudoku/table.h"

namespace transport::sudoku {

struct EarlyCodecConfig {
  std::string PSK;  // the seed text of the side
  std::string AEAD;
  bool EnablePureDownlink = true;
  int PaddingMin = 0;
  int PaddingMax = 0;
};

class EarlyClientState {
 public:
  static common::net::Task<common::Result<std::shared_ptr<EarlyClientState>>> New(
      EarlyCodecConfig cfg, TablePtr table, bool has_hint, std::array<uint8_t, 8> user_hash,
      uint32_t features, int64_t now_seconds);
  const std::vector<uint8_t>& RequestPayload() const { return request_; }
  // Reads the server's hello from its answer; afterwards Ready is true.
  common::net::Task<common::Result<void>> ProcessResponse(std::vector<uint8_t> response);
  bool Ready() const { return response_set_; }
  // A session over `conn` with the session keys.
  common::Result<common::net::ConnPtr> WrapConn(common::net::ConnPtr conn) const;

 private:
  EarlyCodecConfig cfg_;
  TablePtr table_;
  std::vector<uint8_t> request_;
  std::array<uint8_t, 16> nonce_{};
  std::array<uint8_t, 32> ephemeral_{};
  std::array<uint8_t, 32> c2s_{}, s2c_{};
  bool response_set_ = false;
};

// Whether a 16-byte nonce of a user is fresh at `now` (seconds).
using ReplayAllowFunc = std::function<bool(std::string_view user_hash, std::span<const uint8_t, 16> nonce)>;

class EarlyServerState {
 public:
  const std::vector<uint8_t>& ResponsePayload() const { return response_; }
  const std::string& UserHash() const { return user_hash_; }
  common::Result<common::net::ConnPtr> WrapConn(common::net::ConnPtr conn) const;

 private:
  friend struct EarlyServerAccess;
  EarlyCodecConfig cfg_;
  TablePtr table_;
  std::vector<uint8_t> response_;
  std::string user_hash_;
  std::array<uint8_t, 32> c2s_{}, s2c_{};
};

// The server's side of the request bytes: the first candidate table that opens them. `now_seconds` is
// the wall clock for the skew check.
common::net::Task<common::Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(
    EarlyCodecConfig cfg, ReplayAllowFunc allow, std::vector<TablePtr> tables, std::vector<uint8_t> request,
    int64_t now_seconds);

// A tunnel stream whose session keys came from an early handshake; the server handshake takes it as it is.
class EarlyHandshakeConn final : public common::net::Conn {
 public:
  EarlyHandshakeConn(common::net::ConnPtr conn, std::string user_hash)
      : conn_(std::move(conn)), user_hash_(std::move(user_hash)) {}
  const std::string& HTTPMaskEarlyHandshakeUserHash() const { return user_hash_; }

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> CloseWrite() override;
  common::Result<void> Close() override { return conn_->Close(); }
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return conn_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override { return conn_->SetReadDeadline(t); }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return conn_->SetWriteDeadline(t);
  }
  common::net::Conn* Upstream() override { return conn_.get(); }

 private:
  common::net::ConnPtr conn_;
  std::string user_hash_;
};

// The user hash of a stream that finished an early handshake.
std::optional<std::string> EarlyHandshakeUserHash(const common::net::Conn& conn);

// The authorize answer's body: the session token and the early answer bytes, if any.
struct AuthorizeResponse {
  std::string token;
  std::vector<uint8_t> early_payload;
};
common::Result<AuthorizeResponse> parseAuthorizeResponse(std::string_view body);

}  // namespace transport::sudoku
