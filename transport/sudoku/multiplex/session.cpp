/*
 * Carries many streams over one connection. Incoming bytes go from ReadLoop through FrameReader to
 * Handle, which updates the stream table, queues opens for AcceptStream and passes data and
 * endings to the Stream, where Read picks them up. Outgoing frames meet in SendFrame, which writes
 * them one at a time. Session and Stream each have their own mutex, and no path here takes one
 * while holding the other. Waiting tasks register a Parker under the mutex that guards what they
 * wait for, then check again once woken.
 */
#include "transport/sudoku/multiplex/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "common/sync/parker.h"
#include "log/log.h"
#include "transport/sudoku/multiplex/frame.h"

namespace transport::sudoku::multiplex {
namespace {

// The size of one connection read. It may hold several frames or part of one; FrameReader keeps
// the remainder.
constexpr size_t kReadChunk = 65536;
constexpr std::string_view kQueueFull = "mux stream receive queue full";

using ParkerPtr = std::shared_ptr<common::sync::Parker>;

// Callers hold the mutex that guards the list. The list is emptied first, so a waiter is notified
// once and must register a new Parker if it has to wait again.
void WakeAll(std::vector<ParkerPtr>& waiters) {
  std::vector<ParkerPtr> woken;
  woken.swap(waiters);
  for (auto& p : woken) p->Notify();
}

// Returns a view into `s`, so the text must outlive it. For " ok\n" b is 1 and the last kept index
// is 2, giving the two bytes "ok"; text of blanks alone gives an empty view.
std::string_view TrimASCII(std::string_view s) {
  constexpr std::string_view kBlank = "\t\n\r ";
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

}  // namespace

// One stream's state, shared by the session's table, the connection face and pending operations.
class Stream {
 public:
  Stream(std::shared_ptr<Session> session, uint32_t id) : session_(std::move(session)), id_(id) {}

  // `self` is taken by value so that the pending operation keeps the stream alive. The caller's
  // buffer is not copied and must last until the task ends.
  static common::net::Task<common::Result<size_t>> Read(std::shared_ptr<Stream> self, std::span<uint8_t> buf);
  static common::net::Task<common::Result<size_t>> Write(std::shared_ptr<Stream> self,
                                                         std::span<const uint8_t> buf);
  static common::net::Task<common::Result<void>> CloseWrite(std::shared_ptr<Stream> self);
  void Close();

  // False when the payload would pass the queue's limit; the payload is then dropped.
  bool Enqueue(std::vector<uint8_t> payload);
  // The peer's close: reads end after the queued data. True when the stream is done both ways.
  bool PeerClosed();
  // Ends reads and writes with `err` (no frame sent).
  void CloseNoSend(const common::Error& err);

  Session& session() { return *session_; }
  uint32_t id() const { return id_; }

 private:
  // The stream and the session's table own each other. The cycle ends when RemoveStream or
  // CloseWithError takes the stream out of the table.
  const std::shared_ptr<Session> session_;
  const uint32_t id_;
  std::mutex mu_;                          // guards everything below
  bool closed_ = false;                    // closed locally
  std::optional<common::Error> read_err_;  // reads end with it once the queue is drained
  std::optional<common::Error> write_err_;
  // Set before the close frame goes out, so CloseWrite and Close together send at most one.
  // PeerClosed reads it to learn whether this side is done.
  bool sent_close_ = false;
  std::vector<uint8_t> read_buf_;
  // The bytes of read_buf_ from this offset on are unread.
  size_t read_off_ = 0;
  // Payloads that follow read_buf_, in order of arrival.
  std::deque<std::vector<uint8_t>> queue_;
  size_t queued_ = 0;  // bytes held, read_buf_'s unread part included
  std::vector<ParkerPtr> readers_;
};

// The connection face of a stream. Dropping it closes the stream.
class StreamConn final : public common::net::Conn {
 public:
  explicit StreamConn(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  ~StreamConn() override { s_->Close(); }

  // The task gets its own reference to the stream, so a read may outlast this object: the
  // destructor then closes the stream, which wakes the read with an error.
  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    return Stream::Read(s_, buf);
  }
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return Stream::Write(s_, buf);
  }
  common::net::Task<common::Result<void>> CloseWrite() override { return Stream::CloseWrite(s_); }
  common::Result<void> Close() override {
    s_->Close();
    return {};
  }
  common::net::Addr LocalAddr() const override { return common::net::Addr::Tcp({}); }
  common::net::Addr RemoteAddr() const override { return common::net::Addr::Tcp({}); }
  common::Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  common::Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

 private:
  const std::shared_ptr<Stream> s_;
};

// Takes from one queued payload per call, so short reads are normal: with payloads of 6 and 5
// bytes queued, a large buffer gets 6, then 5. Data is looked at before read_err_, which is how
// bytes received ahead of the peer's close still reach the reader.
common::net::Task<common::Result<size_t>> Stream::Read(std::shared_ptr<Stream> self, std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  Stream& s = *self;
  for (;;) {
    ParkerPtr parker;
    {
      std::lock_guard lock(s.mu_);
      if (s.read_off_ == s.read_buf_.size() && !s.queue_.empty()) {
        s.read_buf_ = std::move(s.queue_.front());
        s.queue_.pop_front();
        s.read_off_ = 0;
      }
      if (s.read_off_ < s.read_buf_.size()) {
        const size_t n = std::min(buf.size(), s.read_buf_.size() - s.read_off_);
        std::memcpy(buf.data(), s.read_buf_.data() + s.read_off_, n);
        s.read_off_ += n;
        // Lowered as bytes are copied, not when a payload is finished, so even a partial read
        // makes room for Enqueue.
        s.queued_ -= n;
        if (s.read_off_ == s.read_buf_.size()) {
          // Swapping with an empty vector gives the memory back; clear() would keep the capacity
          // while the stream sits idle.
          std::vector<uint8_t>().swap(s.read_buf_);
          s.read_off_ = 0;
        }
        co_return n;
      }
      if (s.read_err_) co_return std::unexpected(*s.read_err_);
      auto ex = co_await boost::asio::this_coro::executor;
      // Registered under the same lock as the checks above, so data or an ending that comes after
      // them finds this parker in the list.
      parker = std::make_shared<common::sync::Parker>(ex);
      s.readers_.push_back(parker);
    }
    // Waits with mu_ released, because whoever wakes the reader needs it. Another reader may take
    // the data first, hence the loop.
    co_await parker->Wait();
  }
}

// A session that has ended is reported ahead of the stream's own error. Each chunk takes the write
// lock anew, so frames of other streams can go out between chunks; 70000 bytes become frames of
// 32768, 32768 and 4464. When a chunk fails, the error is returned without the count already sent.
common::net::Task<common::Result<size_t>> Stream::Write(std::shared_ptr<Stream> self,
                                                        std::span<const uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  Stream& s = *self;
  if (s.session_->IsClosed()) co_return std::unexpected(s.session_->ClosedErr());
  {
    std::lock_guard lock(s.mu_);
    if (s.write_err_) co_return std::unexpected(*s.write_err_);
  }
  for (size_t off = 0; off < buf.size(); off += kMaxDataFrame) {
    const auto chunk = buf.subspan(off, std::min(kMaxDataFrame, buf.size() - off));
    auto r = co_await s.session_->SendFrame(kFrameData, s.id_, chunk);
    if (!r) co_return std::unexpected(r.error());
  }
  co_return buf.size();
}

// Whichever close comes second forgets the stream. If the peer closed first, read_err_ is set and
// `done` makes this call remove it; if the peer's close arrives later, PeerClosed sees sent_close_
// and Handle removes it. A repeated call succeeds without sending.
common::net::Task<common::Result<void>> Stream::CloseWrite(std::shared_ptr<Stream> self) {
  Stream& s = *self;
  bool done = false;
  {
    std::lock_guard lock(s.mu_);
    if (s.sent_close_) co_return common::Result<void>{};
    s.sent_close_ = true;
    if (!s.write_err_) s.write_err_ = common::errors::ErrClosedPipe;
    done = s.read_err_.has_value();
  }
  const std::span<const uint8_t> empty;
  auto r = co_await s.session_->SendFrame(kFrameClose, s.id_, empty);
  if (done) s.session_->RemoveStream(s.id_, &s);
  co_return r;
}

// Unlike CloseWrite, this discards unread data and forgets the stream without waiting for the
// peer's close. Data frames that still arrive for the id then find no stream and are dropped.
void Stream::Close() {
  bool send = false;
  {
    std::lock_guard lock(mu_);
    // An explicit Close is followed by another from StreamConn's destructor, which ends here.
    if (closed_) return;
    closed_ = true;
    // Reads after a local close fail at once, whatever is still queued.
    read_err_ = common::errors::ErrClosedPipe;
    queue_.clear();
    std::vector<uint8_t>().swap(read_buf_);
    read_off_ = 0;
    queued_ = 0;
    if (!write_err_) write_err_ = common::errors::ErrClosedPipe;
    send = !sent_close_;
    sent_close_ = true;
    WakeAll(readers_);
  }
  // Close also runs from a destructor and cannot await, so the frame goes out from its own task.
  // Both session calls take the session's mutex and therefore come after mu_ is released.
  if (send && !session_->IsClosed()) session_->SendDetached(kFrameClose, id_, {});
  session_->RemoveStream(id_, this);
}

// A payload that fills the queue exactly is taken. With nothing read, 128 frames of 32768 bytes
// reach the 4194304 limit and the next one is refused.
bool Stream::Enqueue(std::vector<uint8_t> payload) {
  std::lock_guard lock(mu_);
  // Reads have ended, so the payload is dropped; true keeps the caller from resetting the stream
  // for it.
  if (read_err_) return true;
  if (queued_ + payload.size() > kMaxStreamQueue) return false;
  queued_ += payload.size();
  // Goes straight to read_buf_ when nothing is waiting ahead of it; otherwise it must queue to
  // keep the order.
  if (read_off_ == read_buf_.size() && queue_.empty()) {
    read_buf_ = std::move(payload);
    read_off_ = 0;
  } else {
    queue_.push_back(std::move(payload));
  }
  WakeAll(readers_);
  return true;
}

bool Stream::PeerClosed() {
  std::lock_guard lock(mu_);
  // An earlier error stays, so a close that follows a local Close does not turn into an end of
  // file.
  if (!read_err_) read_err_ = common::errors::ErrEOF;
  WakeAll(readers_);
  return sent_close_;
}

// The queue is left alone, so Read hands out what arrived before it reports `err`. Errors already
// set are kept: the first cause wins.
void Stream::CloseNoSend(const common::Error& err) {
  std::lock_guard lock(mu_);
  if (!read_err_) read_err_ = err;
  if (!write_err_) write_err_ = err;
  WakeAll(readers_);
}

Session::Session(common::net::ConnPtr conn, Executor ex, bool server)
    : conn_(std::move(conn)), ex_(std::move(ex)), server_(server) {}

Session::~Session() = default;

// The read task holds a reference, so the session lives until ReadLoop returns. Dropping the
// returned pointer does not end it; Close or a connection error does.
common::Result<std::shared_ptr<Session>> Session::NewClientSession(common::net::ConnPtr conn, Executor ex) {
  if (!conn) return std::unexpected(common::Error("nil conn"));
  std::shared_ptr<Session> s(new Session(std::move(conn), std::move(ex), false));
  boost::asio::co_spawn(s->ex_, ReadLoop(s), boost::asio::detached);
  return s;
}

common::Result<std::shared_ptr<Session>> Session::NewServerSession(common::net::ConnPtr conn, Executor ex) {
  if (!conn) return std::unexpected(common::Error("nil conn"));
  std::shared_ptr<Session> s(new Session(std::move(conn), std::move(ex), true));
  boost::asio::co_spawn(s->ex_, ReadLoop(s), boost::asio::detached);
  return s;
}

bool Session::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

common::Error Session::ClosedErr() const {
  std::lock_guard lock(mu_);
  return close_err_ ? *close_err_ : common::errors::ErrClosedPipe;
}

void Session::Close() { CloseWithError(common::errors::ErrClosedPipe); }

// The first caller's error stays. The tables are moved out under mu_ and worked through after it
// is released, since CloseNoSend takes each stream's mutex. Emptying streams_ also breaks the
// ownership cycle between session and streams.
void Session::CloseWithError(common::Error err) {
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  std::vector<ParkerPtr> waiters;
  decltype(accept_queue_) pending;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    close_err_ = err;
    streams.swap(streams_);
    waiters.swap(accept_waiters_);
    pending.swap(accept_queue_);
  }
  for (auto& [id, s] : streams) s->CloseNoSend(err);
  // Opens nobody accepted are dropped here. Those still in the table already carry `err`, which
  // CloseNoSend keeps.
  for (auto& [s, payload] : pending) s->CloseNoSend(common::errors::ErrClosedPipe);
  for (auto& p : waiters) p->Notify();
  (void)conn_->Close();
}

std::shared_ptr<Stream> Session::GetStream(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Compares the stream as well as the id. A peer may reuse an id after a reset while the old
// StreamConn still exists; its late Close must not remove the newer stream.
void Session::RemoveStream(uint32_t id, const Stream* which) {
  std::shared_ptr<Stream> gone;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.get() == which) {
    gone = std::move(it->second);
    streams_.erase(it);
  }
}

common::net::Task<common::Result<common::net::ConnPtr>> Session::OpenStream(
    std::span<const uint8_t> payload) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return std::unexpected(close_err_ ? *close_err_ : common::errors::ErrClosedPipe);
    // Ids run from 1 and go from 0xFFFFFFFF back to 1, skipping 0, which Handle refuses in an
    // open.
    next_id_ = next_id_ == 0xFFFFFFFFu ? 1 : next_id_ + 1;
    s = std::make_shared<Stream>(shared_from_this(), next_id_);
    // Entered before the open frame is sent, so that a quick answer from the peer finds the
    // stream.
    streams_[next_id_] = s;
  }
  auto sent = co_await SendFrame(kFrameOpen, s->id(), payload);
  if (!sent) {
    s->CloseNoSend(common::errors::ErrClosedPipe);
    RemoveStream(s->id(), s.get());
    co_return std::unexpected(common::Wrapf(sent.error(), "mux open failed: {}", sent.error().Text()));
  }
  // The connection face is made only after a successful send; on the failure path above there is
  // none whose destructor would send a close frame.
  co_return std::make_shared<StreamConn>(std::move(s));
}

common::net::Task<common::Result<Session::Accepted>> Session::AcceptStream() {
  if (!server_) co_return std::unexpected(common::Error("accept is not supported on client sessions"));
  for (;;) {
    ParkerPtr parker;
    {
      std::lock_guard lock(mu_);
      if (!accept_queue_.empty()) {
        auto [s, payload] = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        Accepted a;
        // From here the caller owns the stream's lifetime: dropping the connection closes it.
        a.conn = std::make_shared<StreamConn>(std::move(s));
        a.payload = std::move(payload);
        co_return a;
      }
      if (closed_) co_return std::unexpected(close_err_ ? *close_err_ : common::errors::ErrClosedPipe);
      auto ex = co_await boost::asio::this_coro::executor;
      parker = std::make_shared<common::sync::Parker>(ex);
      accept_waiters_.push_back(parker);
    }
    // One open wakes every waiting accept; those that find the queue empty again register anew.
    co_await parker->Wait();
  }
}

// The payload is copied after the wait for write_mu_, so the caller must keep it valid until the
// task ends. Call this without mu_ held, as IsClosed locks it.
common::net::Task<common::Result<void>> Session::SendFrame(uint8_t type, uint32_t id,
                                                           std::span<const uint8_t> payload) {
  if (IsClosed()) co_return std::unexpected(ClosedErr());
  if (payload.size() > kMaxFramePayload) {
    co_return std::unexpected(common::Errorf("mux payload too large: {}", payload.size()));
  }
  auto guard = co_await write_mu_.ScopedLock();
  if (!guard) co_return std::unexpected(guard.error());
  // The session may have ended while this task waited for its turn.
  if (IsClosed()) co_return std::unexpected(ClosedErr());
  // Header and payload in one write: one record on the session.
  const auto header = EncodeFrameHeader(type, id, static_cast<uint32_t>(payload.size()));
  write_buf_.resize(kFrameHeaderSize + payload.size());
  std::memcpy(write_buf_.data(), header.data(), header.size());
  if (!payload.empty()) std::memcpy(write_buf_.data() + kFrameHeaderSize, payload.data(), payload.size());
  auto w = co_await conn_->Write(write_buf_);
  // A failed write may have left part of a frame on the connection, so no later frame could be
  // told apart and the whole session ends.
  if (!w) {
    CloseWithError(w.error());
    co_return std::unexpected(w.error());
  }
  co_return common::Result<void>{};
}

void Session::SendDetached(uint8_t type, uint32_t id, std::vector<uint8_t> payload) {
  // The lambda captures nothing and takes parameters instead: those are kept in the coroutine,
  // while captures would go away with the lambda object. `self` keeps the session alive until the
  // frame is sent.
  auto send = [](std::shared_ptr<Session> self, uint8_t t, uint32_t i,
                 std::vector<uint8_t> p) -> common::net::Task<void> {
    (void)co_await self->SendFrame(t, i, p);
  };
  boost::asio::co_spawn(ex_, send(shared_from_this(), type, id, std::move(payload)), boost::asio::detached);
}

// `reason` is not copied and must outlive the task; the callers pass constants. Send errors need
// no handling here, since a failed write already ends the session.
common::net::Task<void> Session::SendReset(uint32_t id, std::string_view reason) {
  if (reason.empty()) reason = "reset";
  const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  (void)co_await SendFrame(kFrameReset, id, text);
  const std::span<const uint8_t> empty;
  (void)co_await SendFrame(kFrameClose, id, empty);
}

// ReadLoop awaits this for one frame at a time, which keeps the frames of a stream in order. It
// also means that no further frame is handled until a reset has been written.
common::net::Task<void> Session::Handle(uint8_t type, uint32_t id, std::vector<uint8_t> payload) {
  switch (type) {
    case kFrameOpen: {
      if (!server_) {
        co_await SendReset(id, "unexpected open");
        co_return;
      }
      if (id == 0) {
        co_await SendReset(0, "invalid stream id");
        co_return;
      }
      // The reset is sent after the block, because SendFrame locks mu_ again and a std::mutex must
      // not be locked twice by one thread.
      bool exists = false;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
        if (streams_.contains(id)) {
          exists = true;
        } else {
          auto s = std::make_shared<Stream>(shared_from_this(), id);
          // In the table before anyone accepts it, so data that follows the open at once is
          // queued.
          streams_[id] = s;
          accept_queue_.emplace_back(std::move(s), std::move(payload));
          WakeAll(accept_waiters_);
        }
      }
      if (exists) co_await SendReset(id, "stream already exists");
      co_return;
    }
    case kFrameData: {
      auto s = GetStream(id);
      // Empty payloads must stay out of the queue: Read takes one entry per pass and would park on
      // an empty one even with data behind it.
      if (!s || payload.empty()) co_return;
      if (!s->Enqueue(std::move(payload))) {
        logging::Warnln("[Sudoku][Mux] stream {} passed its {} byte receive queue, reset", id,
                        kMaxStreamQueue);
        // The stream is ended and forgotten before the reset is awaited. What it had queued
        // remains readable.
        s->CloseNoSend(common::Error(std::string(kQueueFull)));
        RemoveStream(id, s.get());
        co_await SendReset(id, kQueueFull);
      }
      co_return;
    }
    case kFrameClose: {
      auto s = GetStream(id);
      // Until this side has sent its close, the stream stays in the table, still writable.
      if (s && s->PeerClosed()) RemoveStream(id, s.get());
      co_return;
    }
    case kFrameReset: {
      auto s = GetStream(id);
      if (!s) co_return;
      const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      const std::string_view reason = TrimASCII(text);
      // `reason` points into the payload, so the error gets a copy of the text.
      s->CloseNoSend(common::Error(std::string(reason.empty() ? "reset" : reason)));
      RemoveStream(id, s.get());
      co_return;
    }
    // FrameReader has already refused other types.
    default:
      co_return;
  }
}

common::net::Task<void> Session::ReadLoop(std::shared_ptr<Session> self) {
  std::vector<uint8_t> buf(kReadChunk);
  std::vector<Frame> frames;
  FrameReader reader;
  while (!self->IsClosed()) {
    auto n = co_await self->conn_->Read(buf);
    if (!n) {
      // An end inside a frame is an unexpected one.
      if (n.error().Is(common::errors::ErrEOF) && reader.Wanted() != kFrameHeaderSize) {
        self->CloseWithError(common::errors::ErrUnexpectedEOF);
      } else {
        self->CloseWithError(n.error());
      }
      co_return;
    }
    frames.clear();
    auto fed = reader.Feed(std::span(buf).first(*n), frames);
    // Frames completed ahead of a bad one are handled before the error below ends the session.
    for (auto& f : frames) {
      // Handling the previous frame may have ended the session, for instance when its reset could
      // not be written.
      if (self->IsClosed()) co_return;
      co_await self->Handle(f.type, f.id, std::move(f.payload));
    }
    if (!fed) {
      self->CloseWithError(fed.error());
      co_return;
    }
  }
}

}  // namespace transport::sudoku::multiplex
