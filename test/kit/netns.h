// Runs one test of the running test binary again in a child process inside a fresh network namespace,
// where it may make devices, addresses and routes of its own. The child test is usually a disabled
// one (`Suite.DISABLED_NameChild`) that skips unless the marker variable is set.
#pragma once

#include <string>
#include <vector>

namespace testkit {

struct NetnsOptions {
  // Where a network namespace cannot be made directly (not root), make it inside a user namespace of
  // its own; `map_root` then maps the caller to root in it (as `unshare -rn` does).
  bool user_fallback = false;
  bool map_root = false;
  // Directories that get a private tmpfs in a mount namespace of the child's own (fixed socket paths
  // of a peer, say); empty: no mount namespace.
  std::vector<std::string> tmpfs;
};

// Runs the test `test` ("Suite.Name") with `marker`=1 in the environment and reports its outcome in
// the calling test: a failure with the child's output, or a skip where namespaces cannot be made or
// the child skipped. Call it as the calling test's last statement.
void RunTestInNetns(const std::string& test, const char* marker, const NetnsOptions& options = {});

}  // namespace testkit
