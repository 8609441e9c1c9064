/*
 * Runs the stream format over an inner connection, with separate state for each direction. Conn is
 * a thin shell: its reads and writes start a coroutine that shares ownership of State, where the
 * work is done. The first read or write sets up its direction by exchanging the IV and creating
 * the keystream; later calls continue that keystream, so bytes must pass through it once and in
 * order. ReadFrom and WriteTo relay whole streams through the same state.
 */
#include "transport/shadowsocks/shadowstream/stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/crypto/digest.h"
#include "transport/socks5/stream.h"

namespace transport::shadowsocks::shadowstream {

using common::Result;
using common::net::Task;
namespace errors = common::errors;

// The reading side touches only read_iv_ and r_, the writing side only write_iv_ and w_, which
// lets one reader and one writer overlap. Two writers would share one buffer and one keystream,
// and so would corrupt each other.
class Conn::State {
 public:
  State(common::net::ConnPtr inner, CipherPtr cipher) : conn_(std::move(inner)), cipher_(std::move(cipher)) {}

  Result<std::vector<uint8_t>> ObtainWriteIV();
  Task<Result<std::vector<uint8_t>>> ObtainReadIV();
  Task<Result<size_t>> Read(std::span<uint8_t> buf);
  Task<Result<size_t>> Write(std::span<const uint8_t> data);
  Task<Result<size_t>> ReadFrom(common::net::Conn& src);
  Task<Result<size_t>> WriteTo(common::net::Conn& dst);

 private:
  // Allocated once the direction's IV is settled, so a null r_ or w_ means that setup is still to
  // be done.
  struct Direction {
    lib::crypto::KeystreamPtr stream;
    std::array<uint8_t, kWorkBufSize> buf;
  };

  Task<Result<void>> InitReader();
  Task<Result<void>> InitWriter();
  Task<Result<void>> WriteWork(size_t n);

  common::net::ConnPtr conn_;
  CipherPtr cipher_;
  std::vector<uint8_t> read_iv_;
  std::vector<uint8_t> write_iv_;
  std::unique_ptr<Direction> r_;
  std::unique_ptr<Direction> w_;
};

namespace {

// These wrappers take the shared_ptr by value, so the coroutine frame owns a reference until it
// finishes. A member coroutine called directly would hold just a bare `this`, which could dangle
// if the Conn were dropped during a read.
Task<Result<std::vector<uint8_t>>> ObtainReadIVOn(std::shared_ptr<Conn::State> s) {
  co_return co_await s->ObtainReadIV();
}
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

// The base is initialized first and gets `inner` as an lvalue; only then is it moved into State.
// Both need the connection.
Conn::Conn(common::net::ConnPtr inner, CipherPtr cipher)
    : common::net::ForwardingConn(inner),
      state_(std::make_shared<State>(std::move(inner), std::move(cipher))) {}

Conn::~Conn() = default;

Result<std::vector<uint8_t>> Conn::ObtainWriteIV() { return state_->ObtainWriteIV(); }
Task<Result<std::vector<uint8_t>>> Conn::ObtainReadIV() { return ObtainReadIVOn(state_); }
Task<Result<size_t>> Conn::Read(std::span<uint8_t> buf) { return ReadOn(state_, buf); }
Task<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) { return WriteOn(state_, buf); }
Task<Result<size_t>> Conn::ReadFrom(common::net::Conn& src) { return ReadFromOn(state_, src); }
Task<Result<size_t>> Conn::WriteTo(common::net::Conn& dst) { return WriteToOn(state_, dst); }

Result<std::vector<uint8_t>> Conn::State::ObtainWriteIV() {
  // An empty write_iv_ means none has been drawn. It is stored only after RandomBytes succeeds, so
  // a failure leaves nothing half-filled to be returned later.
  if (write_iv_.size() == cipher_->IVSize()) return write_iv_;
  std::vector<uint8_t> iv(cipher_->IVSize());
  if (auto ok = lib::crypto::RandomBytes(iv); !ok) return common::Fail(ok.error());
  write_iv_ = std::move(iv);
  return write_iv_;
}

Task<Result<std::vector<uint8_t>>> Conn::State::ObtainReadIV() {
  if (read_iv_.size() == cipher_->IVSize()) co_return read_iv_;
  std::vector<uint8_t> iv(cipher_->IVSize());
  // Asks for exactly the IV's length, so the first data byte stays in the inner connection for
  // Read.
  auto got = co_await socks5::ReadFull(*conn_, iv);
  if (!got) co_return common::Fail(got.error());
  read_iv_ = std::move(iv);
  co_return read_iv_;
}

Task<Result<void>> Conn::State::InitWriter() {
  auto iv = ObtainWriteIV();
  if (!iv) co_return common::Fail(iv.error());
  auto wrote = co_await conn_->Write(*iv);
  if (!wrote) co_return common::Fail(wrote.error());
  auto stream = cipher_->Encrypter(*iv);
  if (!stream) co_return common::Fail(stream.error());
  // w_ is set last: if sending the IV fails it stays null, and the next write comes back here and
  // sends the same cached IV.
  w_ = std::make_unique<Direction>();
  w_->stream = std::move(*stream);
  co_return Result<void>{};
}

Task<Result<void>> Conn::State::InitReader() {
  auto iv = co_await ObtainReadIV();
  if (!iv) co_return common::Fail(iv.error());
  auto stream = cipher_->Decrypter(*iv);
  if (!stream) co_return common::Fail(stream.error());
  r_ = std::make_unique<Direction>();
  r_->stream = std::move(*stream);
  co_return Result<void>{};
}

// Encrypts the first `n` bytes of w_->buf in place and sends them; `n` must not exceed
// kWorkBufSize. The keystream has moved on by the time the write can fail, so the same bytes
// cannot simply be sent again.
Task<Result<void>> Conn::State::WriteWork(size_t n) {
  auto work = std::span(w_->buf).first(n);
  if (auto ok = w_->stream->Xor(work, work); !ok) co_return common::Fail(ok.error());
  auto wrote = co_await conn_->Write(work);
  if (!wrote) co_return common::Fail(wrote.error());
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::State::Write(std::span<const uint8_t> data) {
  // Runs even for empty `data`, so an empty first write still sends the IV.
  if (!w_) {
    auto ok = co_await InitWriter();
    if (!ok) co_return common::Fail(ok.error());
  }
  for (size_t off = 0; off < data.size();) {
    const size_t n = std::min(data.size() - off, kWorkBufSize);
    // The caller's bytes are const, so they are encrypted in a copy. 5000 bytes go out as 2048,
    // 2048 and 904.
    std::memcpy(w_->buf.data(), data.data() + off, n);
    auto ok = co_await WriteWork(n);
    if (!ok) co_return common::Fail(ok.error());
    off += n;
  }
  co_return data.size();
}

Task<Result<size_t>> Conn::State::Read(std::span<uint8_t> buf) {
  // Returns before setup, so an empty read does not wait for the peer's IV.
  if (buf.empty()) co_return size_t{0};
  if (!r_) {
    auto ok = co_await InitReader();
    if (!ok) co_return common::Fail(ok.error());
  }
  auto n = co_await conn_->Read(buf);
  if (!n) co_return common::Fail(n.error());
  auto got = buf.first(*n);
  // Decrypts just the bytes that arrived, in the caller's buffer. Covering the unfilled rest would
  // advance the keystream too far and garble the next read.
  if (auto ok = r_->stream->Xor(got, got); !ok) co_return common::Fail(ok.error());
  co_return *n;
}

// Names the common::net::Conn version explicitly, passing over ForwardingConn; bytes taken
// straight from the inner connection would still be encrypted. WriteBuffer does the same for
// sending.
Task<Result<void>> Conn::ReadBuffer(common::buf::Buffer& buffer) {
  return common::net::Conn::ReadBuffer(buffer);
}

Task<Result<void>> Conn::WriteBuffer(common::buf::Buffer& buffer) {
  return common::net::Conn::WriteBuffer(buffer);
}

// Nothing needs flushing, as Write holds no data back. If nothing was ever written, the stream
// ends without an IV.
Task<Result<void>> Conn::CloseWrite() { return conn_->CloseWrite(); }

Task<Result<size_t>> Conn::State::ReadFrom(common::net::Conn& src) {
  if (!w_) {
    auto ok = co_await InitWriter();
    if (!ok) co_return common::Fail(ok.error());
  }
  size_t total = 0;
  for (;;) {
    // Reads straight into the work buffer, which saves the copy that Write makes. The IV has gone
    // out by now, so a source that ends at once still costs an IV and returns 0.
    auto got = co_await src.Read(w_->buf);
    if (!got) {
      if (got.error().Is(errors::ErrEOF)) co_return total;
      co_return common::Fail(got.error());
    }
    auto ok = co_await WriteWork(*got);
    if (!ok) co_return common::Fail(ok.error());
    total += *got;
  }
}

Task<Result<size_t>> Conn::State::WriteTo(common::net::Conn& dst) {
  if (!r_) {
    auto ok = co_await InitReader();
    if (!ok) {
      // A peer that closes without sending an IV counts as an empty stream, not as a failure.
      if (ok.error().Is(errors::ErrEOF)) co_return size_t{0};
      co_return common::Fail(ok.error());
    }
  }
  size_t total = 0;
  for (;;) {
    auto n = co_await conn_->Read(r_->buf);
    if (!n) {
      if (n.error().Is(errors::ErrEOF)) co_return total;
      co_return common::Fail(n.error());
    }
    auto got = std::span(r_->buf).first(*n);
    if (auto ok = r_->stream->Xor(got, got); !ok) co_return common::Fail(ok.error());
    auto wrote = co_await dst.Write(got);
    if (!wrote) co_return common::Fail(wrote.error());
    // Counts plaintext that `dst` has accepted; the IV is not included.
    total += *n;
  }
}

}  // namespace transport::shadowsocks::shadowstream
