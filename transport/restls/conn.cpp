/*
 * Carries a byte stream inside sealed application records over an inner connection. Reads take
 * whole records from RecordReader, open them and hand out the data piecemeal; writes cut or pad
 * the caller's bytes by the script, then send plain full-size records. The two sides meet in
 * State: a record that asks for responses makes the reading side send, so sealing and writing
 * happen under one mutex. The first record each way also covers a handshake prefix, which is
 * cleared after that use.
 */
#include "transport/restls/conn.h"

#include <algorithm>

#include "common/buf/buffer.h"
#include "common/net/conn_wrappers.h"
#include "common/sync/mutex.h"
#include "lib/crypto/digest.h"

namespace transport::restls {

namespace {
const common::Error ErrUnexpectedRecord("restls: unexpected TLS record");
const common::Error ErrPeerAlert("restls: peer sent a TLS alert");
// Padding of a response record that carries no data.
constexpr size_t kResponsePadding = 64;
}  // namespace

// Returns a record as its own copy, since NextRecord's views would dangle once the bytes are
// erased from `buf_`. Only one call may be pending at a time, because the read below writes
// straight into `buf_`.
common::net::Task<common::Result<std::vector<uint8_t>>> RecordReader::Next() {
  for (;;) {
    auto rec = NextRecord(buf_);
    if (!rec) co_return common::Fail(rec.error());
    if (*rec) {
      const size_t n = (*rec)->size;
      std::vector<uint8_t> out(buf_.begin(), buf_.begin() + n);
      buf_.erase(buf_.begin(), buf_.begin() + n);
      co_return out;
    }
    const size_t have = buf_.size();
    // Leaves at least 4096 bytes free: with nothing buffered the size is 16645, with 16000
    // buffered it is 20096.
    buf_.resize(std::max<size_t>(have + 4096, kHeaderSize + kMaxRecordPayload));
    auto r = co_await conn_->Read(std::span(buf_).subspan(have));
    // Cuts the unused tail, which would otherwise be parsed as record bytes. After a failed read
    // the earlier bytes are kept.
    buf_.resize(have + (r ? *r : 0));
    if (!r) co_return common::Fail(r.error());
  }
}

namespace {

// Held by every pending operation, so that dropping the stream mid-read frees nothing in use.
struct State {
  // `reader` must be declared before `params`: members are initialised in that order, and `p.raw`
  // has to be taken before the rest of `p` is moved.
  State(common::net::ConnPtr inner, ConnParams p)
      : reader(std::move(inner), std::move(p.raw)), params(std::move(p)) {}
  RecordReader reader;
  ConnParams params;
  size_t pos = 0;
  size_t script_at = 0;
  // Records are sealed and written under it, so that the counter follows the order on the wire.
  common::sync::Mutex write_mu;
};

// Both ends of the range are included: 300 and 50 give 300 to 350.
size_t RandomIn(size_t base, size_t spread) {
  if (spread == 0) return base;
  uint32_t r = 0;
  (void)lib::crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
  return base + r % (spread + 1);
}

// The response records the peer asked for, sent at once.
common::net::Task<common::Result<void>> SendOwed(std::shared_ptr<State> st) {
  auto guard = co_await st->write_mu.ScopedLock();
  if (!guard) co_return common::Fail(guard.error());
  auto& p = st->params;
  // Checked under the lock, since a write that held it earlier may have sent the owed records
  // already.
  if (p.owed_responses == 0) co_return common::Result<void>();
  std::vector<uint8_t> out;
  for (; p.owed_responses > 0; --p.owed_responses) {
    // A response has 64 bytes of padding and no data, 81 bytes on the wire. It may be the first
    // record sent, so it has to consume the prefix too.
    p.send.Seal({}, kResponsePadding, Command{}, out, p.first_prefix);
    p.first_prefix.clear();
  }
  auto r = co_await st->reader.Conn()->Write(out);
  if (!r) co_return common::Fail(r.error());
  co_return common::Result<void>();
}

// Returns zero only for an empty `buf`. Data already in `pending` is served before another record
// is read.
common::net::Task<common::Result<size_t>> ReadRecords(std::shared_ptr<State> st, std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  auto& p = st->params;
  // Goes round again after a record without data, such as a pure response, so the caller never
  // sees it as a zero-length read.
  while (st->pos == p.pending.size()) {
    auto rec = co_await st->reader.Next();
    if (!rec) co_return common::Fail(rec.error());
    auto parsed = NextRecord(*rec);
    if (!parsed || !*parsed)
      co_return common::Fail(parsed ? common::Error(ErrUnexpectedRecord) : parsed.error());
    const Record& r = **parsed;
    if (r.type == kAlert) co_return common::Fail(ErrPeerAlert);
    if (r.type != kApplicationData) co_return common::Fail(ErrUnexpectedRecord);
    auto opened = p.receive.Open(r.payload, p.receive_prefix);
    p.receive_prefix.clear();
    if (!opened) {
      (void)st->reader.Conn()->Close();
      co_return common::Fail(opened.error());
    }
    if (opened->command.responses) {
      // Answered before the record's own data is handed out, so the responses do not wait for the
      // caller to read or write.
      p.owed_responses = opened->command.responses;
      if (auto sent = co_await SendOwed(st); !sent) co_return common::Fail(sent.error());
    }
    p.pending = std::move(opened->data);
    st->pos = 0;
  }
  // A short `buf` takes part of a record: 1000 pending bytes read 300 at a time come out as 300,
  // 300, 300 and 100.
  const size_t n = std::min(buf.size(), p.pending.size() - st->pos);
  std::copy_n(p.pending.begin() + st->pos, n, buf.begin());
  st->pos += n;
  if (st->pos == p.pending.size()) {
    p.pending.clear();
    st->pos = 0;
  }
  co_return n;
}

// Seals everything into one buffer and writes it once, holding the lock throughout so counters
// match wire order. The result counts the caller's bytes, not padding or headers.
common::net::Task<common::Result<size_t>> WriteRecords(std::shared_ptr<State> st,
                                                       std::span<const uint8_t> buf) {
  auto guard = co_await st->write_mu.ScopedLock();
  if (!guard) co_return common::Fail(guard.error());
  auto& p = st->params;
  std::vector<uint8_t> out;
  auto seal = [&](std::span<const uint8_t> data, size_t padding, Command cmd) {
    p.send.Seal(data, padding, cmd, out, p.first_prefix);
    p.first_prefix.clear();
  };
  size_t at = 0;
  // The script's records: data cut or padded to each length; a record of length 0 carries nothing.
  while (at < buf.size() && st->script_at < p.script.size()) {
    // The script position outlives the call. With "200,320,70<2", a 500-byte write sends 200
    // bytes, then 300 plus 20 of padding, and leaves the third item for the next write. A length
    // of 0 uses up its item without advancing `at`.
    const ScriptLine& line = p.script[st->script_at++];
    const size_t len = RandomIn(line.base, line.spread);
    const size_t n = std::min(len, buf.size() - at);
    seal(buf.subspan(at, n), len - n, Command{line.responses});
    at += n;
  }
  // Once the script is used up, 40000 bytes go out as 16372, 16372 and 7256.
  for (; at < buf.size(); at += std::min(kMaxBody, buf.size() - at)) {
    seal(buf.subspan(at, std::min(kMaxBody, buf.size() - at)), 0, Command{});
  }
  // Pays any responses still owed in the same write; a SendOwed waiting for the lock then finds
  // none left.
  for (; p.owed_responses > 0; --p.owed_responses) seal({}, kResponsePadding, Command{});
  if (out.empty()) co_return size_t{0};
  auto r = co_await st->reader.Conn()->Write(out);
  if (!r) co_return common::Fail(r.error());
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
  // Must end up in Read above, as bytes taken directly from the inner connection would still be
  // sealed.
  common::net::Task<common::Result<void>> ReadBuffer(common::buf::Buffer& buffer) override {
    return Conn::ReadBuffer(buffer);
  }
  common::net::Task<common::Result<void>> WriteBuffer(common::buf::Buffer& buffer) override {
    return Conn::WriteBuffer(buffer);
  }
  common::net::Task<common::Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  // The inner connection cannot stand in for this one: it carries sealed records, and bytes
  // already buffered here would be lost.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace

common::net::ConnPtr NewConn(common::net::ConnPtr inner, ConnParams params) {
  // `inner` is copied here and moved only on the next line, because the state and the wrapper both
  // hold it.
  auto st = std::make_shared<State>(inner, std::move(params));
  return std::make_shared<RecordConn>(std::move(inner), std::move(st));
}

}  // namespace transport::restls
