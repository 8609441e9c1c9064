/*
 * Wraps a carrier connection so that plain reads and writes travel as VMess chunks behind an
 * encrypted request header. Client::Prepare draws new keys and builds the header, and Conn keeps
 * the request with it, because the reply's keys derive from that request. The two directions run
 * separately: sent_ records whether the header has gone out, in SendHeader or ahead of the first
 * Write or CloseWrite, while a null reader_ means the response header is still to be read.
 * PacketConn puts one datagram in one chunk over the same Conn.
 */
#include "transport/vmess/vmess_client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "ntp/offset.h"
#include "transport/socks5/stream.h"

namespace transport::vmess {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using socks5::ReadFull;

namespace {

void SystemRandom(std::span<uint8_t> out) { RAND_bytes(out.data(), static_cast<int>(out.size())); }

uint32_t RandomU32(const RandFn& rand) {
  uint8_t b[4];
  rand(b);
  // Big-endian: bytes 0, 0, 1, 2 give 258. The casts come before the shifts because a promoted
  // signed int could not hold a high byte of 0x80 or more shifted by 24.
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

}  // namespace

Result<std::shared_ptr<Client>> Client::Make(std::string_view uuid, std::string_view security, int alter_id,
                                             ClientOptions options) {
  auto sec = ParseSecurity(security);
  if (!sec) return common::Fail(sec.error());
  if (alter_id < 0 || alter_id > 65535) return common::Fail("vmess: alterId out of range");
  // Owned by a shared_ptr from the start, since DialEarlyConn calls shared_from_this.
  std::shared_ptr<Client> c(new Client());
  c->id_ = NewID(uuid);
  c->cmd_key_ = CmdKey(c->id_);
  // With alter_id 0 the list stays empty, and Aead() takes that emptiness as the choice of the
  // AEAD header; a positive count selects the legacy one.
  c->alter_ids_ = AlterIDs(c->id_, alter_id);
  c->security_ = *sec;
  if (!options.now) options.now = [] { return ntp::Now(); };
  if (!options.rand) options.rand = SystemRandom;
  c->options_ = std::move(options);
  return c;
}

Result<Client::Prepared> Client::Prepare(uint8_t command, const common::net::Socksaddr& dst) {
  const RandFn& rand = options_.rand;
  Prepared p;
  Request& r = p.request;
  r.command = command;
  r.dst = dst;
  r.security = security_;
  rand(r.body_iv);
  rand(r.body_key);
  // The reply has to echo this byte: CheckResponseHead rejects a response that starts with another
  // value.
  uint8_t v[1];
  rand(v);
  r.resp_v = v[0];
  // Zero security keeps option at 0, so no chunk framing is announced. The same option value later
  // configures BodyWriter and BodyReader, which keeps the body in step with the header.
  if (security_ != Security::kZero) {
    r.option = kOptChunkStream | kOptChunkMasking;
    const bool aead_body = security_ == Security::kAes128Gcm || security_ == Security::kChacha20Poly1305;
    if (options_.global_padding && aead_body) r.option |= kOptGlobalPadding;
    if (options_.authenticated_length && aead_body) r.option |= kOptAuthenticatedLength;
  }
  // 0 to 15 bytes, because EncodeInstruction stores the padding length in four bits.
  std::vector<uint8_t> padding(RandomU32(rand) % 16);
  rand(padding);
  auto instruction = EncodeInstruction(r, padding);
  if (!instruction) return common::Fail(instruction.error());
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
  if (Aead()) {
    p.header = SealAeadHeader(cmd_key_, static_cast<uint64_t>(now), *instruction, rand);
  } else {
    // The legacy header hides the exact time within a minute and picks one of the alter ids.
    const int64_t skew = static_cast<int64_t>(RandomU32(rand) % 61) - 30;
    // The list cannot be empty in this branch, so the modulo has a nonzero divisor. The chosen id
    // only keys the header's MAC; encryption still uses cmd_key_.
    const ID& id = alter_ids_[RandomU32(rand) % alter_ids_.size()];
    // skew runs from -30 to 30: a random 75 gives 75 % 61 - 30 = -16 seconds.
    p.header = SealLegacyHeader(id, cmd_key_, static_cast<uint64_t>(now + skew), *instruction);
  }
  return p;
}

Task<Result<ConnPtr>> Client::DialConn(ConnPtr carrier, common::net::Socksaddr dst) {
  auto conn = DialEarlyConn(std::move(carrier), kCommandTCP, std::move(dst));
  if (!conn) co_return common::Fail(conn.error());
  // The cast holds because DialEarlyConn creates nothing but a Conn.
  auto* vc = static_cast<Conn*>(conn->get());
  auto sent = co_await vc->SendHeader();
  if (!sent) {
    (void)(*conn)->Close();
    co_return common::Fail(sent.error());
  }
  co_return std::move(*conn);
}

Result<ConnPtr> Client::DialEarlyConn(ConnPtr carrier, uint8_t command, common::net::Socksaddr dst) {
  auto prepared = Prepare(command, dst);
  if (!prepared) return common::Fail(prepared.error());
  return std::make_shared<Conn>(std::move(carrier), shared_from_this(), std::move(*prepared));
}

Conn::Conn(ConnPtr carrier, std::shared_ptr<Client> client, Client::Prepared prepared)
    : carrier_(std::move(carrier)), client_(std::move(client)), prepared_(std::move(prepared)) {
  // The writer takes the request's own key and IV; the reader's are derived from them in
  // ReadResponseHeader.
  const Request& r = prepared_.request;
  BodyParams p{r.security, r.option, r.body_key, r.body_iv};
  auto w = BodyWriter::Make(p, client_->Options().rand);
  if (w) writer_ = std::move(*w);
}

Task<Result<void>> Conn::SendHeader() {
  if (sent_.load(std::memory_order_acquire)) co_return Result<void>{};
  auto w = co_await carrier_->Write(prepared_.header);
  if (!w) co_return common::Fail(w.error());
  // Set only after the carrier accepted the header, so NeedHandshake stays true when the write
  // fails.
  sent_.store(true, std::memory_order_release);
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) {
  std::vector<uint8_t> out;
  const bool first = !sent_.load(std::memory_order_acquire);
  // Header and first chunks leave in a single carrier write.
  if (first) out = prepared_.header;
  writer_->Seal(buf, out);
  auto w = co_await carrier_->Write(out);
  if (!w) co_return common::Fail(w.error());
  if (first) sent_.store(true, std::memory_order_release);
  co_return buf.size();
}

Task<Result<void>> Conn::CloseWrite() {
  std::vector<uint8_t> out;
  const bool first = !sent_.load(std::memory_order_acquire);
  if (first) out = prepared_.header;
  writer_->SealEnd(out);
  // With zero security SealEnd adds nothing, so once the header is out there is nothing left to
  // write.
  if (!out.empty()) {
    auto w = co_await carrier_->Write(out);
    if (!w) co_return common::Fail(w.error());
    if (first) sent_.store(true, std::memory_order_release);
  }
  co_return co_await carrier_->CloseWrite();
}

Task<Result<void>> Conn::ReadResponseHeader() {
  const Request& r = prepared_.request;
  const bool aead = client_->Aead();
  const BodyKeys keys = ResponseKeys(r, aead);
  std::unique_ptr<Cfb> cfb;
  if (aead) {
    std::array<uint8_t, kAeadResponseLengthSize> sealed_len{};
    auto rd = co_await ReadFull(*carrier_, sealed_len);
    if (!rd) co_return common::Fail(rd.error());
    auto n = OpenResponseLength(keys, sealed_len);
    if (!n) co_return common::Fail(n.error());
    // The opened length counts plaintext, and the 16-byte GCM tag comes on top: a length of 4
    // means reading 20 bytes.
    std::vector<uint8_t> sealed(*n + 16);
    rd = co_await ReadFull(*carrier_, sealed);
    if (!rd) co_return common::Fail(rd.error());
    auto h = OpenResponseHeader(keys, sealed, r.resp_v);
    if (!h) co_return common::Fail(h.error());
  } else {
    // One CFB stream covers head, command and body, so bytes must pass through it in arrival order
    // before it is handed to BodyReader.
    cfb = std::make_unique<Cfb>(keys.key, keys.iv, false);
    std::array<uint8_t, 4> head{};
    auto rd = co_await ReadFull(*carrier_, head);
    if (!rd) co_return common::Fail(rd.error());
    cfb->Apply(head);
    auto m = CheckResponseHead(head, r.resp_v);
    if (!m) co_return common::Fail(m.error());
    if (*m > 0) {
      std::vector<uint8_t> command(*m);
      rd = co_await ReadFull(*carrier_, command);
      if (!rd) co_return common::Fail(rd.error());
      // The command is not used, but it must still be decrypted to move the cipher state on to the
      // body.
      cfb->Apply(command);
    }
  }
  BodyParams p{r.security, r.option, keys.key, keys.iv};
  auto reader = BodyReader::Make(p, std::move(cfb));
  if (!reader) co_return common::Fail(reader.error());
  reader_ = std::move(*reader);
  co_return Result<void>{};
}

// The returned span points into chunk_ and holds only until the next call, which resizes and
// overwrites that buffer.
Task<Result<std::span<uint8_t>>> Conn::ReadChunk() {
  if (!reader_) {
    auto h = co_await ReadResponseHeader();
    if (!h) co_return common::Fail(h.error());
  }
  if (eof_) co_return common::Fail(common::errors::ErrEOF);
  std::array<uint8_t, kSealedLengthSize> length_buf{};
  const std::span<uint8_t> length = std::span(length_buf).first(reader_->LengthSize());
  auto rd = co_await ReadFull(*carrier_, length);
  if (!rd) co_return common::Fail(rd.error());
  auto size = reader_->ChunkSize(length);
  if (!size) co_return common::Fail(size.error());
  chunk_.resize(*size);
  rd = co_await ReadFull(*carrier_, chunk_);
  if (!rd) co_return common::Fail(rd.error());
  auto data = reader_->Open(chunk_);
  if (!data) co_return common::Fail(data.error());
  // An empty chunk ends the stream; eof_ makes later calls fail without touching the carrier.
  if (data->empty()) {
    eof_ = true;
    co_return common::Fail(common::errors::ErrEOF);
  }
  co_return *data;
}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (pending_.empty()) {
    if (!reader_) {
      auto h = co_await ReadResponseHeader();
      if (!h) co_return common::Fail(h.error());
    }
    if (!reader_->Framed()) co_return co_await carrier_->Read(buf);
    auto chunk = co_await ReadChunk();
    if (!chunk) co_return common::Fail(chunk.error());
    pending_ = *chunk;
  }
  // What does not fit stays in pending_: a 100-byte chunk read through a 40-byte buffer comes out
  // as 40, 40 and 20, and only then is chunk_ refilled.
  const size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  co_return n;
}

Task<Result<common::net::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto chunk = co_await conn_->ReadChunk();
  if (!chunk) co_return common::Fail(chunk.error());
  // The rest of a datagram longer than buf is dropped, as the next call reads a new chunk.
  const size_t n = std::min(buf.size(), chunk->size());
  std::memcpy(buf.data(), chunk->data(), n);
  co_return ReadResult{n, dst_};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> buf, const common::net::Socksaddr&) {
  // Seal would split a larger buffer into several chunks, which the peer would take for several
  // datagrams. The address argument is ignored; the destination was fixed in the request header.
  if (buf.size() > kMaxChunkData) co_return common::Fail("vmess: datagram too large");
  co_return co_await conn_->Write(buf);
}

}  // namespace transport::vmess
