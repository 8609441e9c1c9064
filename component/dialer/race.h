// The address races of a dial: dual-stack (two family racers with a 300 ms fallback ticker), parallel
// (every address at once) and serial (one after another). Dial functions and the ticker are injected
// so the timing can be driven by a test.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "common/runtime.h"

namespace component::dialer {

namespace asio = boost::asio;
using common::net::ConnPtr;
using common::net::Task;

using DialOneFunc = std::function<Task<common::Result<ConnPtr>>(common::IP)>;
using DialListFunc = std::function<Task<common::Result<ConnPtr>>(std::vector<common::IP>)>;
// Completes at the k-th tick (k = 1, 2, ...) counted from the start of the race; cancellable.
using TickerFunc = std::function<Task<void>(int)>;

extern const common::Error ErrNoIPAddress;  // "no ip address"

// One error for several failures: their texts one per line; a single joined error stays as it is.
common::Error JoinErrors(std::vector<common::Error> errors);

// The production ticker: every 300 ms from now.
TickerFunc NewTicker(std::chrono::steady_clock::duration period = std::chrono::milliseconds(300));

namespace race_detail {

struct Outcome {
  common::Result<ConnPtr> conn;
  bool primary = true;
};

// Results of the racers, handed over under a lock. Once the race has returned, a racer that finishes
// closes its own connection, so none is lost.
struct RaceState {
  explicit RaceState(const asio::any_io_executor& ex) : wake(ex, 16) {}
  std::mutex mu;
  bool returned = false;
  int running = 0;
  std::deque<Outcome> results;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

  void Finish(Outcome o) {
    {
      std::lock_guard lock(mu);
      --running;
      if (!returned) {
        results.push_back(std::move(o));
        o.conn = common::Fail(common::errors::ErrClosed);
      }
    }
    if (o.conn && *o.conn) (void)(*o.conn)->Close();
    wake.try_send(boost::system::error_code{});
  }

  // Marks the race as over and closes what arrived but was not taken.
  void Return() {
    std::deque<Outcome> left;
    {
      std::lock_guard lock(mu);
      returned = true;
      left.swap(results);
    }
    for (auto& o : left) {
      if (o.conn && *o.conn) (void)(*o.conn)->Close();
    }
  }
};

// Raises the "returned" signal on every way out of a race, a cancelled or destroyed one included,
// and closes a held fallback that was not handed out.
struct ReturnGuard {
  std::shared_ptr<RaceState> st;
  std::optional<ConnPtr> held;
  ~ReturnGuard() {
    st->Return();
    if (held && *held) (void)(*held)->Close();
  }
  ConnPtr Take() { return *std::exchange(held, std::nullopt); }
};

template <typename F>
void StartRacer(const asio::any_io_executor& ex, std::shared_ptr<RaceState> st, bool primary, F run) {
  {
    std::lock_guard lock(st->mu);
    ++st->running;
  }
  common::SpawnOn(ex, [st, primary, run = std::move(run)]() mutable -> Task<void> {
    // Plain statements around the co_await: GCC 12 mishandles one inside a braced initializer.
    common::Result<ConnPtr> conn = co_await run();
    Outcome o;
    o.conn = std::move(conn);
    o.primary = primary;
    st->Finish(std::move(o));
  });
}

}  // namespace race_detail

inline Task<common::Result<ConnPtr>> dualStackDialContext(DialListFunc dial, std::vector<common::IP> ips,
                                                          int prefer, TickerFunc ticker) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<common::IP> v4, v6;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return common::Fail(ErrNoIPAddress);
  if (v4.empty() || v6.empty()) {
    // One family has nothing to race: its dial runs in place, with no racer task, channel or ticker.
    std::vector<common::IP> list = v4.empty() ? std::move(v6) : std::move(v4);
    auto r = co_await dial(std::move(list));
    if (r) co_return r;
    co_return common::Fail(JoinErrors({common::Wrapf(r.error(), "connect failed: {}", r.error())}));
  }

  auto ex = co_await asio::this_coro::executor;
  race_detail::ReturnGuard guard{std::make_shared<race_detail::RaceState>(ex), std::nullopt};
  auto& st = guard.st;
  if (!v4.empty()) race_detail::StartRacer(ex, st, prefer != 6, [dial, v4] { return dial(v4); });
  if (!v6.empty()) race_detail::StartRacer(ex, st, prefer != 4, [dial, v6] { return dial(v6); });

  std::deque<common::Error> failures;
  int tick = 1;
  for (;;) {
    std::deque<race_detail::Outcome> got;
    bool closed;
    {
      std::lock_guard lock(st->mu);
      got.swap(st->results);
      closed = st->running == 0;
    }
    std::optional<ConnPtr> winner;
    for (auto& o : got) {
      if (!o.conn) {
        common::Error e = common::Wrapf(o.conn.error(), "connect failed: {}", o.conn.error());
        if (o.primary) {
          failures.push_front(e);
        } else {
          failures.push_back(e);
        }
      } else if (o.primary && !winner) {
        winner = *o.conn;
      } else if (!o.primary && !guard.held) {
        guard.held = *o.conn;
      } else {
        // A later success of the same batch: nobody takes it.
        (void)(*o.conn)->Close();
      }
    }
    if (winner) co_return *winner;
    if (closed) {
      if (guard.held) co_return guard.Take();
      co_return common::Fail(JoinErrors({failures.begin(), failures.end()}));
    }
    auto wake = st->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    auto tock = ticker(tick);
    auto woke = co_await (std::move(wake) || std::move(tock));
    if (woke.index() == 1) {
      ++tick;
      if (guard.held) co_return guard.Take();
    } else if (std::get<0>(std::get<0>(woke))) {
      co_return common::Fail(common::errors::ErrCanceled);
    }
  }
}

inline Task<common::Result<ConnPtr>> parallelDialContext(DialOneFunc dial, std::vector<common::IP> ips) {
  if (ips.empty()) co_return common::Fail(ErrNoIPAddress);
  auto ex = co_await asio::this_coro::executor;
  race_detail::ReturnGuard guard{std::make_shared<race_detail::RaceState>(ex), std::nullopt};
  auto& st = guard.st;
  for (const auto& ip : ips) race_detail::StartRacer(ex, st, true, [dial, ip] { return dial(ip); });
  std::vector<common::Error> failures;
  size_t taken = 0;
  while (taken < ips.size()) {
    std::deque<race_detail::Outcome> got;
    {
      std::lock_guard lock(st->mu);
      got.swap(st->results);
    }
    std::optional<ConnPtr> winner;
    for (auto& o : got) {
      ++taken;
      if (!o.conn) {
        failures.push_back(o.conn.error());
      } else if (!winner) {
        winner = *o.conn;
      } else {
        (void)(*o.conn)->Close();
      }
    }
    if (winner) co_return *winner;
    if (taken < ips.size()) {
      auto [ec] = co_await st->wake.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return common::Fail(common::errors::ErrCanceled);
    }
  }
  co_return common::Fail(JoinErrors(std::move(failures)));
}

inline Task<common::Result<ConnPtr>> serialDialContext(DialOneFunc dial, std::vector<common::IP> ips) {
  if (ips.empty()) co_return common::Fail(ErrNoIPAddress);
  std::vector<common::Error> failures;
  for (const auto& ip : ips) {
    auto r = co_await dial(ip);
    if (r) co_return r;
    failures.push_back(r.error());
  }
  co_return common::Fail(JoinErrors(std::move(failures)));
}

}  // namespace component::dialer
