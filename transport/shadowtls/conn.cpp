/*
 * Turns a connection into a byte stream carried inside TLS records. RecordReader cuts whole
 * records from the inner connection, and a Codec for the protocol version opens each one or seals
 * outgoing data. RecordConn passes reads and writes to coroutines that share one State, which
 * holds the reader, the codec and any opened data not yet delivered. Data passed in as pending is
 * delivered before the first record is read, and bytes passed in as raw are parsed before the
 * connection is.
 */
#include "transport/shadowtls/conn.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/buf/buffer.h"
#include "common/net/conn_wrappers.h"

namespace transport::shadowtls {

const common::Error ErrBadRecordMac("shadow-tls: bad record mac");

namespace {
const common::Error ErrUnexpectedRecord("shadow-tls: unexpected TLS record");
const common::Error ErrPeerAlert("shadow-tls: peer sent a TLS alert");
}  // namespace

// Parses what is buffered before reading, so records that arrived together come out one per call
// with no further read.
common::net::Task<common::Result<std::vector<uint8_t>>> RecordReader::Next() {
  for (;;) {
    auto rec = NextRecord(buf_);
    if (!rec) co_return common::Fail(rec.error());
    if (*rec) {
      const size_t n = (*rec)->size;
      // The bytes are copied out before the erase, because the parsed record refers to buf_.
      std::vector<uint8_t> out(buf_.begin(), buf_.begin() + n);
      buf_.erase(buf_.begin(), buf_.begin() + n);
      co_return out;
    }
    const size_t have = buf_.size();
    // Leaves at least 4096 free bytes on each pass, and from an empty buffer enough for one record
    // of the largest size.
    buf_.resize(std::max<size_t>(have + 4096, kHeaderSize + kMaxRecordPayload));
    auto r = co_await conn_->Read(std::span(buf_).subspan(have));
    // Cuts off the zero filler that the read did not overwrite. A failed read adds nothing, so
    // filler is never parsed as a record or returned by TakeBuffered.
    buf_.resize(have + (r ? *r : 0));
    if (!r) co_return common::Fail(r.error());
  }
}

// The exchange empties the reader, so the same bytes cannot be delivered twice.
std::vector<uint8_t> RecordReader::TakeBuffered() { return std::exchange(buf_, {}); }

namespace {

// What a record stream does with the records: open one (empty data skips it) and seal data.
class Codec {
 public:
  virtual ~Codec() = default;
  virtual common::Result<std::vector<uint8_t>> Open(const Record& record) = 0;
  virtual void Seal(std::span<const uint8_t> data, std::vector<uint8_t>& out) = 0;
};

// Held by every pending operation, so that dropping the stream mid-read frees nothing in use.
struct State {
  State(common::net::ConnPtr inner, std::vector<uint8_t> raw, std::vector<uint8_t> data,
        std::unique_ptr<Codec> c)
      : reader(std::move(inner), std::move(raw)), pending(std::move(data)), codec(std::move(c)) {}
  RecordReader reader;
  std::vector<uint8_t> pending;
  // Start of the undelivered part of pending; equal to its size when nothing is left.
  size_t pos = 0;
  // True while WriteRecords waits for the inner write; SendAlert checks it.
  bool writing = false;
  std::unique_ptr<Codec> codec;
};

common::net::Task<void> SendAlert(std::shared_ptr<State> st) {
  // A write in flight would interleave with the alert; then the connection is only closed.
  if (!st->writing) {
    // A record of type alert with a 2-byte body: level 2 (fatal) and description 0x14 = 20,
    // bad_record_mac.
    static const uint8_t kBadRecordMac[] = {kAlert, 0x03, 0x03, 0x00, 0x02, 0x02, 0x14};
    std::span<const uint8_t> alert(kBadRecordMac);
    (void)co_await st->reader.Conn()->Write(alert);
  }
  (void)st->reader.Conn()->Close();
}

common::net::Task<common::Result<size_t>> ReadRecords(std::shared_ptr<State> st, std::span<uint8_t> buf) {
  // Must come before the loop, or an empty read would wait for a record.
  if (buf.empty()) co_return size_t{0};
  // Loops because a record can open to no data, as a skipped leftover or an empty frame does;
  // going on keeps that from looking like a zero-byte read.
  while (st->pos == st->pending.size()) {
    auto rec = co_await st->reader.Next();
    if (!rec) co_return common::Fail(rec.error());
    // Next returns raw bytes, so the header is parsed again here. The views in the result point
    // into rec, which has to live until Open returns.
    auto parsed = NextRecord(*rec);
    if (!parsed || !*parsed)
      co_return common::Fail(parsed ? common::Error(ErrUnexpectedRecord) : parsed.error());
    auto data = st->codec->Open(**parsed);
    if (!data) {
      // Just a failed tag is answered with an alert; other errors go to the caller and leave the
      // connection open.
      if (data.error().Is(ErrBadRecordMac)) co_await SendAlert(st);
      co_return common::Fail(data.error());
    }
    st->pending = std::move(*data);
    st->pos = 0;
  }
  // A record of 25 bytes read with a 10-byte buffer comes out as 10, 10 and 5; the last read
  // resets pending and pos.
  const size_t n = std::min(buf.size(), st->pending.size() - st->pos);
  std::copy_n(st->pending.begin() + st->pos, n, buf.begin());
  st->pos += n;
  if (st->pos == st->pending.size()) {
    st->pending.clear();
    st->pos = 0;
  }
  co_return n;
}

common::net::Task<common::Result<size_t>> WriteRecords(std::shared_ptr<State> st,
                                                       std::span<const uint8_t> buf) {
  std::vector<uint8_t> out;
  // One byte more than kMaxFrameData makes two records. Both go into the same buffer and out in
  // one write, in the order in which they were sealed, which the codec's running state depends on.
  for (size_t at = 0; at < buf.size(); at += kMaxFrameData) {
    st->codec->Seal(buf.subspan(at, std::min(kMaxFrameData, buf.size() - at)), out);
  }
  // Empty input seals nothing, so the codec's state does not move.
  if (out.empty()) co_return size_t{0};
  st->writing = true;
  auto r = co_await st->reader.Conn()->Write(out);
  st->writing = false;
  if (!r) co_return common::Fail(r.error());
  // Counts the caller's bytes, without headers, tags or the challenge.
  co_return buf.size();
}

class RecordConn final : public common::net::ForwardingConn {
 public:
  RecordConn(common::net::ConnPtr inner, std::shared_ptr<State> st)
      : common::net::ForwardingConn(std::move(inner)), st_(std::move(st)) {}

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    return ReadRecords(st_, buf);
  }
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return WriteRecords(st_, buf);
  }
  // Names Conn's version instead of ForwardingConn's, since buffered data has to pass through the
  // records too.
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override {
    return Conn::ReadBuffer(buffer);
  }
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override {
    return Conn::WriteBuffer(buffer);
  }
  // The end of the stream is the end of the inner one.
  common::net::Task<common::Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  // The inner connection carries headers, tags and leftovers, so it cannot stand in for this
  // stream in either direction.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  std::shared_ptr<State> st_;
};

class V2Codec final : public Codec {
 public:
  V2Codec(std::array<uint8_t, kChallengeSize> challenge, bool wait) : challenge_(challenge), waiting_(wait) {}

  common::Result<std::vector<uint8_t>> Open(const Record& record) override {
    if (record.type == kAlert) return common::Fail(ErrPeerAlert);
    if (waiting_) {
      // The cover server's records that were on their way when the server switched.
      if (record.type != kApplicationData || record.payload.size() < kChallengeSize ||
          CRYPTO_memcmp(record.payload.data(), challenge_.data(), kChallengeSize) != 0) {
        return std::vector<uint8_t>();
      }
      waiting_ = false;
      // A record with nothing after the challenge gives empty data, and ReadRecords moves on to
      // the next one.
      return std::vector<uint8_t>(record.payload.begin() + kChallengeSize, record.payload.end());
    }
    if (record.type != kApplicationData) return common::Fail(ErrUnexpectedRecord);
    return std::vector<uint8_t>(record.payload.begin(), record.payload.end());
  }

  void Seal(std::span<const uint8_t> data, std::vector<uint8_t>& out) override {
    if (!sent_) {
      sent_ = true;
      // The declared length has to include the challenge, which is part of the first payload.
      AppendHeader(out, kApplicationData, kChallengeSize + data.size());
      out.insert(out.end(), challenge_.begin(), challenge_.end());
    } else {
      AppendHeader(out, kApplicationData, data.size());
    }
    out.insert(out.end(), data.begin(), data.end());
  }

 private:
  std::array<uint8_t, kChallengeSize> challenge_;
  bool waiting_;
  bool sent_ = false;
};

class V3Codec final : public Codec {
 public:
  V3Codec(SessionKeys keys, bool client) : keys_(std::move(keys)), client_(client) {}

  common::Result<std::vector<uint8_t>> Open(const Record& record) override {
    if (record.type == kAlert) return common::Fail(ErrPeerAlert);
    if (record.type != kApplicationData) {
      // Handshake records from the cover server can still be in flight, but just towards a client
      // and just before the first valid frame.
      if (client_ && leftovers_ && record.type == kHandshake) return std::vector<uint8_t>();
      return common::Fail(ErrUnexpectedRecord);
    }
    // Reads use the other side's HMAC. It is a reference so that a verified frame advances the
    // state kept in keys_.
    RunningHmac& mac = client_ ? keys_.server : keys_.client;
    if (VerifyFrame(mac, record.payload)) {
      leftovers_ = false;
      return std::vector<uint8_t>(record.payload.begin() + kHmacSize, record.payload.end());
    }
    // Tried after VerifyFrame, whose failure leaves the running HMAC where it was. A leftover is
    // thus dropped without spoiling the check of the server's first frame.
    if (client_ && leftovers_ && DecodeRewritten(keys_, record.payload)) return std::vector<uint8_t>();
    return common::Fail(ErrBadRecordMac);
  }

  void Seal(std::span<const uint8_t> data, std::vector<uint8_t>& out) override {
    EncodeFrame(client_ ? keys_.client : keys_.server, data, out);
  }

 private:
  SessionKeys keys_;
  bool client_;
  bool leftovers_ = true;
};

}  // namespace

common::net::ConnPtr NewV2Conn(common::net::ConnPtr inner, std::array<uint8_t, kChallengeSize> challenge,
                               bool wait_for_challenge, std::vector<uint8_t> raw,
                               std::vector<uint8_t> pending) {
  // inner is copied here and moved below, so the reader and the wrapper share one connection.
  auto st = std::make_shared<State>(inner, std::move(raw), std::move(pending),
                                    std::make_unique<V2Codec>(challenge, wait_for_challenge));
  return std::make_shared<RecordConn>(std::move(inner), std::move(st));
}

common::net::ConnPtr NewV3Conn(common::net::ConnPtr inner, SessionKeys keys, bool client,
                               std::vector<uint8_t> raw, std::vector<uint8_t> pending) {
  auto st = std::make_shared<State>(inner, std::move(raw), std::move(pending),
                                    std::make_unique<V3Codec>(std::move(keys), client));
  return std::make_shared<RecordConn>(std::move(inner), std::move(st));
}

}  // namespace transport::shadowtls
