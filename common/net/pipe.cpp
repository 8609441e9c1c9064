/*
 * Hands bytes straight from a writer's span to a reader's buffer, with no queue in between. A
 * write publishes its span as the Offer of its direction and parks; the peer's Receive copies from
 * it under the shared lock, records the count and wakes the set, and the writer then offers the
 * rest or returns. Both ends point at one Shared, whose mutex guards the offers, the closed flags
 * and the waiter set. A task registers before it enters its wait loop and looks at the state again
 * after each wake, since a wake says only that something changed.
 */
#include "common/net/pipe.h"

#include <cstring>

#include "common/net/deadline/deadline.h"
#include "common/net/deadline/signal.h"
#include "common/sync/mutex.h"

namespace common::net {

namespace {

namespace asio = boost::asio;
using deadline::DeadlineSignal;
using deadline::ParkerPtr;
using deadline::PipeDeadline;

// Size of the whole read-wait buffer when no mtu is set, headroom included: 8 front and 4 rear
// bytes leave 32756 for data.
constexpr size_t kDefaultReadWaitSize = 32768;

const Error& ErrNoReadRoom() {
  static const Error e("pipe: read-wait options leave no room for data");
  return e;
}

// End of stream and a closed pipe pass through bare; other errors gain the operation's name and
// keep the original as their cause.
Error OpError(const char* op, const Error& e) {
  if (e.Is(errors::ErrEOF) || e.Is(errors::ErrClosedPipe)) return e;
  return Error::Wrap(fmt::format("{} pipe: {}", op, e.Text()), e);
}

// Bytes a writer offers in one direction, until a reader takes (some of) them.
struct Offer {
  // Borrowed from the span given to Write, so it may be read only under the lock while the offer
  // stands.
  const uint8_t* data = nullptr;
  size_t len = 0;
  bool offered = false;
  bool taken = false;
  // May be less than len, and is 0 for an empty write, which is why `taken` is a flag of its own.
  size_t taken_n = 0;
};

// State of both ends; one lock for the pair, and every parked task wakes on any change.
struct Shared {
  std::mutex mu;
  Offer dir[2];  // dir[i] carries what end i writes
  bool done[2] = {false, false};
  deadline::WaiterSet waiters;
};

// Registers a parked task with the pair and a deadline signal for the duration of a wait.
class Registration {
 public:
  // The signal is joined after the lock is released, so the pair's mutex is not held while calling
  // into it.
  Registration(Shared& s, std::shared_ptr<DeadlineSignal> sig, ParkerPtr p)
      : s_(s), sig_(std::move(sig)), p_(std::move(p)) {
    {
      std::lock_guard l(s_.mu);
      s_.waiters.Add(p_);
    }
    sig_->Add(p_);
  }
  ~Registration() {
    {
      std::lock_guard l(s_.mu);
      s_.waiters.Remove(p_);
    }
    sig_->Remove(p_);
  }
  DeadlineSignal& Signal() { return *sig_; }
  sync::Parker& Parker() { return *p_; }

 private:
  Shared& s_;
  std::shared_ptr<DeadlineSignal> sig_;
  ParkerPtr p_;
};

// Every operation holds its end through its frame, so an end dropped while one is pending stays
// alive until that operation has ended.
class PipeEnd final : public Conn, public StreamReadWaiter, public std::enable_shared_from_this<PipeEnd> {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~PipeEnd() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<uint8_t> p) override {
    if (p.empty()) co_return size_t{0};
    auto self = shared_from_this();
    auto take = [p](const uint8_t* data, size_t len) -> Result<size_t> {
      // A 4-byte read of a 10-byte offer takes 4; the writer then offers the other 6.
      size_t n = std::min(p.size(), len);
      if (n) std::memcpy(p.data(), data, n);
      return n;
    };
    auto r = co_await Receive(take);
    if (!r) co_return Fail(OpError("read", r.error()));
    co_return *r;
  }

  Task<Result<buf::Buffer>> WaitReadBuffer() override {
    auto self = shared_from_this();
    ReadWaitOptions o = options_;
    // A set mtu alone decides the room. Otherwise the headroom is compared before it is
    // subtracted, because the unsigned difference would wrap; a sum of 32768 or more yields 0 and
    // the error below.
    size_t room = o.mtu != 0 ? o.mtu
                             : (o.front_headroom + o.rear_headroom < kDefaultReadWaitSize
                                    ? kDefaultReadWaitSize - o.front_headroom - o.rear_headroom
                                    : 0);
    if (room == 0) co_return Fail(ErrNoReadRoom());
    buf::Buffer buffer = buf::Buffer::New(o.front_headroom + room + o.rear_headroom);
    buffer.Resize(o.front_headroom, 0);
    // Keeps the rear headroom out of reach of the Write in `take`; OverCap gives it back once the
    // data is in.
    buffer.Reserve(o.rear_headroom);
    auto take = [&buffer](const uint8_t* data, size_t len) -> Result<size_t> {
      return buffer.Write({data, len});
    };
    auto r = co_await Receive(take);
    if (!r) co_return Fail(OpError("read", r.error()));
    if (o.rear_headroom) buffer.OverCap(o.rear_headroom);
    co_return std::move(buffer);
  }

  bool InitializeReadWaiter(const ReadWaitOptions& options) override {
    options_ = options;
    // Each wait fills a new buffer, so the caller need not copy what it keeps.
    return false;
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto self = shared_from_this();
    {
      std::lock_guard l(s_->mu);
      if (s_->done[0] || s_->done[1]) co_return Fail(errors::ErrClosedPipe);
    }
    if (write_deadline_.Passed()) co_return Fail(OpError("write", errors::ErrTimeout));
    // One writer per end at a time: the direction has a single Offer slot, and a long write must
    // keep it across several hand-overs without another write's bytes in between.
    auto guard = co_await wr_mu_.ScopedLock();
    if (!guard) co_return Fail(guard.error());

    auto ex = co_await asio::this_coro::executor;
    Registration reg(*s_, write_deadline_.Wait(), std::make_shared<sync::Parker>(ex));
    Offer& offer = s_->dir[side_];
    size_t total = 0;
    std::span<const uint8_t> rest = b;
    bool cancelled = false;
    // `once` makes an empty write offer its zero bytes one time. For 10 bytes read 4 at a time,
    // `rest` goes 10, 6, 2, 0 and the loop makes three offers.
    for (bool once = true; once || !rest.empty(); once = false) {
      if (cancelled) co_return Fail(errors::ErrCanceled);
      {
        std::lock_guard l(s_->mu);
        offer = Offer{rest.data(), rest.size(), true, false, 0};
        s_->waiters.NotifyAll();
      }
      for (;;) {
        std::optional<Error> fail;
        Deadline at;
        bool timed_out = reg.Signal().Check(&at);
        {
          std::lock_guard l(s_->mu);
          // Looked at before the failures, so bytes a reader has already copied count even when a
          // close, time-out or cancellation arrives together with them.
          if (offer.taken) {
            total += offer.taken_n;
            rest = rest.subspan(offer.taken_n);
            offer = Offer{};
            break;
          }
          if (s_->done[0] || s_->done[1]) {
            fail = errors::ErrClosedPipe;
          } else if (timed_out) {
            fail = errors::ErrTimeout;
          } else if (cancelled) {
            fail = errors::ErrCanceled;
          }
          // Withdrawn under the lock: no reader touches `b` once this write returns.
          if (fail) offer = Offer{};
        }
        if (fail) co_return Fail(OpError("write", *fail));
        // Cancellation does not return from here: one more pass either counts a take that came
        // first or withdraws the offer under the lock.
        if (!co_await reg.Parker().Wait(at)) cancelled = true;
      }
    }
    co_return total;
  }

  // Marks only its own side, which is how a reader tells its own close (ErrClosedPipe) from the
  // peer's (ErrEOF). Repeated calls succeed and wake nobody.
  Result<void> Close() override {
    std::lock_guard l(s_->mu);
    if (!s_->done[side_]) {
      s_->done[side_] = true;
      s_->waiters.NotifyAll();
    }
    return {};
  }

  Addr LocalAddr() const override { return PipeAddr(); }
  Addr RemoteAddr() const override { return PipeAddr(); }

  Result<void> SetDeadline(Deadline t) override {
    if (Closed()) return Fail(errors::ErrClosedPipe);
    read_deadline_.Set(t);
    write_deadline_.Set(t);
    return {};
  }
  Result<void> SetReadDeadline(Deadline t) override {
    if (Closed()) return Fail(errors::ErrClosedPipe);
    read_deadline_.Set(t);
    return {};
  }
  Result<void> SetWriteDeadline(Deadline t) override {
    if (Closed()) return Fail(errors::ErrClosedPipe);
    write_deadline_.Set(t);
    return {};
  }

 private:
  static Addr PipeAddr() { return Addr::Custom("pipe", "pipe"); }

  bool Closed() const {
    std::lock_guard l(s_->mu);
    return s_->done[0] || s_->done[1];
  }

  // Waits for the peer's offer and lets `take` copy from it under the lock; `take` returns the count
  // taken, which the writer learns.
  template <typename Take>
  Task<Result<size_t>> Receive(Take take) {
    const int peer = 1 - side_;
    {
      std::lock_guard l(s_->mu);
      if (s_->done[side_]) co_return Fail(errors::ErrClosedPipe);
      if (s_->done[peer]) co_return Fail(errors::ErrEOF);
    }
    // A deadline that has passed on entry fails the read even if an offer is waiting. Inside the
    // loop the offer is looked at first, so there data wins over a time-out.
    if (read_deadline_.Passed()) co_return Fail(errors::ErrTimeout);
    auto ex = co_await asio::this_coro::executor;
    Registration reg(*s_, read_deadline_.Wait(), std::make_shared<sync::Parker>(ex));
    Offer& offer = s_->dir[peer];
    for (;;) {
      Deadline at;
      bool timed_out = reg.Signal().Check(&at);
      {
        std::lock_guard l(s_->mu);
        // `taken` stays set until the writer wakes and clears it; testing it stops a second reader
        // from copying the same bytes.
        if (offer.offered && !offer.taken) {
          auto n = take(offer.data, offer.len);
          // A failed copy leaves the offer untaken, so the writer stays parked and a later read
          // can still have the bytes.
          if (!n) co_return Fail(n.error());
          offer.taken = true;
          offer.taken_n = *n;
          s_->waiters.NotifyAll();
          co_return *n;
        }
        if (s_->done[side_]) co_return Fail(errors::ErrClosedPipe);
        if (s_->done[peer]) co_return Fail(errors::ErrEOF);
      }
      if (timed_out) co_return Fail(errors::ErrTimeout);
      if (!co_await reg.Parker().Wait(at)) co_return Fail(errors::ErrCanceled);
    }
  }

  std::shared_ptr<Shared> s_;
  const int side_;
  // Held across suspensions for a whole Write, unlike the pair's std::mutex, which is released
  // before each wait.
  sync::Mutex wr_mu_;
  PipeDeadline read_deadline_;
  PipeDeadline write_deadline_;
  ReadWaitOptions options_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe() {
  auto s = std::make_shared<Shared>();
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

bool IsPipe(Conn* conn) {
  // A null `conn` skips the loop and gives false.
  for (Conn* c = conn; c;) {
    if (dynamic_cast<PipeEnd*>(c)) return true;
    if (!c->ReaderReplaceable()) return false;
    c = c->Upstream();
  }
  return false;
}

}  // namespace common::net
