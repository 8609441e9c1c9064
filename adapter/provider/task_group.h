// Runs queued tasks, each on a strand of its own, with at most `limit` of them at once; Wait returns
// once every queued task has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/sync/event.h"
#include "common/sync/semaphore.h"

namespace adapter::provider {

using common::net::Task;

class TaskGroup {
 public:
  explicit TaskGroup(int64_t limit);
  // Waits for a free slot (or the end of `ctx`, then the task is dropped and false returned).
  Task<bool> Go(common::Context ctx, Task<void> task);
  Task<void> Wait();

 private:
  struct State {
    explicit State(int64_t limit) : sem(limit) {}
    common::sync::Semaphore sem;
    std::atomic<int64_t> pending{1};  // one for the queuing side until Wait
    common::sync::Event done;
    void Finish() {
      if (pending.fetch_sub(1) == 1) done.Set();
    }
  };
  static Task<void> Run(std::shared_ptr<State> st, Task<void> task);
  std::shared_ptr<State> st_;
  bool waited_ = false;
};

}  // namespace adapter::provider
