// What the helper does behind its HTTP routes: the digest check, the one child and its log ring.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "src/service/child_process.h"
#include "src/service/log_ring.h"
#include "src/service/start_params.h"

namespace service {

// Digest text of a file: 64 lower-case hexadecimal digits, or empty when it cannot be opened or read.
std::string file_sha256(const std::string& path);

// Outlives the reader threads of its children (it lives as long as the process).
class Hub {
 public:
  // `expected_digest` is empty or 64 lower-case hexadecimal digits; empty accepts no program.
  explicit Hub(std::string expected_digest) : expected_digest_(std::move(expected_digest)) {}

  const std::string& ping() const { return expected_digest_; }
  // Empty when the child was started, otherwise the refusal or failure text.
  std::string start(const StartParams& params);
  std::string stop();
  std::string logs() const { return log_.Joined(); }

  void push_log(std::string_view text) { log_.push_log(text); }

  // Test seam: runs after a program has passed the digest check, right before it is started.
  void SetAfterCheckHook(std::function<void(const std::string& path)> hook) {
    after_check_ = std::move(hook);
  }

 private:
  // Ends the child taken out of the slot; the child lock is held by the caller.
  static void StopLocked(std::optional<Child>& slot);

  const std::string expected_digest_;
  std::mutex child_mutex_;  // the child lock; taken before the log lock
  std::optional<Child> child_;
  LogRing log_;
  std::function<void(const std::string&)> after_check_;
};

// The body of one child's reader thread: collects lines of `fd` into `hub`'s log until the end of
// the stream, a read error or a line that is not UTF-8, then closes `fd`.
void read_child_output(Hub& hub, int fd);

}  // namespace service
