/*
 * Layers records and a byte codec over a raw stream. Create builds the shared State that the read
 * and write coroutines work on. A write is cut into slices, sealed, encoded into one buffer and
 * sent; a read takes raw bytes, decodes them in place, finds whole records and opens them. With
 * the method "none" the record step is skipped and decoded bytes are handed out directly.
 * CloseWrite flushes the packed encoder before it half-closes the stream.
 */
#include "transport/sudoku/session_conn.h"

#include <algorithm>
#include <cstring>

namespace transport::sudoku {
namespace {

// Raw reads start at this size and double while they fill the buffer, up to kMaxReadChunk.
constexpr size_t kReadChunk = 32768;
constexpr size_t kMaxReadChunk = 262144;
// The plaintext of one whole record.
constexpr size_t kWriteSlice = kRecordMaxLength - kRecordHeaderSize - 16;

}  // namespace

// Both tables are checked here because the State constructor dereferences them. The keys are
// crossed between the two ends: one side's send_key has to be the other's recv_key.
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
      read_chunk(kReadChunk) {
  // One encoder and one decoder are built and their counterparts stay null; later code picks the
  // form by testing these pointers. The two directions are chosen independently.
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
  // The form is kept and the encoder is built anew, so state held by the old one is not carried
  // over. Records are sealed by tx, which this does not touch.
  if (s.packed_encoder) {
    s.packed_encoder = std::make_unique<PackedEncoder>(table, s.options.padding_min, s.options.padding_max);
  } else {
    s.encoder = std::make_unique<Encoder>(table, s.options.padding_min, s.options.padding_max);
  }
}

// in_off is left alone, so sealed records already buffered stay there and are opened with the new
// keys.
common::Result<void> SessionConn::Rekey(std::span<const uint8_t> send_key,
                                        std::span<const uint8_t> recv_key) {
  State& s = *s_;
  if (auto r = s.tx.Rekey(send_key); !r) return r;
  if (auto r = s.rx.Rekey(recv_key); !r) return r;
  // Plaintext decrypted under the old keys and not yet read is dropped.
  s.plain_off = s.plain_end = 0;
  return {};
}

// The static coroutine takes the shared_ptr by value, so its frame owns the state. A member
// coroutine would hold just the this pointer, which may dangle when it resumes.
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
  const bool pass_through = s.options.method == "none";
  for (;;) {
    // Leftover plaintext goes out before another record is opened, which keeps the bytes in order.
    if (s.plain_off < s.plain_end) {
      const size_t n = std::min(buf.size(), s.plain_end - s.plain_off);
      std::memcpy(buf.data(), s.in.data() + s.plain_off, n);
      s.plain_off += n;
      co_return n;
    }
    if (!pass_through) {
      // Whole records open straight into the caller's buffer while their plaintext fits; the first
      // that does not fit opens in place and is handed out from there.
      size_t done = 0;
      for (;;) {
        const std::span<uint8_t> rest = std::span(s.in).subspan(s.in_off);
        auto whole = s.rx.WholeRecord(rest);
        if (!whole) {
          if (done > 0) break;
          co_return std::unexpected(whole.error());
        }
        // Zero means that the buffered bytes do not yet make a whole record, so more raw bytes are
        // needed.
        if (*whole == 0) break;
        const auto record = rest.first(*whole);
        const size_t plain = RecordReceiver::PlainSize(record);
        // With records of 65507 plaintext bytes, a 262144-byte buffer takes four (262028) and has
        // 116 left, so the fifth stays sealed for the next read. A 1000-byte buffer takes none:
        // the record is opened in place and handed out over 66 reads.
        const bool fits = plain <= buf.size() - done;
        if (!fits && done > 0) break;
        const auto to = fits ? buf.subspan(done, plain) : record.subspan(2 + kRecordHeaderSize, plain);
        auto n = s.rx.OpenRecord(record, to);
        // Plaintext already handed over goes out first; the failure sticks for the next read.
        if (!n) {
          if (done > 0) break;
          co_return std::unexpected(n.error());
        }
        s.in_off += *whole;
        if (fits) {
          done += *n;
          continue;
        }
        s.plain_off = s.in_off - *whole + 2 + kRecordHeaderSize;
        s.plain_end = s.plain_off + *n;
        break;
      }
      // Returning here keeps the caller from waiting on the stream while it already has data.
      if (done > 0) co_return done;
      if (s.plain_off < s.plain_end) continue;
    }
    // More raw bytes, read behind the partial record held.
    if (s.in_off == s.in.size()) {
      s.in.clear();
      s.in_off = 0;
    } else if (s.in.size() + s.read_chunk > s.in.capacity() && s.in_off > 0) {
      // The regions may overlap, hence memmove. Plaintext in front of in_off has been delivered by
      // now, since the top of the loop returns while some remains.
      std::memmove(s.in.data(), s.in.data() + s.in_off, s.in.size() - s.in_off);
      s.in.resize(s.in.size() - s.in_off);
      s.in_off = 0;
    }
    s.plain_off = s.plain_end = 0;
    const size_t at = s.in.size();
    // A bulk stream gets room for two reads behind a whole record, so its partial record moves at most
    // every other read (moving it every read cost a tenth of the reader's time); others only what
    // they need.
    if (at + s.read_chunk > s.in.capacity()) {
      s.in.reserve(s.read_chunk == kMaxReadChunk ? 2 * kMaxReadChunk + 2 + kRecordMaxLength
                                                 : at + s.read_chunk);
    }
    size_t got = 0;
    // Pending bytes stand in for one raw read and pass through the same recording and decoding
    // below. The swap releases their storage, so they are used once.
    if (!s.pending_raw.empty()) {
      got = s.pending_raw.size();
      s.in.resize(at + got);
      std::memcpy(s.in.data() + at, s.pending_raw.data(), got);
      std::vector<uint8_t>().swap(s.pending_raw);
    } else {
      s.in.resize(at + s.read_chunk);
      auto n = co_await s.raw->Read(std::span(s.in).subspan(at, s.read_chunk));
      if (!n) {
        // Cuts off the space prepared for the read; left in place, those bytes would be taken for
        // decoded record data.
        s.in.resize(at);
        // An end of stream inside a record is reported as unexpected, while one on a record
        // boundary passes through as plain EOF.
        if (n.error().Is(common::errors::ErrEOF) && !pass_through && s.in_off < s.in.size()) {
          co_return std::unexpected(common::errors::ErrUnexpectedEOF);
        }
        if (s.packed_decoder) s.packed_decoder->EndOfStream();
        co_return std::unexpected(n.error());
      }
      got = *n;
      if (got == s.read_chunk && s.read_chunk < kMaxReadChunk) s.read_chunk *= 2;
    }
    const std::span<const uint8_t> raw(s.in.data() + at, got);
    // Has to come before decoding, which overwrites these raw bytes.
    if (s.recording) s.recorded.insert(s.recorded.end(), raw.begin(), raw.end());
    // The output starts at the same address as the input, so this relies on a decoder not writing
    // ahead of what it has read.
    size_t decoded = 0;
    if (s.packed_decoder) {
      decoded = s.packed_decoder->Decode(raw, s.in.data() + at);
    } else {
      decoded = s.decoder->Decode(raw, s.in.data() + at);
    }
    if (s.decoder && s.decoder->Failed()) {
      s.in.resize(at);
      co_return std::unexpected(ErrMapMiss());
    }
    s.in.resize(at + decoded);
    // Without records the decoded bytes are the plaintext. If the input decoded to nothing, the
    // range is empty and the loop reads again.
    if (pass_through) {
      s.plain_off = s.in_off;
      s.plain_end = s.in.size();
      s.in_off = s.in.size();
    }
  }
}

common::net::Task<common::Result<size_t>> SessionConn::WriteOn(std::shared_ptr<State> sp,
                                                               std::span<const uint8_t> buf) {
  State& s = *sp;
  if (buf.empty()) co_return size_t{0};
  // Cleared once for the whole call, as each Encode adds to it; records_out is cleared for each
  // slice. A write of 100000 bytes becomes slices of 65507 and 34493.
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
  // Counts the caller's bytes, not the longer encoded form that went out.
  co_return buf.size();
}

common::net::Task<common::Result<void>> SessionConn::CloseWriteOn(std::shared_ptr<State> sp) {
  State& s = *sp;
  // The flushed tail has to go out before the half-close, after which the stream takes no more
  // data. If that write fails, the error is returned and the half-close is not tried.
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
