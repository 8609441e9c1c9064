// A sudoku session over a stream: writes go through the record layer and then the byte codec of the
// write direction, reads through the codec of the read direction and then the record layer. One reader
// and one writer may work at the same time; writes are not to be issued from two tasks at once.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "transport/sudoku/codec.h"
#include "transport/sudoku/record.h"
#include "transport/sudoku/table.h"

namespace transport::sudoku {

class SessionConn : public common::net::Conn {
 public:
  struct Options {
    const Table* write_table = nullptr;
    bool packed_write = false;
    const Table* read_table = nullptr;
    bool packed_read = false;
    int padding_min = 0;
    int padding_max = 0;
    std::string method;
  };
  // The tables must outlive the connection.
  static common::Result<std::shared_ptr<SessionConn>> Create(common::net::ConnPtr raw, const Options& options,
                                                             std::span<const uint8_t> send_key,
                                                             std::span<const uint8_t> recv_key);

  // Raw bytes already taken from the stream (by the server's table probe), decoded before anything read.
  void SetPendingRaw(std::vector<uint8_t> raw) { pending_raw_ = std::move(raw); }
  // While on, every raw byte this connection decodes is kept, for a replay to a fallback.
  void SetRecording(bool on) {
    recording_ = on;
    if (!on) std::vector<uint8_t>().swap(recorded_);
  }
  const std::vector<uint8_t>& Recorded() const { return recorded_; }
  // Encodes later writes with another table of the same form.
  void SetWriteTable(const Table& table);

  // New base keys for both directions; call with no read or write in flight.
  common::Result<void> Rekey(std::span<const uint8_t> send_key, std::span<const uint8_t> recv_key);

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> CloseWrite() override;
  common::Result<void> Close() override { return raw_->Close(); }
  common::net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return raw_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override { return raw_->SetReadDeadline(t); }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return raw_->SetWriteDeadline(t);
  }
  common::net::Conn* Upstream() override { return raw_.get(); }

 private:
  SessionConn(common::net::ConnPtr raw, const Options& options, RecordSender tx, RecordReceiver rx);

  common::net::ConnPtr raw_;
  Options options_;
  RecordSender tx_;
  RecordReceiver rx_;
  std::unique_ptr<Encoder> encoder_;
  std::unique_ptr<PackedEncoder> packed_encoder_;
  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<PackedDecoder> packed_decoder_;
  std::vector<uint8_t> records_out_, wire_out_;
  std::vector<uint8_t> raw_in_, decoded_in_, plain_in_;
  size_t plain_off_ = 0;
  std::vector<uint8_t> pending_raw_;
  bool recording_ = false;
  std::vector<uint8_t> recorded_;
};

}  // namespace transport::sudoku
