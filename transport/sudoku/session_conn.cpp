#include "transport/sudoku/session_conn.h"

#include <algorithm>
#include <cstring>

namespace transport::sudoku {
namespace {

// Raw reads start at this size and double while they fill the buffer, up to kMaxReadChunk.
constexpr size_t kReadChunk = 32768;
constexpr size_t kMaxReadChunk = 131072;
// The plaintext of one whole record.
constexpr size_t kWriteSlice = kRecordMaxLength - kRecordHeaderSize - 16;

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
  auto state = std::make_shared<State>(std::move(raw), options, std::move(*tx), std::move(*rx));
  return std::shared_ptr<SessionConn>(new SessionConn(std::move(state)));
}

SessionConn::State::State(common::net::ConnPtr raw_conn, const Options& opts, RecordSender sender,
                          RecordReceiver receiver)
    : raw(std::move(raw_conn)),
      options(opts),
      tx(std::move(sender)),
      rx(std::move(receiver)),
      raw_in(kReadChunk),
      read_chunk(kReadChunk) {
  if (options.packed_write) {
    packed_encoder =
        std::make_unique<PackedEncoder>(*options.write_table, options.padding_min, options.padding_max);
  } else {
    encoder = std::make_unique<Encoder>(*options.write_table, options.padding_min, options.padding_max);
  }
  if (options.packed_read) {
    packed_decoder = std::make_unique<PackedDecoder>(*options.read_table);
  } else {
    decoder = std::make_unique<Decoder>(*options.read_table);
  }
}

void SessionConn::SetWriteTable(const Table& table) {
  State& s = *s_;
  s.options.write_table = &table;
  if (s.packed_encoder) {
    s.packed_encoder = std::make_unique<PackedEncoder>(table, s.options.padding_min, s.options.padding_max);
  } else {
    s.encoder = std::make_unique<Encoder>(table, s.options.padding_min, s.options.padding_max);
  }
}

common::Result<void> SessionConn::Rekey(std::span<const uint8_t> send_key,
                                        std::span<const uint8_t> recv_key) {
  State& s = *s_;
  if (auto r = s.tx.Rekey(send_key); !r) return r;
  if (auto r = s.rx.Rekey(recv_key); !r) return r;
  // Plaintext decrypted under the old keys and not yet read is dropped.
  s.plain_in.clear();
  s.plain_off = 0;
  return {};
}

common::net::Task<common::Result<size_t>> SessionConn::Read(std::span<uint8_t> buf) {
  return ReadOn(s_, buf);
}

common::net::Task<common::Result<size_t>> SessionConn::Write(std::span<const uint8_t> buf) {
  return WriteOn(s_, buf);
}

common::net::Task<common::Result<void>> SessionConn::CloseWrite() { return CloseWriteOn(s_); }

common::net::Task<common::Result<size_t>> SessionConn::ReadOn(std::shared_ptr<State> sp,
                                                              std::span<uint8_t> buf) {
  State& s = *sp;
  if (buf.empty()) co_return size_t{0};
  while (s.plain_off == s.plain_in.size()) {
    s.plain_in.clear();
    s.plain_off = 0;
    std::span<const uint8_t> got;
    if (!s.pending_raw.empty()) {
      s.raw_in.swap(s.pending_raw);
      got = std::span(s.raw_in);
      s.pending_raw.clear();
      s.pending_raw.reserve(0);
    } else {
      if (s.raw_in.size() < s.read_chunk) s.raw_in.resize(s.read_chunk);
      auto n = co_await s.raw->Read(std::span(s.raw_in).first(s.read_chunk));
      if (!n) {
        if (n.error().Is(common::errors::ErrEOF) && !s.rx.AtBoundary()) {
          co_return std::unexpected(common::errors::ErrUnexpectedEOF);
        }
        if (s.packed_decoder) s.packed_decoder->EndOfStream();
        co_return std::unexpected(n.error());
      }
      got = std::span<const uint8_t>(s.raw_in.data(), *n);
      if (*n == s.read_chunk && s.read_chunk < kMaxReadChunk) s.read_chunk *= 2;
    }
    if (s.recording) s.recorded.insert(s.recorded.end(), got.begin(), got.end());
    s.decoded_in.clear();
    if (s.packed_decoder) {
      s.packed_decoder->Feed(got, s.decoded_in);
    } else if (auto r = s.decoder->Feed(got, s.decoded_in); !r) {
      co_return std::unexpected(r.error());
    }
    if (auto r = s.rx.Feed(s.decoded_in, s.plain_in); !r) co_return std::unexpected(r.error());
  }
  const size_t n = std::min(buf.size(), s.plain_in.size() - s.plain_off);
  std::memcpy(buf.data(), s.plain_in.data() + s.plain_off, n);
  s.plain_off += n;
  co_return n;
}

common::net::Task<common::Result<size_t>> SessionConn::WriteOn(std::shared_ptr<State> sp,
                                                               std::span<const uint8_t> buf) {
  State& s = *sp;
  if (buf.empty()) co_return size_t{0};
  s.wire_out.clear();
  // Record by record, each encoded while it is still in cache; one write for all of them.
  for (size_t off = 0; off < buf.size(); off += kWriteSlice) {
    const auto slice = buf.subspan(off, std::min(kWriteSlice, buf.size() - off));
    std::span<const uint8_t> records = slice;
    if (!s.tx.PassThrough()) {
      s.records_out.clear();
      if (auto r = s.tx.Seal(slice, s.records_out); !r) co_return std::unexpected(r.error());
      records = s.records_out;
    }
    if (s.packed_encoder) {
      s.packed_encoder->Encode(records, s.wire_out);
    } else {
      s.encoder->Encode(records, s.wire_out);
    }
  }
  auto w = co_await s.raw->Write(s.wire_out);
  if (!w) co_return std::unexpected(w.error());
  co_return buf.size();
}

common::net::Task<common::Result<void>> SessionConn::CloseWriteOn(std::shared_ptr<State> sp) {
  State& s = *sp;
  if (s.packed_encoder) {
    s.wire_out.clear();
    s.packed_encoder->Flush(s.wire_out);
    if (!s.wire_out.empty()) {
      auto w = co_await s.raw->Write(s.wire_out);
      if (!w) co_return std::unexpected(w.error());
    }
  }
  co_return co_await s.raw->CloseWrite();
}

}  // namespace transport::sudoku
