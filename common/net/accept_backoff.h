// Pacing of an accept loop after failed accepts. A resource error (out of descriptors, of buffers)
// fails accept after accept while it lasts; the loop waits 5 ms, doubling to 1 s, and goes on, so the
// socket neither spins nor stops answering once the resource is back. One warning per run of failures.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"

namespace common::net {

inline constexpr std::chrono::milliseconds kMinAcceptDelay{5};
inline constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};

// The wait after an accept error that followed a wait of `prev` (zero after a success).
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds prev);

class AcceptBackoff {
 public:
  // `what` names the server in the warning.
  explicit AcceptBackoff(std::string what) : what_(std::move(what)) {}

  // After a failed accept: warns when it starts a run of failures, then waits the next delay.
  Task<void> Wait(const Error& err);
  // After an accepted connection: the next failure starts a new run.
  void Reset() { delay_ = std::chrono::milliseconds{0}; }

 private:
  std::string what_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace common::net
