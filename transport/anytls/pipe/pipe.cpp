/*
 * Passes bytes from a writer to a reader through one shared State, without a buffer between them.
 * Write publishes its span as an offer and parks; Read copies from it, marks it taken and wakes
 * the writer, which then offers what is left. Closing and deadlines wake parked tasks too, and a
 * woken task checks the state again before it acts. An offer points into the writer's memory, so
 * Write has to withdraw it under the lock before it returns.
 */
#include "transport/anytls/pipe/pipe.h"

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <mutex>

#include "common/net/deadline/deadline.h"
#include "common/net/deadline/signal.h"
#include "common/sync/mutex.h"
#include "common/sync/parker.h"

namespace transport::anytls::pipe {

namespace asio = boost::asio;
using common::Error;
using common::Fail;
using common::Result;
using common::net::Deadline;
using common::net::Task;
using common::net::deadline::DeadlineSignal;
using common::net::deadline::ParkerPtr;
namespace errors = common::errors;

struct State {
  // Guards the offer, the close state and the waiters. The deadlines and wr_mu are used without
  // it.
  std::mutex mu;
  // The range a writer offers until a reader takes (some of) it.
  const uint8_t* data = nullptr;
  size_t len = 0;
  bool offered = false;
  bool taken = false;
  // How much of the offer the reader copied; the writer reads it once taken is set.
  size_t taken_n = 0;
  bool done = false;
  std::optional<Error> rerr, werr;
  common::net::deadline::WaiterSet waiters;
  common::net::deadline::PipeDeadline read_deadline, write_deadline;
  // Held for a whole Write, since there is room for one offer and the pieces of two writes must
  // not mix.
  common::sync::Mutex wr_mu;

  // Under mu.
  Error ReadCloseError() const { return !rerr && werr ? *werr : errors::ErrClosedPipe; }
  Error WriteCloseError() const { return !werr && rerr ? *rerr : errors::ErrClosedPipe; }

  // The first error stored for a side stays. A later close of the other side still stores its own,
  // which changes the result: after the writer closes, reads give end of stream, but once the
  // reader closes as well they give the closed-pipe error.
  void CloseSide(std::optional<Error>& side, std::optional<Error> err, const Error& fallback) {
    std::lock_guard l(mu);
    if (!side) side = err ? std::move(*err) : fallback;
    if (!done) {
      done = true;
      waiters.NotifyAll();
    }
  }
};

namespace {

// Registers a parked task with the pipe and a deadline signal for the duration of a wait.
class Registration {
 public:
  // Registering comes before the caller's first check in its loop, so a change made after that
  // check finds the parker in the set.
  Registration(State& s, std::shared_ptr<DeadlineSignal> sig, ParkerPtr p)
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
  common::sync::Parker& Parker() { return *p_; }

 private:
  // The coroutine's own shared_ptr is declared before the Registration and so outlives it.
  State& s_;
  std::shared_ptr<DeadlineSignal> sig_;
  ParkerPtr p_;
};

}  // namespace

Task<Result<size_t>> PipeReader::Read(std::span<uint8_t> b) {
  // Keeps the State alive across suspensions, even if the PipeReader goes away meanwhile.
  auto s = s_;
  {
    std::lock_guard l(s->mu);
    if (s->done) co_return Fail(s->ReadCloseError());
  }
  if (s->read_deadline.Passed()) co_return Fail(errors::ErrTimeout);
  if (b.empty()) co_return size_t{0};
  auto ex = co_await asio::this_coro::executor;
  Registration reg(*s, s->read_deadline.Wait(), std::make_shared<common::sync::Parker>(ex));
  for (;;) {
    Deadline at;
    const bool timed_out = reg.Signal().Check(&at);
    {
      std::lock_guard l(s->mu);
      // The taken test stops a second reader from copying the same range before the writer has
      // moved on. An offer is also served ahead of a close or deadline that came during the wait.
      if (s->offered && !s->taken) {
        const size_t n = std::min(b.size(), s->len);
        std::memcpy(b.data(), s->data, n);
        s->taken = true;
        s->taken_n = n;
        s->waiters.NotifyAll();
        co_return n;
      }
      if (s->done) co_return Fail(s->ReadCloseError());
    }
    if (timed_out) co_return Fail(errors::ErrTimeout);
    if (!co_await reg.Parker().Wait(at)) co_return Fail(errors::ErrCanceled);
  }
}

Result<void> PipeReader::CloseWithError(std::optional<Error> err) {
  s_->CloseSide(s_->rerr, std::move(err), errors::ErrClosedPipe);
  return {};
}

Result<void> PipeReader::SetReadDeadline(Deadline t) {
  {
    std::lock_guard l(s_->mu);
    if (s_->done) return Fail(errors::ErrClosedPipe);
  }
  s_->read_deadline.Set(t);
  return {};
}

Task<Result<size_t>> PipeWriter::Write(std::span<const uint8_t> b, size_t* written) {
  auto s = s_;
  size_t total = 0;
  if (written) *written = 0;
  {
    std::lock_guard l(s->mu);
    if (s->done) co_return Fail(s->WriteCloseError());
  }
  if (s->write_deadline.Passed()) co_return Fail(errors::ErrTimeout);
  auto guard = co_await s->wr_mu.ScopedLock();
  if (!guard) co_return Fail(guard.error());

  auto ex = co_await asio::this_coro::executor;
  Registration reg(*s, s->write_deadline.Wait(), std::make_shared<common::sync::Parker>(ex));
  std::span<const uint8_t> rest = b;
  bool cancelled = false;
  // The first pass runs even for an empty span, so an empty write also waits until a reader meets
  // it.
  for (bool once = true; once || !rest.empty(); once = false) {
    {
      std::lock_guard l(s->mu);
      s->data = rest.data();
      s->len = rest.size();
      s->offered = true;
      s->taken = false;
      s->waiters.NotifyAll();
    }
    for (;;) {
      std::optional<Error> fail;
      Deadline at;
      const bool timed_out = reg.Signal().Check(&at);
      {
        std::lock_guard l(s->mu);
        // Checked before the failures, so bytes a reader has already copied are counted even if
        // the pipe closed or the deadline passed since.
        if (s->taken) {
          total += s->taken_n;
          rest = rest.subspan(s->taken_n);
          s->offered = s->taken = false;
          break;
        }
        if (s->done) {
          fail = s->WriteCloseError();
        } else if (timed_out) {
          fail = errors::ErrTimeout;
        } else if (cancelled) {
          fail = errors::ErrCanceled;
        }
        // Withdrawn under the lock: no reader touches `b` once this write returns.
        if (fail) s->offered = false;
      }
      if (fail) {
        if (written) *written = total;
        co_return Fail(*fail);
      }
      // Cancellation is noted rather than returned at once: the next pass counts a piece taken
      // meanwhile, or withdraws the offer.
      if (!co_await reg.Parker().Wait(at)) cancelled = true;
    }
  }
  if (written) *written = total;
  co_return total;
}

Result<void> PipeWriter::CloseWithError(std::optional<Error> err) {
  s_->CloseSide(s_->werr, std::move(err), errors::ErrEOF);
  return {};
}

Result<void> PipeWriter::SetWriteDeadline(Deadline t) {
  {
    std::lock_guard l(s_->mu);
    if (s_->done) return Fail(errors::ErrClosedPipe);
  }
  s_->write_deadline.Set(t);
  return {};
}

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe() {
  auto s = std::make_shared<State>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

}  // namespace transport::anytls::pipe
