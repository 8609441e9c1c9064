// Reading a log subscription from a coroutine without blocking a thread of the pool.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "log/log.h"

namespace logging {

// Completes (on the handler's executor) once `sub` has an event queued or has been closed.
template <typename Token>
auto AsyncWaitReady(const Subscription& sub, Token&& token) {
  return boost::asio::async_initiate<Token, void()>(
      [sub](auto handler) {
        auto ex = boost::asio::get_associated_executor(handler);
        auto complete = [ex, h = std::move(handler)]() mutable { boost::asio::post(ex, std::move(h)); };
        auto shared = std::make_shared<decltype(complete)>(std::move(complete));
        if (!sub->NotifyWhenReady([shared] { (*shared)(); })) (*shared)();
      },
      token);
}

// The next event, or nullopt once the subscription has ended (UnSubscribe wakes a waiting reader).
inline boost::asio::awaitable<std::optional<Event>> NextEvent(Subscription sub) {
  for (;;) {
    if (auto ev = sub->TryNext()) co_return ev;
    if (sub->Done()) co_return std::nullopt;
    co_await AsyncWaitReady(sub, boost::asio::use_awaitable);
  }
}

}  // namespace logging
