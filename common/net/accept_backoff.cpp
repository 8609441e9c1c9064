/*
 * Doubles the wait between failed accepts and sleeps for it on the calling coroutine's executor,
 * with a zero delay marking the start of a new run.
 */
#include "common/net/accept_backoff.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"

namespace common::net {

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds prev) {
  if (prev < kMinAcceptDelay) return kMinAcceptDelay;
  return std::min(prev * 2, kMaxAcceptDelay);
}

Task<void> AcceptBackoff::Wait(const Error& err) {
  if (delay_.count() == 0) {
    logging::Warnln("{} accept error: {}; retrying until an accept succeeds", what_, err.Text());
  }
  delay_ = NextAcceptDelay(delay_);
  // as_tuple makes a cancelled wait return its error code as a value instead of throwing.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace common::net
