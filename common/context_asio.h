// Bridges cancellation contexts to Asio coroutines: waiting for a context to end, and running an
// operation that is cancelled (terminal cancellation) when the context ends first.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <variant>

#include "common/context.h"
#include "common/error.h"

namespace common {

namespace asio = boost::asio;

// Completes with the context's error once it is cancelled or its deadline has passed. Cancelling the
// awaiting operation (for example from an || with another awaitable) ends the wait early.
inline asio::awaitable<Error> Wait(Context ctx) {
  if (auto e = ctx.Err()) co_return *e;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  if (auto d = ctx.Deadline()) {
    timer->expires_at(*d);
  } else {
    timer->expires_at(asio::steady_timer::time_point::max());
  }
  CancelRegistration reg =
      ctx.OnCancel([timer, ex](const Error&) { asio::post(ex, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (auto e = ctx.Err()) co_return *e;
  co_return errors::ErrCanceled;
}

// Runs `op` until it completes or `ctx` ends, whichever is first; in the latter case `op` is cancelled
// and the context's error returned.
template <typename T>
asio::awaitable<Result<T>> WithContext(Context ctx, asio::awaitable<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto ended = Wait(ctx);
  std::variant<Result<T>, Error> r = co_await (std::move(op) || std::move(ended));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(std::get<1>(r));
}

}  // namespace common
