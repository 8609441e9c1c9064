/*
 * Counts unfinished tasks in a State that each spawned Run shares, so the count can outlive the
 * TaskGroup itself.
 */
#include "adapter/provider/task_group.h"

#include "common/runtime.h"

namespace adapter::provider {

TaskGroup::TaskGroup(int64_t limit) : st_(std::make_shared<State>(limit)) {}

Task<void> TaskGroup::Run(std::shared_ptr<State> st, Task<void> task) {
  co_await std::move(task);
  st->sem.Release();
  st->Finish();
}

Task<bool> TaskGroup::Go(common::Context ctx, Task<void> task) {
  auto got = co_await st_->sem.Acquire(ctx);
  if (!got) co_return false;
  // Counted before the spawn, or a quick task could set done too early.
  st_->pending.fetch_add(1);
  common::Spawn(Run(st_, std::move(task)));
  co_return true;
}

Task<void> TaskGroup::Wait() {
  if (!waited_) {
    waited_ = true;
    st_->Finish();
  }
  co_await st_->done.Wait();
}

}  // namespace adapter::provider
