/*
 * Puts a fixed look-ahead buffer in front of a connection, so that bytes can be peeked, pushed
 * back or injected before normal reads take them. BufReader keeps the unread bytes between r_ and
 * w_; BufferedConn reads through it and writes straight to the inner connection. TakeCached
 * releases a look-ahead that it finds empty, and reads then go directly to the connection until
 * Peek or AppendData makes a new one. Spans from a peek or TakeCached point into the buffer, so
 * use them before the next call that moves or refills it.
 */
#include "common/net/bufio.h"

#include <algorithm>
#include <cstring>

#include "common/buf/buffer.h"

namespace common::net {

namespace bufio {
const Error ErrBufferFull = Error::Sentinel("bufio: buffer full");
const Error ErrNegativeCount = Error::Sentinel("bufio: negative count");
const Error ErrInvalidUnreadByte = Error::Sentinel("bufio: invalid use of UnreadByte");
}  // namespace bufio

namespace {
// A source that keeps answering with nothing is treated as stuck.
constexpr int kMaxConsecutiveEmptyReads = 100;
}  // namespace

// Hands out the stored error once and clears it, so a later read tries the source again.
std::optional<Error> BufReader::TakeErr() {
  auto e = std::move(err_);
  err_.reset();
  return e;
}

// Moves the unread bytes to the front, then reads until the source gives at least one byte or an
// error, which waits in err_ for the caller to take. Callers must leave room, since a full buffer
// would offer the source an empty span.
Task<void> BufReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  for (int i = 0; i < kMaxConsecutiveEmptyReads; i++) {
    auto n = co_await source_->Read(std::span<uint8_t>(buf_.data() + w_, kSize - w_));
    if (!n) {
      err_ = n.error();
      co_return;
    }
    w_ += *n;
    if (*n > 0) co_return;
  }
  err_ = errors::ErrNoProgress;
}

// Makes at most one read of the source, so a short count is normal. Held bytes are served first,
// without touching the source.
Task<Result<size_t>> BufReader::Read(std::span<uint8_t> p) {
  if (p.empty()) {
    if (Buffered() > 0) co_return size_t{0};
    if (auto e = TakeErr()) co_return Fail(*e);
    co_return size_t{0};
  }
  if (r_ == w_) {
    if (auto e = TakeErr()) co_return Fail(*e);
    if (p.size() >= kSize) {
      // Large read into an empty look-ahead: straight from the source.
      auto n = co_await source_->Read(p);
      if (!n) co_return n;
      if (*n > 0) last_byte_ = p[*n - 1];
      co_return n;
    }
    r_ = w_ = 0;
    auto n = co_await source_->Read(std::span<uint8_t>(buf_.data(), kSize));
    if (!n) co_return n;
    if (*n == 0) co_return size_t{0};
    w_ = *n;
  }
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  last_byte_ = buf_[r_ - 1];
  co_return n;
}

Task<Result<uint8_t>> BufReader::ReadByte() {
  while (r_ == w_) {
    if (auto e = TakeErr()) co_return Fail(*e);
    co_await Fill();
  }
  uint8_t c = buf_[r_++];
  last_byte_ = c;
  co_return c;
}

// Only one step back is possible, as last_byte_ is cleared here. With r_ at 0 and bytes held there
// is no slot in front to use. With r_ at 3 and w_ at 5, r_ becomes 2 and the byte is written there
// again, because a large direct read never put it in the buffer.
Result<void> BufReader::UnreadByte() {
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return Fail(bufio::ErrInvalidUnreadByte);
  if (r_ > 0) {
    r_--;
  } else {
    w_ = 1;  // r == w == 0: put the byte back into the empty look-ahead
  }
  buf_[r_] = static_cast<uint8_t>(last_byte_);
  last_byte_ = -1;
  return {};
}

Task<BufReader::PeekResult> BufReader::PeekPartial(int n) {
  if (n < 0) co_return PeekResult{{}, bufio::ErrNegativeCount};
  last_byte_ = -1;
  // More than the look-ahead can hold never waits.
  if (static_cast<size_t>(n) > kSize) co_return PeekResult{{buf_.data() + r_, w_ - r_}, bufio::ErrBufferFull};
  while (w_ - r_ < static_cast<size_t>(n) && !err_) co_await Fill();
  // Taken after the filling loop, because Fill may move the bytes. On a short result they are
  // returned with the error and stay unread.
  std::span<const uint8_t> held(buf_.data() + r_, w_ - r_);
  if (held.size() < static_cast<size_t>(n)) {
    auto e = TakeErr();
    co_return PeekResult{held, e ? *e : bufio::ErrBufferFull};
  }
  co_return PeekResult{held.first(n), std::nullopt};
}

Task<Result<std::span<const uint8_t>>> BufReader::Peek(int n) {
  auto r = co_await PeekPartial(n);
  if (r.err) co_return Fail(*r.err);
  co_return r.data;
}

Task<Result<size_t>> BufReader::Discard(int n) {
  if (n < 0) co_return Fail(bufio::ErrNegativeCount);
  last_byte_ = -1;
  size_t remain = static_cast<size_t>(n);
  for (;;) {
    size_t skip = std::min(remain, Buffered());
    r_ += skip;
    remain -= skip;
    if (remain == 0) co_return static_cast<size_t>(n);
    if (auto e = TakeErr()) co_return Fail(*e);
    co_await Fill();
  }
}

std::span<uint8_t> BufReader::TakeHeld() {
  std::span<uint8_t> held(buf_.data() + r_, w_ - r_);
  r_ = w_;
  if (!held.empty()) last_byte_ = held.back();
  return held;
}

// Takes all the data or none. The held bytes are shifted to the front only when the room after w_
// is too small but the total free room is enough.
bool BufReader::AppendData(std::span<const uint8_t> data) {
  if (data.size() > kSize - (w_ - r_)) return false;
  if (data.size() > kSize - w_) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  std::memcpy(buf_.data() + w_, data.data(), data.size());
  w_ += data.size();
  return true;
}

BufferedConn::BufferedConn(ConnPtr conn, std::shared_ptr<BufReader> reader, bool peeked)
    : conn_(std::move(conn)), r_(std::move(reader)), peeked_(peeked) {}

BufferedConn::~BufferedConn() = default;

BufferedConnPtr NewBufferedConn(ConnPtr conn) {
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(conn)) return b;
  auto* raw = conn.get();
  return std::make_shared<BufferedConn>(std::move(conn), std::make_shared<BufReader>(raw), false);
}

// With nothing held, or with this same reader already inside the connection, a wrapper would add
// nothing, so the connection comes back as it is.
ConnPtr WarpConnWithBioReader(ConnPtr conn, std::shared_ptr<BufReader> reader) {
  if (!reader || reader->Buffered() == 0) return conn;
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(conn); b && b->Reader() == reader.get()) return conn;
  return std::make_shared<BufferedConn>(std::move(conn), std::move(reader), true);
}

// Each read holds the inner connection and the look-ahead in its frame, so dropping the BufferedConn
// while a read is pending frees nothing that the read still touches.
Task<Result<size_t>> BufferedConn::Read(std::span<uint8_t> buf) {
  ConnPtr conn = conn_;
  std::shared_ptr<BufReader> r = r_;
  if (!r) co_return co_await conn->Read(buf);
  co_return co_await r->Read(buf);
}

Task<Result<uint8_t>> BufferedConn::ReadByte() {
  ConnPtr conn = conn_;
  std::shared_ptr<BufReader> r = r_;
  if (!r) {
    uint8_t c;
    auto n = co_await conn->Read(std::span<uint8_t>(&c, 1));
    if (!n) co_return Fail(n.error());
    co_return c;
  }
  co_return co_await r->ReadByte();
}

Result<void> BufferedConn::UnreadByte() {
  if (!r_) return Fail(bufio::ErrInvalidUnreadByte);
  return r_->UnreadByte();
}

Task<BufReader::PeekResult> BufferedConn::Peek(int n) {
  peeked_ = true;
  // A released look-ahead comes back only for a peek, which must hold the bytes somewhere.
  if (!r_) r_ = std::make_shared<BufReader>(conn_.get());
  ConnPtr conn = conn_;
  std::shared_ptr<BufReader> r = r_;
  co_return co_await r->PeekPartial(n);
}

Task<Result<size_t>> BufferedConn::Discard(int n) {
  ConnPtr conn = conn_;
  std::shared_ptr<BufReader> r = r_;
  if (!r) {
    if (n < 0) co_return Fail(bufio::ErrNegativeCount);
    std::array<uint8_t, 512> sink;
    size_t done = 0;
    // Each read asks for no more than is left, so bytes beyond n stay in the connection. For n =
    // 600 the first read asks for 512 and, if that is filled, the second for 88.
    while (done < static_cast<size_t>(n)) {
      auto got = co_await conn->Read(std::span<uint8_t>(sink.data(), std::min(sink.size(), n - done)));
      if (!got) co_return Fail(got.error());
      done += *got;
    }
    co_return done;
  }
  co_return co_await r->Discard(n);
}

bool BufferedConn::AppendData(std::span<const uint8_t> data) {
  if (!r_) r_ = std::make_shared<BufReader>(conn_.get());
  return r_->AppendData(data);
}

// The first call hands out the bytes and keeps r_, whose storage the span uses; a later call that
// finds none held frees it.
std::span<uint8_t> BufferedConn::TakeCached() {
  if (r_ && r_->Buffered() > 0) return r_->TakeHeld();
  r_.reset();
  return {};
}

std::optional<buf::Buffer> BufferedConn::ReadCached() {
  auto held = TakeCached();
  if (held.empty()) return std::nullopt;
  return buf::Buffer::As(held);
}

// Held bytes go out alone, without waiting for more from the connection. With none held, the
// connection fills the caller's buffer itself, which avoids a copy through the look-ahead.
Task<Result<void>> BufferedConn::ReadBuffer(buf::Buffer& buffer) {
  ConnPtr conn = conn_;
  std::shared_ptr<BufReader> r = r_;
  if (r && r->Buffered() > 0) {
    auto n = co_await r->Read(buffer.FreeBytes());
    if (!n) co_return Fail(n.error());
    buffer.Extend(*n);
    co_return Result<void>{};
  }
  co_return co_await conn->ReadBuffer(buffer);
}

Task<Result<size_t>> BufferedConn::Write(std::span<const uint8_t> buf) { return conn_->Write(buf); }
Task<Result<void>> BufferedConn::WriteBuffer(buf::Buffer& buffer) { return conn_->WriteBuffer(buffer); }
Task<Result<void>> BufferedConn::CloseWrite() { return conn_->CloseWrite(); }
Result<void> BufferedConn::Close() { return conn_->Close(); }
Addr BufferedConn::LocalAddr() const { return conn_->LocalAddr(); }
Addr BufferedConn::RemoteAddr() const { return conn_->RemoteAddr(); }
Result<void> BufferedConn::SetDeadline(Deadline t) { return conn_->SetDeadline(t); }
Result<void> BufferedConn::SetReadDeadline(Deadline t) { return conn_->SetReadDeadline(t); }
Result<void> BufferedConn::SetWriteDeadline(Deadline t) { return conn_->SetWriteDeadline(t); }

}  // namespace common::net
