/*
 * Turns the caller's bytes into sealed records on the way out and opens the peer's records on the
 * way in. Write fills one buffer with any pending hello and up to seven records and sends it at
 * once; Read loops between delivering plaintext from its RecordReader and fetching more raw bytes.
 * Both copy the shared State pointer first, so ciphers and buffers outlive the CommonConn while an
 * operation is suspended. Write and CloseWrite both consume pre_write, so they belong to one
 * writing task.
 */
#include "transport/vless/encryption/common_conn.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/buf/allocator.h"
#include "transport/vless/encryption/instance.h"
#include "transport/vless/encryption/record_reader.h"
#include "transport/vless/encryption/xor_conn.h"

namespace transport::vless::encryption {

using common::Fail;
using common::Result;
using common::net::Task;

const common::Error ErrNewHandshakeNeeded = common::Error::Sentinel("new handshake needed");

namespace {

constexpr size_t kRecordSize = kHeaderSize + kMaxRecordPlain + kTagSize;
// Records sealed into one buffer and sent with one write.
constexpr size_t kRecordsPerWrite = 7;

// Loops because a read may return less than asked. An end before the first byte stays ErrEOF;
// after some bytes it becomes ErrUnexpectedEOF.
Task<Result<void>> ReadFull(common::net::Conn& conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await conn.Read(buf.subspan(got));
    if (!r) {
      if (got && r.error().Is(common::errors::ErrEOF)) co_return Fail(common::errors::ErrUnexpectedEOF);
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Result<void>{};
}

}  // namespace

struct CommonConn::State {
  // Members are initialised in declaration order: hello_pending looks at the pre_write member
  // already moved in, and united_key is copied before the setup's own vector moves into the
  // reader. The aead must be present, as it is dereferenced unchecked.
  explicit State(Setup s)
      : conn(std::move(s.conn)),
        xor_conn(std::move(s.xor_conn)),
        use_aes(s.use_aes),
        united_key(s.united_key),
        pre_write(std::move(s.pre_write)),
        hello_pending(s.client != nullptr && !pre_write.empty()),
        aead(std::move(*s.aead)),
        reader(std::move(s.peer_aead), s.peer_padding, std::move(s.united_key), s.use_aes),
        client(std::move(s.client)) {}

  // The span is writable, so both callers pass a buffer of their own and not the user's bytes.
  Task<Result<size_t>> Send(std::span<uint8_t> bytes) {
    if (xor_conn) co_return co_await xor_conn->WriteMasked(bytes);
    co_return co_await conn->Write(bytes);
  }

  // A 0-RTT stream that the server ends before its first record (it refused the ticket: 0-RTT off,
  // a replay) gives the ticket up too, so that the next connection makes a full handshake instead of
  // failing the same way until the ticket expires.
  common::Error Refused(common::Error err) {
    const auto* sys = err.As<common::SystemErrno>();
    const bool ended = err.Is(common::errors::ErrEOF) || err.Is(common::errors::ErrUnexpectedEOF) ||
                       (sys && sys->value == ECONNRESET);  // closed with our hello unread
    if (client && !reader.SawRecord() && ended) {
      client->GiveUpTicket(united_key);
      // Dropping the instance makes a repeated failing read leave the ticket alone.
      client.reset();
    }
    return err;
  }

  common::net::ConnPtr conn;
  std::shared_ptr<XorConn> xor_conn;
  const bool use_aes;
  const std::vector<uint8_t> united_key;
  // Writer side.
  std::vector<uint8_t> pre_write;
  // Atomic because NeedHandshake may be asked while the writing task clears it; relaxed because it
  // guards no other data.
  std::atomic<bool> hello_pending;
  AEAD aead;
  // Reader side.
  RecordReader reader;
  std::shared_ptr<ClientInstance> client;
};

std::shared_ptr<CommonConn> CommonConn::New(Setup setup) {
  return std::shared_ptr<CommonConn>(new CommonConn(std::make_shared<State>(std::move(setup))));
}

CommonConn::~CommonConn() = default;

bool CommonConn::UsesAES() const { return state_->use_aes; }
// With an XorConn in place this is that XorConn. The reference points into State.
const common::net::ConnPtr& CommonConn::NetConn() const { return state_->conn; }
std::vector<uint8_t> CommonConn::TakeBufferedPlaintext() { return state_->reader.TakePlain(); }
std::vector<uint8_t> CommonConn::TakeRawInput() { return state_->reader.TakeRaw(); }
size_t CommonConn::BufferedPlaintextSize() const { return state_->reader.PlainSize(); }
size_t CommonConn::RawInputSize() const { return state_->reader.RawSize(); }

Task<Result<size_t>> CommonConn::Write(std::span<const uint8_t> buf) {
  // An empty write does not send the pending hello either.
  if (buf.empty()) co_return size_t{0};
  auto s = state_;
  size_t done = 0;
  while (done < buf.size()) {
    // At most 7 * 8192 = 57344 bytes per round: a write of 60000 goes out as 57344 and then 2656.
    const size_t take = std::min(buf.size() - done, kRecordsPerWrite * kMaxRecordPlain);
    // Rounds up: 8193 bytes give (8193 + 8191) / 8192 = 2 records.
    const size_t records = (take + kMaxRecordPlain - 1) / kMaxRecordPlain;
    const size_t pre = s->pre_write.size();
    common::buf::Block block =
        common::buf::Get(static_cast<int64_t>(pre + take + records * (kHeaderSize + kTagSize)));
    if (pre) std::memcpy(block.data, s->pre_write.data(), pre);
    size_t at = pre;
    Result<void> sealed;
    for (size_t off = 0; off < take && sealed; off += kMaxRecordPlain) {
      const size_t n = std::min(kMaxRecordPlain, take - off);
      uint8_t* rec = block.data + at;
      // Must come before Seal, which authenticates the header. The length counts the tag but not
      // the header: 10 bytes of data give 26.
      EncodeHeader(std::span<uint8_t, kHeaderSize>(rec, kHeaderSize), n + kTagSize);
      // Asked before sealing, because Seal moves the counter on and an all-ones counter would
      // already have wrapped to zero.
      const bool renew = s->aead.CounterExhausted();
      sealed =
          s->aead.Seal(buf.subspan(done + off, n), {rec, kHeaderSize}, {rec + kHeaderSize, n + kTagSize});
      if (sealed && renew) {
        // The new key's context is the whole sealed record, header and tag included, taken before
        // Send can mask it. The peer can rebuild the same key from what it received.
        auto next = AEAD::New({rec, kHeaderSize + n + kTagSize}, s->united_key, s->use_aes);
        if (next) {
          s->aead = std::move(*next);
        } else {
          sealed = Fail(next.error());
        }
      }
      at += kHeaderSize + n + kTagSize;
    }
    if (!sealed) {
      (void)common::buf::Put(block);
      co_return Fail(sealed.error());
    }
    // Cleared before suspending, so later rounds start with pre = 0 and the hello cannot go out
    // twice.
    s->pre_write.clear();
    auto w = co_await s->Send(block.Span().first(at));
    s->hello_pending.store(false, std::memory_order_relaxed);
    (void)common::buf::Put(block);
    if (!w) co_return Fail(w.error());
    done += take;
  }
  co_return buf.size();
}

Task<Result<size_t>> CommonConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  auto s = state_;
  RecordReader& reader = s->reader;
  if (!reader.HasPeer()) {
    // Exactly the peer's random: the key stream of an XorConn below starts right after it.
    std::array<uint8_t, 16> random;
    auto r = co_await ReadFull(*s->conn, random);
    if (!r) co_return Fail(s->Refused(r.error()));
    // The random serves twice: as context for the record key, and below as the start of the
    // unmasking key stream.
    auto peer = AEAD::New(random, s->united_key, s->use_aes);
    if (!peer) co_return Fail(peer.error());
    reader.SetPeer(std::move(*peer));
    if (s->xor_conn) {
      auto ctr = CTR::New(s->united_key, random);
      if (!ctr) co_return Fail(ctr.error());
      s->xor_conn->SetPeerCTR(std::move(*ctr));
    }
  }
  // Delivering comes first, so plaintext left from an earlier record is served without touching
  // the stream.
  for (;;) {
    auto d = reader.Deliver(buf);
    if (!d) {
      // Only a bad header in place of the first record means a new handshake. A record that fails
      // authentication keeps the ticket and reports its own error.
      if (s->client && !reader.SawRecord() && d.error().Is(ErrInvalidHeader)) {
        s->client->GiveUpTicket(s->united_key);
        s->client.reset();
        co_return Fail(ErrNewHandshakeNeeded);
      }
      co_return Fail(d.error());
    }
    if (reader.SawRecord()) s->client.reset();
    // Zero means that more raw bytes are needed, not that the stream ended.
    if (*d > 0) {
      reader.ReleaseIfEmpty();
      co_return *d;
    }
    // Need is a total that includes the bytes already held, so the difference is what is still
    // missing.
    auto space = reader.Space(reader.Need() - reader.RawSize());
    auto n = co_await s->conn->Read(space);
    if (!n) {
      auto err = n.error();
      if (reader.RawSize() && err.Is(common::errors::ErrEOF)) err = common::errors::ErrUnexpectedEOF;
      co_return Fail(s->Refused(std::move(err)));
    }
    reader.Commit(*n);
  }
}

Task<Result<void>> CommonConn::CloseWrite() {
  auto s = state_;
  // A client that closes without writing still has to send its hello, or the peer would see the
  // stream end before any handshake.
  if (!s->pre_write.empty()) {
    std::vector<uint8_t> hello = std::move(s->pre_write);
    s->pre_write.clear();
    auto w = co_await s->Send(hello);
    if (!w) co_return Fail(w.error());
    s->hello_pending.store(false, std::memory_order_relaxed);
  }
  co_return co_await s->conn->CloseWrite();
}

Result<void> CommonConn::Close() { return state_->conn->Close(); }
common::net::Addr CommonConn::LocalAddr() const { return state_->conn->LocalAddr(); }
common::net::Addr CommonConn::RemoteAddr() const { return state_->conn->RemoteAddr(); }
Result<void> CommonConn::SetDeadline(common::net::Deadline t) { return state_->conn->SetDeadline(t); }
Result<void> CommonConn::SetReadDeadline(common::net::Deadline t) { return state_->conn->SetReadDeadline(t); }
Result<void> CommonConn::SetWriteDeadline(common::net::Deadline t) {
  return state_->conn->SetWriteDeadline(t);
}
common::net::Conn* CommonConn::Upstream() { return state_->conn.get(); }
bool CommonConn::NeedHandshake() const { return state_->hello_pending.load(std::memory_order_relaxed); }

}  // namespace transport::vless::encryption
