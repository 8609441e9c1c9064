/*
 * Sleeps for the next back-off on a timer bound to the awaiting coroutine's executor, giving way
 * when the context ends; the factory fills in the back-off settings.
 */
#include "component/slowdown/slowdown.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/context_asio.h"

namespace component::slowdown {

namespace asio = boost::asio;

asio::awaitable<common::Result<void>> SlowDown::Wait(common::Context ctx) {
  // Duration() counts the attempt before the wait starts, so a cancelled wait has still moved the
  // back-off on.
  asio::steady_timer timer(co_await asio::this_coro::executor, backoff_.Duration());
  // The closure stays a named local because its coroutine reaches `timer` through it.
  auto sleep = [&]() -> asio::awaitable<common::Result<void>> {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return common::Fail(common::errors::ErrCanceled);
    co_return common::Result<void>{};
  };
  auto op = sleep();
  co_return co_await common::WithContext(ctx, std::move(op));
}

std::shared_ptr<SlowDown> NewSlowDown() {
  auto s = std::make_shared<SlowDown>();
  s->backoff().Min = std::chrono::milliseconds(10);
  s->backoff().Max = std::chrono::seconds(1);
  s->backoff().Factor = 2;
  s->backoff().Jitter = true;
  return s;
}

}  // namespace component::slowdown
