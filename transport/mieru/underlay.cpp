/*
 * Carries many sessions over one stream connection. Run reads bytes, the reader cuts them into
 * segments and Handle routes each by session id; data lands in the session's Inbox, and Pump moves
 * it into the pipe that Session::Read drains, acking as it is consumed. Writes take the other
 * path: WriteData waits for the peer's window, then WriteSegment seals and sends under one lock. A
 * session keeps its underlay alive while the table holds sessions weakly, so dropping the last
 * handle closes a session. A server learns its key from the client's first segment and cannot send
 * before that.
 */
#include "transport/mieru/underlay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <deque>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/digest.h"
#include "transport/mieru/session_id.h"

namespace transport::mieru {

namespace asio = boost::asio;
namespace net = common::net;
namespace errors = common::errors;
using common::Fail;
using common::Result;
using net::Task;

int64_t SystemUnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int64_t kReplayWindow = 600;  // seconds a nonce is remembered
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

}  // namespace

bool FreshTimestamp(const Metadata& m, int64_t unix_seconds) {
  // Both sides are widened to signed values first, so a sender whose clock is behind gives a small
  // negative skew (100 - 103 = -3) rather than a huge unsigned one.
  const int64_t skew = static_cast<int64_t>(m.timestamp) - static_cast<int64_t>(MinutesOf(unix_seconds));
  return skew <= kMaxSkewMinutes && skew >= -kMaxSkewMinutes;
}

// Checks and records in one step under the lock, so of two callers with the same nonce just one
// gets false. A repeat does not refresh the time the nonce was first stored.
bool ReplayCache::Seen(std::span<const uint8_t, kNonceSize> nonce) {
  Nonce n{};
  std::memcpy(n.data(), nonce.data(), kNonceSize);
  const int64_t now = now_();
  std::lock_guard l(mu_);
  // The oldest entries go first, either for age or to make room for one more. At now = 1000 a
  // nonce stored at 399 is dropped and one stored at 400 stays. Both indexes must lose the same
  // entry, or the capacity test and the time order would drift apart.
  while (!by_time_.empty() && (by_time_.begin()->first < now - kReplayWindow || seen_.size() >= capacity_)) {
    seen_.erase(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
  }
  if (seen_.contains(n)) return true;
  seen_.emplace(n, now);
  by_time_.emplace(now, n);
  return false;
}

// Finds the user behind a new connection by trial: each user whose hint matches is tried with the
// keys of the time slots near now, and the key that opens the sealed metadata is the right one.
// The returned function shares ownership of `auth`.
KeyFinder NewServerKeyFinder(std::shared_ptr<const ServerAuth> auth) {
  return [auth](std::span<const uint8_t, kNonceSize> nonce,
                std::span<const uint8_t, kSealedMetadataSize> sealed) -> std::optional<FoundKey> {
    const int64_t now = auth->now();
    Nonce n{};
    std::memcpy(n.data(), nonce.data(), kNonceSize);
    for (const auto& user : auth->users) {
      // Deriving keys and trying to open with them costs far more than comparing the hint, so
      // users that cannot match are skipped first.
      if (!MatchesUserHint(nonce, user.name)) continue;
      for (int64_t slot : CandidateSlots(now)) {
        const Key key = DeriveKey(user.hashed_password, slot);
        Cipher c(key, n);
        std::array<uint8_t, kMetadataSize> plain{};
        if (!c.Open(sealed, plain)) continue;
        auto m = DecodeMetadata(plain);
        // Once a key has opened the metadata no other user or slot can fit, so a failure from here
        // on ends the search instead of moving to the next candidate.
        if (!m) return std::nullopt;
        if (!FreshTimestamp(*m, now)) return std::nullopt;
        // Asked last on purpose: a check such as ReplayCache::Seen also records the nonce, and in
        // this place only nonces of authenticated, fresh segments take up room in it.
        if (auth->seen && auth->seen(nonce)) return std::nullopt;
        return FoundKey{key, user.name};
      }
    }
    return std::nullopt;
  };
}

// ---- Session ----

struct Session::Inbox {
  std::mutex mu;
  std::deque<std::vector<uint8_t>> queue;
  bool closed = false;
  std::optional<common::Error> reason;  // none: end of stream
  common::sync::Event ready;

  // False when the peer overran the window.
  bool Push(std::vector<uint8_t> data) {
    {
      std::lock_guard l(mu);
      // Data that arrives after the close is dropped but reported as accepted, since a false
      // result would make Handle fail and end the whole underlay.
      if (closed) return true;
      // A peer that keeps to the window has at most kWindow unacked segments, and whatever is
      // queued here is still unacked, so a full queue means it sent too much.
      if (queue.size() >= kWindow) return false;
      queue.push_back(std::move(data));
    }
    ready.Set();
    return true;
  }
  void Close(std::optional<common::Error> why) {
    {
      std::lock_guard l(mu);
      // The first close decides the reason; a local Close after the peer's normal close still
      // leaves the reader with an end of stream.
      if (closed) return;
      closed = true;
      reason = std::move(why);
    }
    ready.Set();
  }
};

Session::Session(uint32_t id, std::shared_ptr<Underlay> u)
    : id_(id), u_(std::move(u)), inbox_(std::make_shared<Inbox>()) {
  auto [r, w] = anytls::pipe::Pipe();
  pipe_r_ = std::move(r);
  pipe_w_ = std::move(w);
}

Session::~Session() { (void)Close(); }

Task<Result<size_t>> Session::Read(std::span<uint8_t> buf) {
  // Holds the session for as long as the coroutine is suspended, even if the caller drops its own
  // handle meanwhile.
  auto self = shared_from_this();
  co_return co_await pipe_r_->Read(buf);
}

Task<Result<size_t>> Session::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  if (closed_.load()) co_return Fail(errors::ErrClosedPipe);
  if (peer_closed_.load()) co_return Fail(errors::ErrClosedPipe);
  if (write_deadline_.Passed()) co_return Fail(errors::ErrTimeout);
  co_return co_await u_->WriteData(*this, buf);
}

Result<void> Session::Close() {
  // Makes a second call harmless, which the destructor relies on after an explicit Close.
  if (closed_.exchange(true)) return {};
  (void)pipe_r_->Close();
  inbox_->Close(errors::ErrClosedPipe);
  // Anyone waiting in WaitOpened or WaitWindow is released and then finds closed_ already set.
  opened_.Set();
  window_open_.Set();
  u_->SessionClosed(*this);
  return {};
}

// Ends the session from the peer's or the underlay's side. It leaves closed_ and the pipe alone,
// so queued data can still be read, and the owner's later Close still removes the table entry and
// sends the closing segment.
void Session::CloseLocally(std::optional<common::Error> reason) {
  peer_closed_.store(true);
  inbox_->Close(std::move(reason));
  opened_.Set();
  window_open_.Set();
}

// The signed difference orders numbers across the wrap: with peer_unack_ at 0xFFFFFFFE, an unack
// of 5 is 7 ahead and is taken, while one of 0xFFFFFFF0 is 14 behind and is ignored.
void Session::OnAck(uint32_t unack, uint16_t window) {
  {
    std::lock_guard l(window_mu_);
    // Sequence numbers wrap; an ack never moves back.
    if (static_cast<int32_t>(unack - peer_unack_) > 0) peer_unack_ = unack;
    peer_window_ = std::min<uint32_t>(window, kWindow);
  }
  window_open_.Set();
}

Task<Result<void>> Session::WaitWindow() {
  for (;;) {
    {
      std::lock_guard l(window_mu_);
      if (closed_.load() || peer_closed_.load()) co_return Fail(errors::ErrClosedPipe);
      // The unsigned difference is the number of segments in flight. With 70 sent, 6 acked and a
      // window of 64 the writer waits; an ack of 7 lets it go on. A window of zero counts as one,
      // so a single segment may still go out.
      if (send_seq_ - peer_unack_ < std::max<uint32_t>(peer_window_, 1)) co_return Result<void>{};
      // Reset under the mutex that OnAck updates the numbers under: an ack that comes after the
      // test sets the event after this reset, so its wake-up is not lost.
      window_open_.Reset();
    }
    auto w = co_await window_open_.Wait();
    if (!w) co_return w;
    if (write_deadline_.Passed()) co_return Fail(errors::ErrTimeout);
  }
}

// Moves segments from the inbox to the reader's pipe. It holds the inbox and the writer but
// neither the session nor the underlay, so a running pump does not keep an abandoned session from
// being destroyed.
Task<void> Session::Pump(std::shared_ptr<Inbox> in, std::shared_ptr<anytls::pipe::PipeWriter> w,
                         std::weak_ptr<Underlay> weak, uint32_t id) {
  uint32_t consumed = 0, acked = 0;
  for (;;) {
    std::vector<uint8_t> data;
    {
      std::lock_guard l(in->mu);
      // The queue is looked at before the closed flag, so data received before the close is
      // delivered before the end.
      if (!in->queue.empty()) {
        data = std::move(in->queue.front());
        in->queue.pop_front();
      } else if (in->closed) {
        break;
      } else {
        in->ready.Reset();
      }
    }
    // Handle never queues an empty payload, so empty data here means that the queue had nothing.
    if (data.empty()) {
      (void)co_await in->ready.Wait();
      continue;
    }
    // Rendezvous: returns once the reader has taken every byte (or the session closed).
    auto r = co_await w->Write(data);
    if (!r) break;
    ++consumed;
    // Acks follow what the reader has taken, not what has arrived, so a slow reader in the end
    // stops the peer. The count of consumed segments doubles as the next sequence number expected,
    // as the stream keeps them in order.
    if (consumed - acked >= kAckEvery) {
      auto u = weak.lock();
      if (!u) break;
      Metadata m =
          u->NewMeta(u->is_client_ ? ProtocolType::AckClientToServer : ProtocolType::AckServerToClient, id);
      m.unack_seq = consumed;
      m.window = kWindow;
      acked = consumed;
      const std::span<const uint8_t> none;
      auto sent = co_await u->WriteSegment(m, none);
      if (!sent) break;
    }
  }
  std::optional<common::Error> reason;
  {
    std::lock_guard l(in->mu);
    reason = in->reason;
  }
  // A reason reaches the reader as an error; without one it sees a normal end of stream.
  if (reason) {
    (void)w->CloseWithError(*reason);
  } else {
    (void)w->Close();
  }
}

net::Addr Session::LocalAddr() const { return u_->conn_->LocalAddr(); }
net::Addr Session::RemoteAddr() const { return u_->conn_->RemoteAddr(); }
Result<void> Session::SetDeadline(net::Deadline t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}
Result<void> Session::SetReadDeadline(net::Deadline t) { return pipe_r_->SetReadDeadline(t); }
Result<void> Session::SetWriteDeadline(net::Deadline t) {
  write_deadline_.Set(t);
  return {};
}

Task<Result<void>> Session::WaitOpened(common::Context ctx) {
  auto self = shared_from_this();
  auto w = co_await opened_.Wait(std::move(ctx));
  if (!w) co_return w;
  // The status is tested before the closed flags because a refusal also closes the session, and
  // the caller should get the more exact error.
  if (const uint8_t st = open_status_.load(); st != 0) {
    co_return Fail(common::Errorf("mieru: server refused the session with status {}", st));
  }
  if (peer_closed_.load() || closed_.load()) co_return Fail("mieru: session closed before it opened");
  co_return Result<void>{};
}

// ---- Underlay ----

Underlay::Underlay(net::ConnPtr conn, bool is_client, Clock now)
    : conn_(std::move(conn)), is_client_(is_client), now_(std::move(now)) {
  uint8_t seed[8];
  (void)lib::crypto::RandomBytes(seed);
  std::memcpy(&rng_, seed, 8);
  // A xorshift generator that starts at zero stays at zero, so one bit is forced on.
  rng_ |= 1;
}

Underlay::~Underlay() { (void)conn_->Close(); }

std::shared_ptr<Underlay> Underlay::NewClient(net::ConnPtr conn, const Key& key, std::string_view username,
                                              Clock now) {
  std::shared_ptr<Underlay> u(new Underlay(std::move(conn), true, std::move(now)));
  u->key_ = key;
  u->username_ = std::string(username);
  u->reader_.emplace(key);
  return u;
}

std::shared_ptr<Underlay> Underlay::NewServer(net::ConnPtr conn, KeyFinder finder, Clock now,
                                              OnSession on_session) {
  std::shared_ptr<Underlay> u(new Underlay(std::move(conn), false, std::move(now)));
  u->reader_.emplace(std::move(finder));
  u->on_session_ = std::move(on_session);
  return u;
}

size_t Underlay::ActiveSessions() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

Result<void> Underlay::Close() {
  // The exchange lets one caller do the work; WriteSegment, Run and WatchIdle can each get here.
  if (closed_.exchange(true)) return {};
  std::map<uint32_t, std::weak_ptr<Session>> sessions;
  {
    std::lock_guard l(mu_);
    // The table is emptied under the lock and the sessions are closed outside it, since dropping
    // the last handle to one runs SessionClosed, which takes mu_ again.
    sessions.swap(sessions_);
  }
  idle_wake_->Set();
  for (auto& [id, weak] : sessions) {
    if (auto s = weak.lock()) s->CloseLocally(errors::ErrClosedPipe);
  }
  return conn_->Close();
}

Metadata Underlay::NewMeta(ProtocolType t, uint32_t sid) const {
  Metadata m;
  m.type = t;
  m.timestamp = MinutesOf(now_());
  m.session_id = sid;
  return m;
}

// Fills `out` with 0 to `max` bytes: for max = 15 the length is rng_ % 16. It changes rng_ without
// a lock of its own, so callers must hold write_lock_.
void Underlay::FillPadding(std::vector<uint8_t>& out, size_t max) {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  const size_t n = static_cast<size_t>(rng_ % (max + 1));
  out.resize(n);
  uint64_t x = rng_;
  for (auto& b : out) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high byte is used because the low bits of such a generator repeat after short periods.
    b = static_cast<uint8_t>(x >> 56);
  }
}

Task<Result<void>> Underlay::WriteSegment(Metadata meta, std::span<const uint8_t> payload) {
  auto self = shared_from_this();
  std::vector<uint8_t> out;
  {
    // Held across both sealing and writing, so segments reach the connection in the order they
    // were sealed and never interleave.
    auto guard = co_await write_lock_.ScopedLock();
    if (!guard) co_return Fail(guard.error());
    if (closed_.load()) co_return Fail(errors::ErrClosedPipe);
    std::optional<Nonce> first;
    if (!send_) {
      // A server answers under the key its reader found, so a write before the client's first
      // segment was opened fails.
      if (!is_client_) key_ = reader_->CurrentKey();
      if (!key_) co_return Fail(errors::ErrClosedPipe);
      Nonce n{};
      (void)lib::crypto::RandomBytes(n);
      if (is_client_) ApplyUserHint(n, username_);
      send_.emplace(*key_, n);
      // Only the first segment in this direction carries the nonce; later calls leave `first`
      // empty and go on with the same cipher.
      first = n;
    }
    std::vector<uint8_t> prefix, suffix;
    const bool session = IsSessionType(meta.type);
    if (!session) FillPadding(prefix, 15);
    FillPadding(suffix, session ? 63 : 15);
    out.reserve(kNonceSize + kSealedMetadataSize + payload.size() + kTagSize + prefix.size() + suffix.size());
    AppendSegment(*send_, first, meta, payload, prefix, suffix, out);
    auto w = co_await conn_->Write(out);
    if (!w) {
      guard->Unlock();
      (void)Close();
      co_return Fail(w.error());
    }
  }
  co_return Result<void>{};
}

// Splits the data into chunks of at most kMaxDataPayload and waits for the window before each. If
// a later chunk fails the caller gets the error, not the count already sent; empty data returns 0
// and sends nothing.
Task<Result<size_t>> Underlay::WriteData(Session& s, std::span<const uint8_t> data) {
  const ProtocolType t = is_client_ ? ProtocolType::DataClientToServer : ProtocolType::DataServerToClient;
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = std::min(kMaxDataPayload, data.size() - done);
    auto open = co_await s.WaitWindow();
    if (!open) co_return Fail(open.error());
    Metadata m = NewMeta(t, s.id_);
    {
      std::lock_guard l(s.window_mu_);
      m.seq = s.send_seq_++;
    }
    auto w = co_await WriteSegment(m, data.subspan(done, n));
    if (!w) co_return Fail(w.error());
    done += n;
  }
  co_return done;
}

// Runs from Session::Close, and so also from the destructor, where no shared handle to the session
// can be made; only its id and flags are read.
void Underlay::SessionClosed(Session& s) {
  bool last = false;
  {
    std::lock_guard l(mu_);
    sessions_.erase(s.id_);
    last = sessions_.empty();
    if (last) idle_since_ = std::chrono::steady_clock::now();
  }
  if (last) idle_wake_->Set();
  if (closed_.load() || !ex_) return;
  const ProtocolType t =
      s.peer_closed_.load() ? ProtocolType::CloseSessionResponse : ProtocolType::CloseSessionRequest;
  Metadata m = NewMeta(t, s.id_);
  const bool close_after = single_use_ && last;
  // Close is not a coroutine, so the segment goes out from a detached one. Its values are passed
  // as parameters, which live in the coroutine frame; captures would die with the temporary lambda
  // at the first suspension.
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Underlay> u, Metadata m, bool close_after) -> Task<void> {
        const std::span<const uint8_t> none;
        (void)co_await u->WriteSegment(m, none);
        // A single-use underlay goes down only after the closing segment has been written, so that
        // the peer still gets it.
        if (close_after) (void)u->Close();
      }(shared_from_this(), m, close_after),
      asio::detached);
}

void Underlay::StartPump(Session& s) {
  asio::co_spawn(ex_, Session::Pump(s.inbox_, s.pipe_w_, weak_from_this(), s.id_), asio::detached);
}

// Returns as soon as the request is written; the server's verdict comes through WaitOpened.
Task<Result<SessionConnPtr>> Underlay::OpenSession(std::vector<uint8_t> request) {
  if (request.size() > kMaxSessionPayload) co_return Fail("mieru: session request is too long");
  if (!ex_) ex_ = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  SessionPtr s;
  {
    std::lock_guard l(mu_);
    if (closed_.load()) co_return Fail(errors::ErrClosedPipe);
    // used_ is never cleared, so a single-use underlay refuses a second session even after the
    // first has ended.
    if (single_use_ && used_) co_return Fail(errors::ErrClosedPipe);
    const uint32_t id = NewSessionId(sessions_);
    s = std::make_shared<Session>(id, self);
    // Registered under the same lock that chose the id, so no other open can pick it, and before
    // the request is sent, so the response finds its session.
    sessions_[id] = s;
    used_ = true;
  }
  StartPump(*s);
  Metadata m = NewMeta(ProtocolType::OpenSessionRequest, s->id_);
  auto w = co_await WriteSegment(m, request);
  if (!w) co_return Fail(w.error());
  co_return SessionConnPtr(std::move(s));
}

Task<void> Underlay::WatchIdle(std::weak_ptr<Underlay> weak, std::shared_ptr<common::sync::Event> wake,
                               std::chrono::steady_clock::duration idle) {
  for (;;) {
    std::chrono::steady_clock::duration wait = idle;
    {
      auto u = weak.lock();
      if (!u || u->closed_.load()) co_return;
      // Reset comes before the table is read, so a session that ends after the check still wakes
      // the wait below.
      wake->Reset();
      bool expired = false;
      {
        std::lock_guard l(u->mu_);
        if (u->sessions_.empty()) {
          // With a limit of 60 s, a table empty since second 100 and checked at 130 leaves 30 s to
          // wait. While sessions exist the full limit is waited and the check repeated.
          const auto left = u->idle_since_ + idle - std::chrono::steady_clock::now();
          expired = left <= std::chrono::steady_clock::duration::zero();
          wait = left;
        }
      }
      if (expired) {
        (void)u->Close();
        co_return;
      }
    }
    // The strong handle is gone by now, so the sleeping watcher does not keep the underlay alive.
    auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), wait);
    (void)co_await wake->Wait(ctx);
    cancel();
  }
}

Task<Result<void>> Underlay::Run() {
  auto self = shared_from_this();
  if (!ex_) ex_ = co_await asio::this_coro::executor;
  {
    std::lock_guard l(mu_);
    idle_since_ = std::chrono::steady_clock::now();
  }
  if (idle_timeout_ > std::chrono::steady_clock::duration::zero()) {
    asio::co_spawn(ex_, WatchIdle(weak_from_this(), idle_wake_, idle_timeout_), asio::detached);
  }
  std::vector<uint8_t> buf(kReadChunk);
  std::vector<Segment> segs;
  Result<void> end;
  // A server waits a bounded time for the first segment.
  bool handshaking = !is_client_;
  // The deadline is a fixed point in time, so bytes that trickle in do not extend it. It is lifted
  // once a key has been found.
  if (handshaking) (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
  for (;;) {
    auto n = co_await conn_->Read(buf);
    if (!n) {
      // A stream that stops inside a segment was cut off, so it must not look like a normal end to
      // the sessions.
      const bool mid = reader_->MidSegment();
      end = Fail(mid ? errors::ErrUnexpectedEOF : n.error());
      break;
    }
    segs.clear();
    auto f = reader_->Feed(std::span<const uint8_t>(buf.data(), *n), segs);
    if (handshaking && reader_->CurrentKey()) {
      handshaking = false;
      (void)conn_->SetReadDeadline({});
    }
    // Segments opened before a fault in the same chunk are still handled; the reader's own error
    // is looked at afterwards.
    for (auto& seg : segs) {
      auto h = co_await Handle(std::move(seg));
      if (!h) {
        end = h;
        break;
      }
    }
    if (!end) break;
    if (!f) {
      end = Fail(f.error());
      break;
    }
  }
  // Sessions still open learn how the underlay ended.
  std::map<uint32_t, std::weak_ptr<Session>> sessions;
  {
    std::lock_guard l(mu_);
    // Taken before Close, which would otherwise give these sessions ErrClosedPipe instead of the
    // real cause. A plain end of stream reaches them as a normal end.
    sessions.swap(sessions_);
  }
  const common::Error reason = end.error();
  const bool clean = reason.Is(errors::ErrEOF);
  for (auto& [id, weak] : sessions) {
    if (auto s = weak.lock()) {
      if (clean) {
        s->CloseLocally(std::nullopt);
      } else {
        s->CloseLocally(reason);
      }
    }
  }
  (void)Close();
  co_return end;
}

// Handles one segment; an error result ends Run and with it the whole underlay, so trouble with a
// single session mostly passes without one.
Task<Result<void>> Underlay::Handle(Segment seg) {
  const Metadata& m = seg.meta;
  auto find = [&]() -> SessionPtr {
    std::lock_guard l(mu_);
    auto it = sessions_.find(m.session_id);
    return it == sessions_.end() ? nullptr : it->second.lock();
  };
  switch (m.type) {
    case ProtocolType::OpenSessionRequest: {
      if (is_client_) co_return Fail("mieru: unexpected open request from the server");
      SessionPtr s;
      bool full = false;
      {
        std::lock_guard l(mu_);
        // An open for an id still in the table is ignored, and the existing session stays as it
        // is.
        if (sessions_.contains(m.session_id)) break;
        full = sessions_.size() >= kMaxServerSessions;
      }
      // Refusal is an answer, not an error: the other sessions on the connection carry on.
      if (full) {
        Metadata r = NewMeta(ProtocolType::OpenSessionResponse, m.session_id);
        r.status = kStatusRefused;
        const std::span<const uint8_t> none;
        auto w = co_await WriteSegment(r, none);
        if (!w) co_return w;
        break;
      }
      {
        std::lock_guard l(mu_);
        s = std::make_shared<Session>(m.session_id, shared_from_this());
        s->request_ = std::move(seg.payload);
        s->user_ = reader_->User();
        sessions_[m.session_id] = s;
      }
      StartPump(*s);
      Metadata r = NewMeta(ProtocolType::OpenSessionResponse, m.session_id);
      const std::span<const uint8_t> none;
      // The response is written before the session is handed over, so it goes out ahead of any
      // data the handler writes.
      auto w = co_await WriteSegment(r, none);
      if (!w) co_return w;
      if (on_session_) {
        on_session_(std::move(s));
      } else {
        (void)s->Close();
      }
      break;
    }
    case ProtocolType::OpenSessionResponse: {
      if (auto s = find()) {
        // Stored before CloseLocally, which wakes WaitOpened; the other order could hide the
        // status from it.
        s->open_status_.store(m.status);
        if (m.status != 0) {
          s->CloseLocally(common::Errorf("mieru: server refused the session with status {}", m.status));
        }
        s->opened_.Set();
      }
      break;
    }
    case ProtocolType::CloseSessionRequest: {
      if (auto s = find()) s->CloseLocally(std::nullopt);
      break;
    }
    case ProtocolType::CloseSessionResponse: {
      if (auto s = find()) s->CloseLocally(std::nullopt);
      break;
    }
    case ProtocolType::DataClientToServer:
    case ProtocolType::DataServerToClient: {
      const ProtocolType expected =
          is_client_ ? ProtocolType::DataServerToClient : ProtocolType::DataClientToServer;
      if (m.type != expected) co_return Fail("mieru: data segment in the wrong direction");
      auto s = find();
      // Data may still be on its way for a session already closed here, so an unknown id is
      // dropped quietly.
      if (!s || seg.payload.empty()) break;
      // Push never waits, so one slow reader does not hold up the other sessions; the price is
      // that an overrun ends the underlay.
      if (!s->inbox_->Push(std::move(seg.payload))) co_return Fail("mieru: peer overran the session window");
      break;
    }
    case ProtocolType::AckClientToServer:
    case ProtocolType::AckServerToClient: {
      const ProtocolType expected =
          is_client_ ? ProtocolType::AckServerToClient : ProtocolType::AckClientToServer;
      if (m.type != expected) co_return Fail("mieru: ack segment in the wrong direction");
      if (auto s = find()) s->OnAck(m.unack_seq, m.window);
      break;
    }
  }
  co_return Result<void>{};
}

}  // namespace transport::mieru
