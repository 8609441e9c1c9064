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
  void SetPendingRaw(std::vector<uint8_t> raw) { s_->pending_raw = std::move(raw); }
  // While on, every raw byte this connection decodes is kept, for a replay to a fallback.
  void SetRecording(bool on) {
    s_->recording = on;
    if (!on) std::vector<uint8_t>().swap(s_->recorded);
  }
  const std::vector<uint8_t>& Recorded() const { return s_->recorded; }
  // Encodes later writes with another table of the same form.
  void SetWriteTable(const Table& table);

  // New base keys for both directions; call with no read or write in flight.
  common::Result<void> Rekey(std::span<const uint8_t> send_key, std::span<const uint8_t> recv_key);

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> CloseWrite() override;
  common::Result<void> Close() override { return s_->raw->Close(); }
  common::net::Addr LocalAddr() const override { return s_->raw->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return s_->raw->RemoteAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return s_->raw->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    return s_->raw->SetReadDeadline(t);
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return s_->raw->SetWriteDeadline(t);
  }
  common::net::Conn* Upstream() override { return s_->raw.get(); }

 private:
  // Everything a pending read or write touches; each operation holds it, so dropping the connection
  // while one is pending leaves it on live state. The inner stream is not closed by the drop: a
  // server handshake that fails hands the same stream on to the fallback.
  struct State {
    State(common::net::ConnPtr raw, const Options& options, RecordSender tx, RecordReceiver rx);

    common::net::ConnPtr raw;
    Options options;
    RecordSender tx;
    RecordReceiver rx;
    std::unique_ptr<Encoder> encoder;
    std::unique_ptr<PackedEncoder> packed_encoder;
    std::unique_ptr<Decoder> decoder;
    std::unique_ptr<PackedDecoder> packed_decoder;
    Bytes records_out, wire_out;
    // Raw bytes are read into `in` and decoded where they lie. [in_off, in.size()) holds decoded bytes
    // not yet taken (a partial record); [plain_off, plain_end) plaintext of a record opened in place
    // that the caller's buffer could not take whole.
    Bytes in;
    size_t in_off = 0;
    size_t plain_off = 0, plain_end = 0;
    size_t read_chunk = 0;
    std::vector<uint8_t> pending_raw;
    bool recording = false;
    std::vector<uint8_t> recorded;
  };

  explicit SessionConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static common::net::Task<common::Result<size_t>> ReadOn(std::shared_ptr<State> s, std::span<uint8_t> buf);
  static common::net::Task<common::Result<size_t>> WriteOn(std::shared_ptr<State> s,
                                                           std::span<const uint8_t> buf);
  static common::net::Task<common::Result<void>> CloseWriteOn(std::shared_ptr<State> s);

  std::shared_ptr<State> s_;
};

}  // namespace transport::sudoku
