/*
 * Parks tasks for the async primitives and wakes them. A grant is made in two steps: GrantFront
 * pops the waiter and sets its flag under the owner's mutex, then Notify wakes it after the
 * unlock. Park trusts only that flag, read under the mutex, and takes a wake-up just as a reason
 * to look again.
 */
#include "common/sync/waiter.h"

#include <algorithm>

namespace common::sync::detail {

namespace asio = boost::asio;

asio::awaitable<WaiterPtr> NewWaiter(int64_t n, bool writer) {
  auto ex = co_await asio::this_coro::executor;
  co_return std::make_shared<Waiter>(ex, n, writer);
}

void GrantFront(WaitQueue& q, std::vector<WaiterPtr>& woken) {
  WaiterPtr w = std::move(q.front());
  q.pop_front();
  w->granted = true;
  woken.push_back(std::move(w));
}

void Notify(const std::vector<WaiterPtr>& woken) {
  for (const WaiterPtr& w : woken) w->parker.Notify();
}

asio::awaitable<Result<void>> Park(std::mutex& mu, WaitQueue& q, WaiterPtr w, const Context& ctx,
                                   const Regrant& regrant) {
  CancelRegistration reg = ctx.OnCancel([w](const Error&) { w->parker.Notify(); });
  const Parker::Clock::time_point until = ctx.Deadline().value_or(Parker::Clock::time_point{});
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (w->granted) co_return Result<void>{};
    }
    if (ctx.Done()) break;
    if (!co_await w->parker.Wait(until)) break;
  }
  std::vector<WaiterPtr> woken;
  {
    std::lock_guard lock(mu);
    // A grant can land between the end of the wait and this lock; returning an error then would
    // lose what was handed over.
    if (w->granted) co_return Result<void>{};
    if (auto it = std::find(q.begin(), q.end(), w); it != q.end()) q.erase(it);
    regrant(woken);
  }
  Notify(woken);
  co_return Fail(ctx.Err().value_or(errors::ErrCanceled));
}

}  // namespace common::sync::detail
