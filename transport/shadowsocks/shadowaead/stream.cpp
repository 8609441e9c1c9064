/*
 * Runs the AEAD stream over an inner connection. Read, Write, ReadFrom and WriteTo of Conn pass
 * the shared State to a small coroutine, and the State does the work: the writing side goes
 * through InitWriter and then WriteChunk, the reading side through InitReader and then ReadChunk.
 * The two sides share just the inner connection and the cipher, so one reader and one writer can
 * overlap. Two readers, or two writers, must not, as they would race for one nonce.
 */
#include "transport/shadowsocks/shadowaead/stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "lib/crypto/digest.h"
#include "transport/socks5/stream.h"

namespace transport::shadowsocks::shadowaead {

using common::Result;
using common::net::Task;
namespace errors = common::errors;

// r_ and rbuf_ belong to the reading side, w_ and salt_ to the writing side. An empty optional
// means that direction has yet to be set up.
class Conn::State {
 public:
  State(common::net::ConnPtr inner, CipherPtr cipher) : conn_(std::move(inner)), cipher_(std::move(cipher)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf);
  Task<Result<size_t>> Write(std::span<const uint8_t> data);
  Task<Result<size_t>> ReadFrom(common::net::Conn& src);
  Task<Result<size_t>> WriteTo(common::net::Conn& dst);

 private:
  Task<Result<void>> InitReader();
  Task<Result<void>> InitWriter();
  // Reads one chunk into `dst` (at least 2 + tag bytes, and payload + tag); returns the payload size.
  Task<Result<size_t>> ReadChunk(std::span<uint8_t> dst);
  // Frames `n` payload bytes already placed after the length's room in `buf` and writes them.
  Task<Result<void>> WriteChunk(std::span<uint8_t> buf, size_t n);
  // Copies out of the buffered chunk; the chunk's buffer goes back once it is used up.
  size_t Drain(std::span<uint8_t> out);

  common::net::ConnPtr conn_;
  CipherPtr cipher_;
  std::optional<ChunkCodec> r_;
  std::optional<ChunkCodec> w_;
  std::vector<uint8_t> salt_;  // the writer's salt until the first chunk carries it
  common::buf::Buffer rbuf_;   // plaintext of the current chunk, between its cursors
};

namespace {

// A coroutine keeps its by-value parameters in its frame, so s holds the State alive until the
// operation ends, even if the Conn is gone. The bytes behind buf are the caller's to keep alive.
Task<Result<size_t>> ReadOn(std::shared_ptr<Conn::State> s, std::span<uint8_t> buf) {
  co_return co_await s->Read(buf);
}
Task<Result<size_t>> WriteOn(std::shared_ptr<Conn::State> s, std::span<const uint8_t> buf) {
  co_return co_await s->Write(buf);
}
Task<Result<size_t>> ReadFromOn(std::shared_ptr<Conn::State> s, common::net::Conn& src) {
  co_return co_await s->ReadFrom(src);
}
Task<Result<size_t>> WriteToOn(std::shared_ptr<Conn::State> s, common::net::Conn& dst) {
  co_return co_await s->WriteTo(dst);
}

}  // namespace

// inner is handed to the base before it is moved into State, since bases are initialised ahead of
// members.
Conn::Conn(common::net::ConnPtr inner, CipherPtr cipher)
    : common::net::ForwardingConn(inner),
      state_(std::make_shared<State>(std::move(inner), std::move(cipher))) {}

Conn::~Conn() = default;

Task<Result<size_t>> Conn::Read(std::span<uint8_t> buf) { return ReadOn(state_, buf); }
Task<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) { return WriteOn(state_, buf); }
Task<Result<size_t>> Conn::ReadFrom(common::net::Conn& src) { return ReadFromOn(state_, src); }
Task<Result<size_t>> Conn::WriteTo(common::net::Conn& dst) { return WriteToOn(state_, dst); }

Task<Result<void>> Conn::State::InitWriter() {
  std::vector<uint8_t> salt(cipher_->SaltSize());
  if (auto ok = lib::crypto::RandomBytes(salt); !ok) co_return common::Fail(ok.error());
  auto aead = cipher_->Encrypter(salt);
  if (!aead) co_return common::Fail(aead.error());
  // The salt goes out with the first chunk, in one write.
  salt_ = std::move(salt);
  // Set last, so a failure above leaves w_ empty and the next call draws a new salt.
  w_.emplace(std::move(*aead));
  co_return Result<void>{};
}

Task<Result<void>> Conn::State::InitReader() {
  std::vector<uint8_t> salt(cipher_->SaltSize());
  // A stream that ends before its first byte gives ErrEOF, one that ends inside the salt
  // ErrUnexpectedEOF.
  auto got = co_await socks5::ReadFull(*conn_, salt);
  if (!got) co_return common::Fail(got.error());
  auto aead = cipher_->Decrypter(salt);
  if (!aead) co_return common::Fail(aead.error());
  r_.emplace(std::move(*aead));
  co_return Result<void>{};
}

Task<Result<void>> Conn::State::WriteChunk(std::span<uint8_t> buf, size_t n) {
  // Sealed first, because Seal puts the frame at the front of buf; the salt is fitted in
  // afterwards.
  auto size = w_->Seal(buf, n);
  if (!size) co_return common::Fail(size.error());
  std::span<const uint8_t> out = buf.first(*size);
  // Taken when frame and salt do not fit together. With kBufSize and 16-byte tags they do: 2 + 16
  // + 16383 + 16 is 16417, and a 32-byte salt makes that 16449 of 17408.
  if (!salt_.empty() && buf.size() < *size + salt_.size()) {
    auto wrote = co_await conn_->Write(salt_);
    if (!wrote) {
      w_.reset();
      co_return common::Fail(wrote.error());
    }
    salt_.clear();
  }
  if (!salt_.empty()) {
    // The ranges can overlap, hence memmove. With a 16-byte salt and tag, one byte of payload
    // makes a 35-byte frame, moved up by 16 and sent as 51 bytes.
    std::memmove(buf.data() + salt_.size(), buf.data(), *size);
    std::memcpy(buf.data(), salt_.data(), salt_.size());
    out = buf.first(*size + salt_.size());
  }
  auto wrote = co_await conn_->Write(out);
  if (!wrote) {
    // A salt that never left leaves the direction unmade.
    if (!salt_.empty()) w_.reset();
    co_return common::Fail(wrote.error());
  }
  salt_.clear();
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::State::Write(std::span<const uint8_t> data) {
  if (!w_) {
    auto ok = co_await InitWriter();
    if (!ok) co_return common::Fail(ok.error());
  }
  auto buf = common::buf::Buffer::New(kBufSize);
  auto area = std::span(buf.Data(), kBufSize);
  const size_t tag = w_->TagSize();
  // The loop below would send nothing for empty data, so the empty chunk has its own path.
  if (data.empty()) {
    auto ok = co_await WriteChunk(area, 0);
    if (!ok) co_return common::Fail(ok.error());
    co_return size_t{0};
  }
  for (size_t off = 0; off < data.size();) {
    const size_t n = std::min(data.size() - off, kPayloadSizeMask);
    // Leaves room for the sealed length, as Seal requires. 16384 bytes take two rounds, of 16383
    // and 1.
    std::memcpy(area.data() + 2 + tag, data.data() + off, n);
    auto ok = co_await WriteChunk(area, n);
    if (!ok) co_return common::Fail(ok.error());
    off += n;
  }
  co_return data.size();
}

Task<Result<size_t>> Conn::State::ReadChunk(std::span<uint8_t> dst) {
  auto head = dst.first(r_->HeaderSize());
  auto got = co_await socks5::ReadFull(*conn_, head);
  if (!got) co_return common::Fail(got.error());
  auto n = r_->OpenLength(head);
  if (!n) co_return common::Fail(n.error());
  // Reuses the front of dst: the length is already held in n, so its bytes can be overwritten.
  auto body = dst.first(*n + r_->TagSize());
  got = co_await socks5::ReadFull(*conn_, body);
  if (!got) {
    // The length announced a payload, so an end of stream right here is a cut, not a clean finish.
    if (got.error().Is(errors::ErrEOF)) co_return common::Fail(errors::ErrUnexpectedEOF);
    co_return common::Fail(got.error());
  }
  if (auto ok = r_->OpenPayload(body); !ok) co_return common::Fail(ok.error());
  co_return *n;
}

size_t Conn::State::Drain(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), rbuf_.Len());
  std::memcpy(out.data(), rbuf_.Bytes().data(), n);
  rbuf_.Advance(n);
  if (rbuf_.IsEmpty()) rbuf_ = common::buf::Buffer();
  return n;
}

Task<Result<size_t>> Conn::State::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (!r_) {
    auto ok = co_await InitReader();
    if (!ok) co_return common::Fail(ok.error());
  }
  // Bytes left from the last chunk come before anything new from the wire.
  if (rbuf_.Len() > 0) co_return Drain(buf);
  const size_t tag = r_->TagSize();
  // That is 16399 bytes with a 16-byte tag: the chunk is opened in the caller's own buffer, with
  // no copy. The tag needs room there too, though the result counts just the payload.
  if (buf.size() >= kPayloadSizeMask + tag) co_return co_await ReadChunk(buf);
  auto chunk = common::buf::Buffer::New(kBufSize);
  auto n = co_await ReadChunk(std::span(chunk.Data(), kBufSize));
  if (!n) co_return common::Fail(n.error());
  chunk.Resize(0, *n);
  rbuf_ = std::move(chunk);
  co_return Drain(buf);
}

Task<Result<void>> Conn::ReadBuffer(common::buf::Buffer& buffer) {
  // The qualified call runs common::net::Conn's version without virtual dispatch, past
  // ForwardingConn's.
  return common::net::Conn::ReadBuffer(buffer);
}

Task<Result<void>> Conn::WriteBuffer(common::buf::Buffer& buffer) {
  return common::net::Conn::WriteBuffer(buffer);
}

// Goes to the inner connection directly and sends no empty chunk first.
Task<Result<void>> Conn::CloseWrite() { return conn_->CloseWrite(); }

Task<Result<size_t>> Conn::State::ReadFrom(common::net::Conn& src) {
  if (!w_) {
    auto ok = co_await InitWriter();
    if (!ok) co_return common::Fail(ok.error());
  }
  auto buf = common::buf::Buffer::New(kBufSize);
  auto area = std::span(buf.Data(), kBufSize);
  const size_t tag = w_->TagSize();
  size_t total = 0;
  for (;;) {
    auto got = co_await src.Read(area.subspan(2 + tag, kPayloadSizeMask));
    // A failed read counts as no bytes, so the closing empty chunk is sent before the error is
    // looked at.
    const size_t n = got ? *got : 0;
    auto ok = co_await WriteChunk(area, n);
    if (!ok) co_return common::Fail(ok.error());
    total += n;
    if (!got) {
      if (got.error().Is(errors::ErrEOF)) co_return total;
      co_return common::Fail(got.error());
    }
  }
}

Task<Result<size_t>> Conn::State::WriteTo(common::net::Conn& dst) {
  if (!r_) {
    auto ok = co_await InitReader();
    if (!ok) {
      // A stream that ends before any salt holds no data and counts as finished.
      if (ok.error().Is(errors::ErrEOF)) co_return size_t{0};
      co_return common::Fail(ok.error());
    }
  }
  size_t total = 0;
  for (;;) {
    // Also delivers what an earlier Read left over.
    if (rbuf_.Len() > 0) {
      auto wrote = co_await dst.Write(rbuf_.Bytes());
      if (!wrote) co_return common::Fail(wrote.error());
      total += rbuf_.Len();
      rbuf_ = common::buf::Buffer();
      continue;
    }
    auto chunk = common::buf::Buffer::New(kBufSize);
    auto n = co_await ReadChunk(std::span(chunk.Data(), kBufSize));
    if (!n) {
      // An end between chunks. One inside a chunk arrives as ErrUnexpectedEOF and is reported as a
      // failure.
      if (n.error().Is(errors::ErrEOF)) co_return total;
      co_return common::Fail(n.error());
    }
    chunk.Resize(0, *n);
    rbuf_ = std::move(chunk);
  }
}

}  // namespace transport::shadowsocks::shadowaead
