#include "transport/sudoku/session_conn.h"

#include <algorithm>
#include <cstring>

namespace transport::sudoku {
namespace {

constexpr size_t kReadChunk = 32768;

}  // namespace

common::Result<std::shared_ptr<SessionConn>> SessionConn::Create(common::net::ConnPtr raw,
                                                                 const Options& options,
                                                                 std::span<const uint8_t> send_key,
                                                                 std::span<const uint8_t> recv_key) {
  if (!raw) return std::unexpected(common::Error("nil conn"));
  if (options.write_table == nullptr || options.read_table == nullptr) {
    return std::unexpected(common::Error("table cannot be nil"));
  }
  auto tx = RecordSender::Create(options.method, send_key);
  if (!tx) return std::unexpected(tx.error());
  auto rx = RecordReceiver::Create(options.method, recv_key);
  if (!rx) return std::unexpected(rx.error());
  return std::shared_ptr<SessionConn>(
      new SessionConn(std::move(raw), options, std::move(*tx), std::move(*rx)));
}

SessionConn::SessionConn(common::net::ConnPtr raw, const Options& options, RecordSender tx, RecordReceiver rx)
    : raw_(std::move(raw)), options_(options), tx_(std::move(tx)), rx_(std::move(rx)), raw_in_(kReadChunk) {
  if (options.packed_write) {
    packed_encoder_ =
        std::make_unique<PackedEncoder>(*options.write_table, options.padding_min, options.padding_max);
  } else {
    encoder_ = std::make_unique<Encoder>(*options.write_table, options.padding_min, options.padding_max);
  }
  if (options.packed_read) {
    packed_decoder_ = std::make_unique<PackedDecoder>(*options.read_table);
  } else {
    decoder_ = std::make_unique<Decoder>(*options.read_table);
  }
}

void SessionConn::SetWriteTable(const Table& table) {
  options_.write_table = &table;
  if (packed_encoder_) {
    packed_encoder_ = std::make_unique<PackedEncoder>(table, options_.padding_min, options_.padding_max);
  } else {
    encoder_ = std::make_unique<Encoder>(table, options_.padding_min, options_.padding_max);
  }
}

common::Result<void> SessionConn::Rekey(std::span<const uint8_t> send_key,
                                        std::span<const uint8_t> recv_key) {
  if (auto r = tx_.Rekey(send_key); !r) return r;
  if (auto r = rx_.Rekey(recv_key); !r) return r;
  // Plaintext decrypted under the old keys and not yet read is dropped.
  plain_in_.clear();
  plain_off_ = 0;
  return {};
}

common::net::Task<common::Result<size_t>> SessionConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  while (plain_off_ == plain_in_.size()) {
    plain_in_.clear();
    plain_off_ = 0;
    std::span<const uint8_t> got;
    if (!pending_raw_.empty()) {
      raw_in_.swap(pending_raw_);
      got = std::span(raw_in_);
      pending_raw_.clear();
      pending_raw_.reserve(0);
    } else {
      if (raw_in_.size() != kReadChunk) raw_in_.resize(kReadChunk);
      auto n = co_await raw_->Read(raw_in_);
      if (!n) {
        if (n.error().Is(common::errors::ErrEOF) && !rx_.AtBoundary()) {
          co_return std::unexpected(common::errors::ErrUnexpectedEOF);
        }
        if (packed_decoder_) packed_decoder_->EndOfStream();
        co_return std::unexpected(n.error());
      }
      got = std::span<const uint8_t>(raw_in_.data(), *n);
    }
    if (recording_) recorded_.insert(recorded_.end(), got.begin(), got.end());
    decoded_in_.clear();
    if (packed_decoder_) {
      packed_decoder_->Feed(got, decoded_in_);
    } else if (auto r = decoder_->Feed(got, decoded_in_); !r) {
      co_return std::unexpected(r.error());
    }
    if (auto r = rx_.Feed(decoded_in_, plain_in_); !r) co_return std::unexpected(r.error());
  }
  const size_t n = std::min(buf.size(), plain_in_.size() - plain_off_);
  std::memcpy(buf.data(), plain_in_.data() + plain_off_, n);
  plain_off_ += n;
  co_return n;
}

common::net::Task<common::Result<size_t>> SessionConn::Write(std::span<const uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  records_out_.clear();
  wire_out_.clear();
  if (auto r = tx_.Seal(buf, records_out_); !r) co_return std::unexpected(r.error());
  if (packed_encoder_) {
    packed_encoder_->Encode(records_out_, wire_out_);
  } else {
    encoder_->Encode(records_out_, wire_out_);
  }
  auto w = co_await raw_->Write(wire_out_);
  if (!w) co_return std::unexpected(w.error());
  co_return buf.size();
}

common::net::Task<common::Result<void>> SessionConn::CloseWrite() {
  if (packed_encoder_) {
    wire_out_.clear();
    packed_encoder_->Flush(wire_out_);
    if (!wire_out_.empty()) {
      auto w = co_await raw_->Write(wire_out_);
      if (!w) co_return std::unexpected(w.error());
    }
  }
  co_return co_await raw_->CloseWrite();
}

}  // namespace transport::sudoku
