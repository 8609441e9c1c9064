/*
 * Counts the guards alive on each thread and trips the walk beyond the limit; the trip lasts until
 * the outermost guard goes.
 */
#include "rules/matcher/depth.h"

#include <atomic>

#include "log/log.h"

namespace rules::matcher {
namespace {

struct WalkState {
  int depth = 0;
  bool tripped = false;
};
thread_local WalkState walk;
std::atomic<bool> logged{false};

}  // namespace

MatchDepthGuard::MatchDepthGuard() {
  // Counts up even when tripped, since every destructor takes one off.
  if (++walk.depth <= kMaxMatchDepth || walk.tripped) return;
  walk.tripped = true;
  if (!logged.exchange(true)) {
    logging::Warnln(
        "[Rule] rules nest deeper than {} levels (a sub-rule list or rule set that reaches "
        "itself?): answering no match",
        kMaxMatchDepth);
  }
}

MatchDepthGuard::~MatchDepthGuard() {
  if (--walk.depth == 0) walk.tripped = false;
}

bool MatchDepthGuard::Tripped() { return walk.tripped; }

}  // namespace rules::matcher
