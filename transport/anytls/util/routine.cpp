/*
 * Runs two kinds of timed coroutine, each on a strand of its own made from the caller's executor.
 * The timers are touched on that strand alone once the coroutine is spawned; a stop or cancel from
 * another thread is posted to it. The coroutine holds its state through a shared_ptr, so callers
 * need not keep anything alive.
 */
#include "transport/anytls/util/routine.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>

#include "log/log.h"

namespace transport::anytls::util {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

struct Watch {
  explicit Watch(const Strand& s) : strand(s), timer(s) {}
  Strand strand;
  asio::steady_timer timer;
  // Settles the race between expiry and stop: whichever side turns it to true first wins, the
  // other does nothing.
  std::atomic<bool> done{false};
};

asio::awaitable<void> RunWatch(std::shared_ptr<Watch> w, std::function<void()> action) {
  boost::system::error_code ec;
  // redirect_error turns a cancelled wait into a value of ec instead of an exception. The value is
  // ignored, because done tells whether to act.
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!w->done.exchange(true)) action();
}

struct Routine {
  explicit Routine(const Strand& s) : strand(s), timer(s) {}
  Strand strand;
  asio::steady_timer timer;
};

asio::awaitable<void> RunRoutine(common::Context ctx, std::shared_ptr<Routine> r,
                                 std::chrono::steady_clock::duration interval, std::function<void()> fn) {
  // Ends the sleep once the context is cancelled.
  common::CancelRegistration reg = ctx.OnCancel([weak = std::weak_ptr<Routine>(r)](const common::Error&) {
    // The weak pointer keeps the registration from owning the routine. Posting to the strand also
    // means the cancel cannot fall between expires_after and async_wait, where it would find no
    // wait to end.
    if (auto r = weak.lock()) asio::post(r->strand, [r] { r->timer.cancel(); });
  });
  try {
    for (;;) {
      // The interval counts from the end of the last call: with 10 ms and an fn that takes 3 ms,
      // calls start about 13 ms apart.
      r->timer.expires_after(interval);
      boost::system::error_code ec;
      co_await r->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      fn();
      if (ctx.Done()) break;
    }
  } catch (const std::exception& e) {
    logging::Errorln("[BUG] {} {}", e.what(), "");
  }
}

}  // namespace

std::function<void()> NewDeadlineWatcher(const asio::any_io_executor& ex,
                                         std::chrono::steady_clock::duration delay,
                                         std::function<void()> action) {
  auto w = std::make_shared<Watch>(asio::make_strand(ex));
  // Set before the coroutine starts, since a wait on a timer without an expiry would complete at
  // once.
  w->timer.expires_after(delay);
  asio::co_spawn(w->strand, RunWatch(w, std::move(action)), asio::detached);
  return [w] {
    // The flag is taken before the post, so a timer that expires in between still finds the action
    // called off.
    if (!w->done.exchange(true)) asio::post(w->strand, [w] { w->timer.cancel(); });
  };
}

void StartRoutine(common::Context ctx, const asio::any_io_executor& ex,
                  std::chrono::steady_clock::duration interval, std::function<void()> fn) {
  auto r = std::make_shared<Routine>(asio::make_strand(ex));
  asio::co_spawn(r->strand, RunRoutine(std::move(ctx), r, interval, std::move(fn)), asio::detached);
}

}  // namespace transport::anytls::util
