/*
 * Runs a TLS session over an inner byte stream: the session object does the protocol work in
 * memory, and the coroutines here move its bytes to and from the connection. Incoming bytes go
 * through Fill into the session, which Advance then processes; outgoing bytes are collected with
 * TakeOutput under the mutex and sent by Flush after it is released. Read, Write and KeyUpdate run
 * the handshake first if it has not completed, while CloseWrite refuses to start one. A caller can
 * take over reading through TakeReadAhead, after which reads through the stream fail.
 */
#include "lib/tls/stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <optional>

#include "common/context_asio.h"
#include "common/sync/mutex.h"
#include "lib/tls/session.h"

namespace lib::tls {

const common::Error ErrTakeoverDuringRead =
    common::Error::Sentinel("tls: takeover while a read is in flight");
const common::Error ErrReadTakenOver = common::Error::Sentinel("tls: read after takeover");

// Coroutines hold this through a shared_ptr passed by value, so the state outlives the Stream
// while an operation is still suspended.
struct Stream::Impl {
  common::net::ConnPtr inner;
  mutable std::mutex mu;  // guards session; never held across a suspension
  std::unique_ptr<Session> session;
  // Held across suspensions, unlike mu, so one coroutine drives the handshake while others wait
  // for its outcome.
  common::sync::Mutex handshake_lock;
  bool handshake_done = false;  // under mu
  // Read and written under handshake_lock, not mu. Once set it is never cleared, so later callers
  // get the same failure without touching the connection.
  std::optional<common::Error> handshake_error;
  int inner_reads = 0;      // reads of `inner` in flight, under mu
  // Set by TakeReadAhead and never reset.
  bool taken_over = false;  // under mu
  std::vector<uint8_t> read_buf = std::vector<uint8_t>(kMaxCiphertext12 + kRecordHeaderSize);
};

using ImplPtr = std::shared_ptr<Stream::Impl>;

namespace {

using common::Result;
using common::net::Task;

Task<Result<void>> Flush(ImplPtr s, std::vector<uint8_t> out) {
  if (out.empty()) co_return Result<void>{};
  auto w = co_await s->inner->Write(out);
  if (!w) co_return common::Fail(w.error());
  co_return Result<void>{};
}

// Reads once from the inner stream into the session. End of stream inside a record is a truncation.
Task<Result<void>> Fill(ImplPtr s) {
  {
    std::lock_guard lock(s->mu);
    // Checked in the same critical section as the increment, so a takeover either sees this read
    // counted and is refused, or comes first and stops the read here.
    if (s->taken_over) co_return common::Fail(ErrReadTakenOver);
    ++s->inner_reads;
  }
  auto n = co_await s->inner->Read(s->read_buf);
  std::lock_guard lock(s->mu);
  --s->inner_reads;
  if (!n) {
    // With three bytes of a record header still unread, end of stream becomes ErrUnexpectedEOF;
    // with nothing left over, ErrEOF passes through unchanged.
    if (n.error().Is(common::errors::ErrEOF) && !s->session->UnreadRaw().empty()) {
      co_return common::Fail(common::errors::ErrUnexpectedEOF);
    }
    co_return common::Fail(n.error());
  }
  s->session->Feed(std::span<const uint8_t>(s->read_buf).first(*n));
  co_return Result<void>{};
}

Task<Result<void>> RunHandshake(ImplPtr s) {
  std::vector<uint8_t> out;
  Result<void> r;
  {
    std::lock_guard lock(s->mu);
    r = s->session->Start();
    out = s->session->TakeOutput();
  }
  // Output is flushed before r is checked, so whatever the session queued while failing still
  // reaches the peer. The session's own error then takes precedence over a flush error.
  auto f = co_await Flush(s, std::move(out));
  if (!r) co_return r;
  if (!f) co_return f;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      // Tested before each Fill, so no read is started for bytes the peer may never send once the
      // handshake is complete.
      if (s->session->HandshakeDone()) co_return Result<void>{};
    }
    auto got = co_await Fill(s);
    if (!got) {
      if (got.error().Is(common::errors::ErrEOF))
        co_return common::Fail(common::Error::Wrap("tls: handshake: EOF", got.error()));
      co_return got;
    }
    {
      std::lock_guard lock(s->mu);
      r = s->session->Advance();
      out = s->session->TakeOutput();
    }
    auto w = co_await Flush(s, std::move(out));
    if (!r) co_return r;
    if (!w) co_return w;
  }
}

// Closes the inner stream when the context ends first, which wakes the handshake's pending I/O.
Task<common::Error> CloseWhenDone(common::Context ctx, common::net::ConnPtr inner) {
  common::Error e = co_await common::Wait(ctx);
  // The wait also ends when the handshake finished first and cancelled it.
  if (ctx.Err()) (void)inner->Close();
  co_return e;
}

// Completes the handshake once for all callers. The first check is a fast path; the second, under
// handshake_lock, catches a handshake that finished while this caller was waiting.
Task<Result<void>> EnsureHandshake(ImplPtr s, common::Context ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  {
    std::lock_guard lock(s->mu);
    if (s->handshake_done) co_return Result<void>{};
  }
  // Waiting uses the caller's own context, so giving up here leaves the handshake running in
  // another coroutine undisturbed.
  auto locked = co_await s->handshake_lock.Lock(ctx);
  if (!locked) co_return locked;
  common::sync::Mutex::Guard guard(&s->handshake_lock);
  if (s->handshake_error) co_return common::Fail(*s->handshake_error);
  {
    std::lock_guard lock(s->mu);
    if (s->handshake_done) co_return Result<void>{};
  }
  // Returns without recording handshake_error: nothing has been sent yet, so a later call with a
  // live context can still try.
  if (auto e = ctx.Err()) co_return common::Fail(*e);
  auto handshake = RunHandshake(s);
  auto watching = CloseWhenDone(ctx, s->inner);
  // The first branch to finish cancels the other; index 0 is the handshake and index 1 is the
  // context wait.
  auto raced = co_await (std::move(handshake) || std::move(watching));
  Result<void> r;
  if (raced.index() == 0) {
    r = std::get<0>(std::move(raced));
    if (!r) {
      // Closing the inner stream makes pending I/O fail, so the context's error replaces that
      // secondary one as the cause.
      if (auto e = ctx.Err()) r = common::Fail(*e);
    }
  } else {
    r = common::Fail(std::get<1>(raced));
  }
  if (!r) {
    // A handshake that has begun cannot be restarted on the same session, so even a cancellation
    // is remembered.
    s->handshake_error = r.error();
    co_return r;
  }
  std::lock_guard lock(s->mu);
  s->handshake_done = true;
  co_return Result<void>{};
}

Task<Result<size_t>> DoRead(ImplPtr s, std::span<uint8_t> buf) {
  // A zero count from the session means more input is needed, so an empty buffer must return
  // before the loop.
  if (buf.empty()) co_return size_t{0};
  auto background = common::Context::Background();
  auto h = co_await EnsureHandshake(s, std::move(background));
  if (!h) co_return common::Fail(h.error());
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      // Repeated on every pass because a takeover can happen between Fill returning and this lock
      // being acquired.
      if (s->taken_over) co_return common::Fail(ErrReadTakenOver);
      Session& ses = *s->session;
      // Buffered plaintext is delivered before PeerClosed is consulted, so data that arrived ahead
      // of the peer's close is not lost.
      size_t n = ses.Read(buf);
      if (n > 0) co_return n;
      if (ses.PeerClosed()) co_return common::Fail(common::errors::ErrEOF);
      auto r = ses.Advance();
      if (!r) co_return common::Fail(r.error());
      n = ses.Read(buf);
      if (n > 0) co_return n;
      if (ses.PeerClosed()) co_return common::Fail(common::errors::ErrEOF);
    }
    auto got = co_await Fill(s);
    if (!got) co_return common::Fail(got.error());
  }
}

// Returns the full size or an error; a failure on a later slice does not report the bytes already
// sent.
Task<Result<size_t>> DoWrite(ImplPtr s, std::span<const uint8_t> buf) {
  auto background = common::Context::Background();
  auto h = co_await EnsureHandshake(s, std::move(background));
  if (!h) co_return common::Fail(h.error());
  // Large writes go out in slices so that the sealed copy stays small.
  constexpr size_t kSlice = 16 * kMaxPlaintext;
  size_t done = 0;
  // A buffer of 40 * kMaxPlaintext goes out as slices of 16, 16 and 8 times that size. An empty
  // buffer still makes one pass through the session.
  do {
    const auto part = buf.subspan(done, std::min(kSlice, buf.size() - done));
    std::vector<uint8_t> out;
    Result<void> r;
    {
      std::lock_guard lock(s->mu);
      r = s->session->Write(part);
      out = s->session->TakeOutput();
    }
    auto f = co_await Flush(s, std::move(out));
    if (!r) co_return common::Fail(r.error());
    if (!f) co_return common::Fail(f.error());
    done += part.size();
  } while (done < buf.size());
  co_return buf.size();
}

Task<Result<void>> DoKeyUpdate(ImplPtr s, bool request_peer) {
  auto background = common::Context::Background();
  auto h = co_await EnsureHandshake(s, std::move(background));
  if (!h) co_return h;
  std::vector<uint8_t> out;
  Result<void> r;
  {
    std::lock_guard lock(s->mu);
    r = s->session->KeyUpdate(request_peer);
    out = s->session->TakeOutput();
  }
  auto f = co_await Flush(s, std::move(out));
  if (!r) co_return r;
  co_return f;
}

Task<Result<void>> DoCloseWrite(ImplPtr s) {
  std::vector<uint8_t> out;
  {
    std::lock_guard lock(s->mu);
    // Fails instead of starting a handshake just to close.
    if (!s->handshake_done) co_return common::Fail("tls: CloseWrite before handshake");
    s->session->CloseNotify();
    out = s->session->TakeOutput();
  }
  co_return co_await Flush(s, std::move(out));
}

}  // namespace

common::Result<std::shared_ptr<Stream>> Stream::Client(common::net::ConnPtr inner, ClientConfig config) {
  auto s = Session::NewClient(std::move(config));
  if (!s) return common::Fail(s.error());
  auto impl = std::make_shared<Impl>();
  impl->inner = std::move(inner);
  impl->session = std::move(*s);
  return std::shared_ptr<Stream>(new Stream(std::move(impl)));
}

common::Result<std::shared_ptr<Stream>> Stream::Server(common::net::ConnPtr inner, ServerConfig config) {
  auto s = Session::NewServer(std::move(config));
  if (!s) return common::Fail(s.error());
  auto impl = std::make_shared<Impl>();
  impl->inner = std::move(inner);
  impl->session = std::move(*s);
  return std::shared_ptr<Stream>(new Stream(std::move(impl)));
}

Stream::~Stream() = default;

common::net::Task<common::Result<void>> Stream::Handshake(common::Context ctx) {
  return EnsureHandshake(impl_, std::move(ctx));
}

ConnectionInfo Stream::Info() const {
  std::lock_guard lock(impl_->mu);
  return impl_->session->Info();
}

common::net::Task<common::Result<void>> Stream::KeyUpdate(bool request_peer) {
  return DoKeyUpdate(impl_, request_peer);
}

void Stream::SetMaxFragment(size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->session->SetMaxFragment(n);
}

// Leaves taken_over unset, so reads through the stream may continue, unlike TakeReadAhead.
std::vector<uint8_t> Stream::TakePendingPlaintext() {
  std::lock_guard lock(impl_->mu);
  return impl_->session->TakePendingPlaintext();
}

std::vector<uint8_t> Stream::TakeUnreadRaw() {
  std::lock_guard lock(impl_->mu);
  return impl_->session->TakeUnreadRaw();
}

size_t Stream::PendingPlaintextSize() const {
  std::lock_guard lock(impl_->mu);
  return impl_->session->PendingPlaintext().size();
}

size_t Stream::UnreadRawSize() const {
  std::lock_guard lock(impl_->mu);
  return impl_->session->UnreadRaw().size();
}

// Hands over decrypted and still raw bytes under one lock, together with the flag that stops
// further reads. A refusal changes nothing, so the caller may retry once the read ends. Writes do
// not check the flag.
common::Result<ReadAhead> Stream::TakeReadAhead() {
  std::lock_guard lock(impl_->mu);
  if (impl_->inner_reads > 0) return common::Fail(ErrTakeoverDuringRead);
  impl_->taken_over = true;
  return ReadAhead{impl_->session->TakePendingPlaintext(), impl_->session->TakeUnreadRaw()};
}

const common::net::ConnPtr& Stream::NetConn() const { return impl_->inner; }

common::net::Task<common::Result<size_t>> Stream::Read(std::span<uint8_t> buf) { return DoRead(impl_, buf); }
common::net::Task<common::Result<size_t>> Stream::Write(std::span<const uint8_t> buf) {
  return DoWrite(impl_, buf);
}
// Acts on the inner stream directly; a caller that wants the close notification sent awaits
// CloseWrite first.
common::Result<void> Stream::Close() { return impl_->inner->Close(); }
common::net::Addr Stream::LocalAddr() const { return impl_->inner->LocalAddr(); }
common::net::Addr Stream::RemoteAddr() const { return impl_->inner->RemoteAddr(); }
// Deadlines apply to the inner stream's I/O, so they also bound a handshake started by Read or
// Write, which runs with a background context.
common::Result<void> Stream::SetDeadline(common::net::Deadline t) { return impl_->inner->SetDeadline(t); }
common::Result<void> Stream::SetReadDeadline(common::net::Deadline t) {
  return impl_->inner->SetReadDeadline(t);
}
common::Result<void> Stream::SetWriteDeadline(common::net::Deadline t) {
  return impl_->inner->SetWriteDeadline(t);
}
common::net::Task<common::Result<void>> Stream::CloseWrite() { return DoCloseWrite(impl_); }
// The pointer is borrowed; ownership stays with the shared state.
common::net::Conn* Stream::Upstream() { return impl_->inner.get(); }

}  // namespace lib::tls
