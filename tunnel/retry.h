// The dial retry routine of both roads (included by tunnel.h).
#pragma once

#include "component/slowdown/backoff.h"
#include "tunnel/tunnel.h"

namespace tunnel {

// Runs attempt until it succeeds, shouldStopRetry accepts the error as final, kMaxRetry is used up
// or the wait is cut short.
template <typename T>
Task<Result<T>> Tunnel::retry(Context ctx, std::function<Task<Result<T>>(Context)> attempt,
                              std::function<void(const common::Error&)> on_error) {
  // Before jitter the waits double: 10, 20, 40 ms and so on, up to 1 s.
  component::slowdown::Backoff backoff;
  backoff.Min = std::chrono::milliseconds(10);
  backoff.Max = std::chrono::seconds(1);
  backoff.Factor = 2;
  backoff.Jitter = true;
  std::optional<common::Error> last;
  for (int i = 0; i < kMaxRetry; ++i) {
    Result<T> r = co_await attempt(ctx);
    if (r) co_return r;
    last = r.error();
    if (on_error) on_error(*last);
    if (shouldStopRetry(*last)) co_return common::Fail(*last);
    auto waited = co_await Sleep(ctx, backoff.Duration());
    // The caller gets the dial error, not the reason the wait ended.
    if (!waited) co_return common::Fail(*last);
  }
  co_return common::Fail(*last);
}

}  // namespace tunnel
