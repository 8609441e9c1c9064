// The process-wide state the control actions share.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "common/net/conn.h"
#include "common/sync/semaphore.h"

namespace core {

struct State {
  // Serialises the actions that read or change configuration, listeners, proxies, connections and
  // providers. A semaphore: one action may take it and another task release it.
  common::sync::Semaphore runLock{1};
  // At most this many delay tests run at once, however many are asked for.
  common::sync::Semaphore delayTests{50};
  std::atomic<bool> initialised{false};
  std::atomic<bool> listenersStarted{false};

  // The default test URL is the process-wide one the groups copy (constant/probe_url.h).
};

State& TheState();

// Holds the run lock for a scope: `RunLock lock = co_await RunLock::Take();`.
class RunLock {
 public:
  static common::net::Task<RunLock> Take() {
    (void)co_await TheState().runLock.Acquire();
    co_return RunLock();
  }
  RunLock(RunLock&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  RunLock& operator=(RunLock&&) = delete;
  ~RunLock() {
    if (held_) TheState().runLock.Release();
  }

 private:
  RunLock() = default;
  bool held_ = true;
};

// Installs the handlers of the actions this build has.
void RegisterActions();
// Installs the provider and geo-data actions (RegisterActions calls it).
void RegisterProviderActions();
// Installs the set-up, update, listener and shutdown actions (RegisterActions calls it).
void RegisterLifecycleActions();

}  // namespace core
