/*
 * Turns an accepted carrier into a decrypted stream: Accept reads the auth id, lets the matched
 * user decide between the AEAD and the legacy header, decodes the instruction section and wraps
 * the carrier in a ServerConn. The sealed response header waits in that connection and leaves
 * ahead of the first write, or with CloseWrite if nothing was written. Framed reads share one
 * buffer whose chunks are opened in place, so the spans handed out point into it and must be used
 * up before it is filled again. Users have to be set before Accept can match a request.
 */
#include "transport/vmess/vmess_server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "transport/socks5/stream.h"

namespace transport::vmess {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using socks5::ReadFull;

namespace {

void SystemRandom(std::span<uint8_t> out) { RAND_bytes(out.data(), static_cast<int>(out.size())); }

// The instruction section of a legacy header, decrypted as it is read.
Task<Result<std::vector<uint8_t>>> ReadLegacyInstruction(common::net::Conn& carrier, Cfb& cfb) {
  std::vector<uint8_t> section;
  for (;;) {
    // Sizing starts from an empty section and asks for a longer prefix each round. Reading just up
    // to `need` leaves the first body bytes in the carrier, where the body reader expects them.
    auto size = SizeOfInstruction(section);
    if (!size) co_return common::Fail(size.error());
    const size_t have = section.size();
    if (size->need == have) break;
    section.resize(size->need);
    const std::span<uint8_t> more = std::span(section).subspan(have);
    auto rd = co_await ReadFull(carrier, more);
    if (!rd) co_return common::Fail(rd.error());
    // Only the new bytes are decrypted, since the cipher keeps its place in the stream; a second
    // pass over the earlier ones would garble them and all that follows.
    cfb.Apply(more);
    if (size->complete) break;
  }
  co_return section;
}

}  // namespace

// users_ takes the clock from options_, not from the moved-from parameter. This relies on options_
// being declared before users_ in the class.
Server::Server(ServerOptions options) : options_(std::move(options)), users_(options_.now) {
  if (!options_.rand) options_.rand = SystemRandom;
}

Result<void> Server::SetUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                              const std::vector<int>& alter_ids) {
  return users_.Set(names, uuids, alter_ids);
}

Task<Result<Server::Accepted>> Server::Accept(ConnPtr carrier) {
  // A client that does not finish its request in time is dropped; the deadline ends with the header.
  const auto deadline = std::chrono::steady_clock::now() + options_.handshake_timeout;
  // One absolute time covers all header reads together, so a client that sends a byte now and then
  // does not gain time.
  auto set = carrier->SetReadDeadline(deadline);
  if (!set) co_return common::Fail(set.error());
  std::array<uint8_t, 16> auth{};
  auto rd = co_await ReadFull(*carrier, auth);
  if (!rd) co_return common::Fail(rd.error());
  auto match = users_.Identify(auth);
  if (!match) co_return common::Fail(match.error());
  const Key16& cmd_key = users_.CmdKeyOf(match->user);

  std::vector<uint8_t> section;
  if (match->aead) {
    std::array<uint8_t, kAeadLengthAndNonceSize> head{};
    rd = co_await ReadFull(*carrier, head);
    if (!rd) co_return common::Fail(rd.error());
    auto n = OpenAeadRequestLength(cmd_key, auth, head);
    if (!n) co_return common::Fail(n.error());
    std::vector<uint8_t> sealed(*n + 16);
    rd = co_await ReadFull(*carrier, sealed);
    if (!rd) co_return common::Fail(rd.error());
    // The first 18 bytes of the head are the sealed length, 2 bytes and a 16-byte tag; the nonce
    // follows them.
    auto plain = OpenAeadRequest(cmd_key, auth, std::span(head).subspan(18), sealed);
    if (!plain) co_return common::Fail(plain.error());
    section = std::move(*plain);
  } else {
    // The cipher depends on the time that Identify matched, which is the client's and may differ
    // from the clock here.
    auto cfb = LegacyRequestCfb(cmd_key, match->unix_seconds);
    auto plain = co_await ReadLegacyInstruction(*carrier, *cfb);
    if (!plain) co_return common::Fail(plain.error());
    section = std::move(*plain);
  }
  auto req = DecodeInstruction(section);
  if (!req) co_return common::Fail(req.error());
  if (!match->aead) {
    // The replay check is keyed by the body IV, so it has to wait until the section is decoded.
    auto fresh = users_.CheckLegacyReplay(req->body_iv);
    if (!fresh) co_return common::Fail(fresh.error());
  }
  set = carrier->SetReadDeadline({});
  if (!set) co_return common::Fail(set.error());

  std::unique_ptr<Cfb> response_cfb;
  auto response = SealResponseHeader(*req, match->aead, &response_cfb);
  const BodyKeys keys = ResponseKeys(*req, match->aead);
  // The request body starts from its own key and IV, hence no running cipher for the reader. The
  // writer below takes over response_cfb, so that a body can go on from where the response header
  // left the cipher.
  auto reader = BodyReader::Make({req->security, req->option, req->body_key, req->body_iv}, nullptr);
  if (!reader) co_return common::Fail(reader.error());
  auto writer = BodyWriter::Make({req->security, req->option, keys.key, keys.iv}, options_.rand,
                                 std::move(response_cfb));
  if (!writer) co_return common::Fail(writer.error());
  Accepted out;
  out.user = users_.Name(match->user);
  out.legacy = !match->aead;
  out.request = std::move(*req);
  out.conn = std::make_shared<ServerConn>(std::move(carrier), std::move(response), std::move(*reader),
                                          std::move(*writer));
  co_return out;
}

ServerConn::ServerConn(ConnPtr carrier, std::vector<uint8_t> response_header,
                       std::unique_ptr<BodyReader> reader, std::unique_ptr<BodyWriter> writer)
    : carrier_(std::move(carrier)),
      response_header_(std::move(response_header)),
      reader_(std::move(reader)),
      writer_(std::move(writer)) {}

Task<Result<void>> ServerConn::Fill(size_t n) {
  while (in_w_ - in_r_ < n) {
    if (in_r_ == in_w_) in_r_ = in_w_ = 0;
    // With 65536 bytes of buffer, in_r_ at 60000, in_w_ at 61000 and n = 8000, only 5536 bytes fit
    // from in_r_; the 1000 held bytes move to the front and in_w_ becomes 1000. The move
    // overwrites chunks handed out earlier.
    if (in_.size() - in_r_ < n) {  // make room: the held bytes to the front
      if (in_w_ > in_r_) std::memmove(in_.data(), in_.data() + in_r_, in_w_ - in_r_);
      in_w_ -= in_r_;
      in_r_ = 0;
      if (in_.size() < std::max(n, kReadAhead)) in_.resize(std::max(n, kReadAhead));
    }
    auto r = co_await carrier_->Read(std::span(in_).subspan(in_w_));
    // An end inside a length or a chunk is unexpected; one between chunks is the carrier's own.
    const bool between = in_w_ == in_r_ && !chunk_size_;
    // A read of 0 bytes also counts as an unexpected end; otherwise the loop could spin without
    // progress.
    if (!r && (between || !r.error().Is(common::errors::ErrEOF))) co_return common::Fail(r.error());
    if (!r || *r == 0) co_return common::Fail(common::errors::ErrUnexpectedEOF);
    in_w_ += *r;
  }
  co_return Result<void>{};
}

Result<std::optional<std::span<uint8_t>>> ServerConn::NextHeldChunk() {
  if (eof_) return common::Fail(common::errors::ErrEOF);
  if (!chunk_size_) {
    const size_t length_size = reader_->LengthSize();
    if (in_w_ - in_r_ < length_size) return std::nullopt;
    auto size = reader_->ChunkSize(std::span(in_).subspan(in_r_, length_size));
    if (!size) return common::Fail(size.error());
    in_r_ += length_size;
    // The size is kept until the body is complete, so a call that returns nullopt below does not
    // decode the same length twice.
    chunk_size_ = *size;
  }
  if (in_w_ - in_r_ < *chunk_size_) return std::nullopt;
  const std::span<uint8_t> chunk = std::span(in_).subspan(in_r_, *chunk_size_);
  in_r_ += *chunk_size_;
  chunk_size_.reset();
  auto data = reader_->Open(chunk);
  if (!data) return common::Fail(data.error());
  // An empty chunk marks the end. eof_ stays set, so later calls fail the same way even if bytes
  // are still held.
  if (data->empty()) {
    eof_ = true;
    return common::Fail(common::errors::ErrEOF);
  }
  return std::optional(*data);
}

Task<Result<std::span<uint8_t>>> ServerConn::ReadChunk() {
  // Lengths and chunks come out of one read-ahead buffer, so a chunk costs no read of its own.
  for (;;) {
    auto held = NextHeldChunk();
    if (!held) co_return common::Fail(held.error());
    if (*held) co_return **held;
    const size_t need = chunk_size_ ? *chunk_size_ : reader_->LengthSize();
    auto rd = co_await Fill(need);
    if (!rd) co_return common::Fail(rd.error());
  }
}

Task<Result<size_t>> ServerConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (pending_.empty()) {
    // An error met behind returned data is reported only here, once pending_ is drained.
    if (read_err_) co_return common::Fail(*read_err_);
    // Without framing there are no chunks to open, so the read bypasses in_, which holds nothing
    // in this mode.
    if (!reader_->Framed()) co_return co_await carrier_->Read(buf);
    auto chunk = co_await ReadChunk();
    if (!chunk) co_return common::Fail(chunk.error());
    pending_ = *chunk;
  }
  // The chunks already read ahead join this read, so that one read is not one chunk of 8 KiB.
  size_t n = 0;
  for (;;) {
    const size_t take = std::min(buf.size() - n, pending_.size());
    std::memcpy(buf.data() + n, pending_.data(), take);
    n += take;
    pending_ = pending_.subspan(take);
    if (n == buf.size() || !pending_.empty()) break;
    // This neither waits nor moves the buffer. An incomplete chunk ends the read with what it has,
    // which is at least one byte.
    auto held = NextHeldChunk();
    if (!held) {
      read_err_ = held.error();  // the bytes read so far go first
      break;
    }
    if (!*held) break;
    pending_ = **held;
  }
  co_return n;
}

namespace {

// Plaintext sealed per carrier write: whole chunks, so that a write splits as one Seal of it would.
constexpr size_t kWriteBatch = 8 * kMaxChunkData;

}  // namespace

Task<Result<size_t>> ServerConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  // The body runs once even for an empty buffer, so that the held response header can still leave.
  do {
    const auto part = buf.subspan(done, std::min(buf.size() - done, kWriteBatch));
    out_.assign(response_header_.begin(), response_header_.end());
    // Cleared before the carrier write, so the header is not sent again after a failed one.
    response_header_.clear();
    writer_->Seal(part, out_);
    auto w = co_await carrier_->Write(out_);
    if (!w) co_return common::Fail(w.error());
    done += part.size();
  } while (done < buf.size());
  co_return buf.size();
}

Task<Result<void>> ServerConn::CloseWrite() {
  out_.assign(response_header_.begin(), response_header_.end());
  response_header_.clear();
  writer_->SealEnd(out_);
  // An end without framing may add no bytes, and then there is nothing to write unless the
  // response header was still held.
  if (!out_.empty()) {
    auto w = co_await carrier_->Write(out_);
    if (!w) co_return common::Fail(w.error());
  }
  // The swap gives the memory back, which clear() would not; the read side may stay open long
  // after.
  std::vector<uint8_t>().swap(out_);
  co_return co_await carrier_->CloseWrite();
}

}  // namespace transport::vmess
