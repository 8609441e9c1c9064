// The HTTP/1.1 pieces of the sudoku HTTP tunnel that touch streams: the exact responses the server
// writes, body readers for a stated length, the chunked coding or the rest of the stream, and the
// replaying stream the server hands on.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "component/http/chunked.h"
#include "transport/sudoku/tunnel_head.h"

namespace transport::sudoku::tunnel {

std::string ReasonPhrase(int status);
std::string SimpleResponse(int status, std::string_view text);
std::string TokenResponse(std::string_view token, std::span<const uint8_t> early);
// The head of a streamed (chunked) answer, exactly.
extern const std::string_view kStreamingHead;
std::string Chunk(std::span<const uint8_t> data);

// The body of a message over `conn`, after the bytes already read past its head.
class BodyReader {
 public:
  enum class Kind { kLength, kChunked, kUntilEnd };
  BodyReader(common::net::ConnPtr conn, std::string buffered, Kind kind, uint64_t length = 0)
      : conn_(std::move(conn)), in_(std::move(buffered)), kind_(kind), remain_(length) {}
  // From a head's framing fields; "invalid content-length" for a bad length.
  static common::Result<std::shared_ptr<BodyReader>> For(common::net::ConnPtr conn, std::string buffered,
                                                         const Head& head);
  // 0 at the end of the body.
  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf);
  // The whole body, failing past `limit` bytes.
  common::net::Task<common::Result<std::string>> ReadAll(size_t limit);
  // The body was read to its framed end and nothing past it arrived: the connection may carry another.
  bool Complete() const;

 private:
  common::net::Task<common::Result<bool>> Fill();
  common::net::ConnPtr conn_;
  std::string in_;
  size_t in_off_ = 0;
  Kind kind_;
  uint64_t remain_ = 0;
  component::http::ChunkedDecoder chunked_;
  std::string decoded_;
  size_t decoded_off_ = 0;
  bool eof_ = false;
};

// Reads a head from `conn` (with `buffered` already read); the bytes past it stay in `rest`.
common::net::Task<common::Result<Head>> ReadHead(common::net::Conn& conn, std::string& rest, size_t max_bytes,
                                                 bool response = false);

// Reads and replays: serves `replay` first, then the stream. It may say that the tunnel server refused
// it, and offers every byte it replays for a fallback.
class ReplayConn final : public common::net::Conn {
 public:
  ReplayConn(common::net::ConnPtr conn, std::string replay, bool rejected)
      : conn_(std::move(conn)), buf_(std::move(replay)), recorded_(buf_), rejected_(rejected) {}
  bool IsHTTPMaskRejected() const { return rejected_; }
  const std::string& GetBufferedAndRecorded() const { return recorded_; }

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

 private:
  common::net::ConnPtr conn_;
  std::string buf_;
  size_t off_ = 0;
  std::string recorded_;
  bool rejected_;
};

common::net::Task<common::Result<void>> WriteAll(common::net::Conn& conn, std::string_view data);

}  // namespace transport::sudoku::tunnel
