/*
 * Runs the test binary again for a single test, in a forked child that first moves itself into new
 * namespaces, and turns the child's exit status and output into the calling test's result. The
 * parent prepares the strings, forks, reads the pipe to its end and then reaps the child.
 */
#include "test/kit/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testkit {

namespace {

// The child's exit status when namespace setup fails, which the parent reports as a skip; a failed
// exec gives 127 instead and counts as a failure.
constexpr int kNoNamespace = 77;

// Uses a single write, since the kernel takes a uid or gid map only once; a short write counts as
// failure.
bool WriteFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

void RunTestInNetns(const std::string& test, const char* marker, const NetnsOptions& options) {
  // Everything the child needs is built before the fork (the test process has other threads): it only
  // makes system calls until it execs.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test;
  std::string also = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv = {self.data(), filter.data(), also.data(), nullptr};
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(marker) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int flags = CLONE_NEWNET | (options.tmpfs.empty() ? 0 : CLONE_NEWNS);
  // Inside id, outside id, count: user 1000 gives "0 1000 1". Built before the fork, because after
  // entering a user namespace getuid no longer returns the outside id.
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(flags) != 0) {
      if (!options.user_fallback || ::unshare(CLONE_NEWUSER | flags) != 0) ::_exit(kNoNamespace);
      // The order matters: without privileges the kernel refuses gid_map until setgroups is
      // denied.
      if (options.map_root &&
          (!WriteFile("/proc/self/setgroups", "deny") || !WriteFile("/proc/self/uid_map", uid_map) ||
           !WriteFile("/proc/self/gid_map", gid_map))) {
        ::_exit(kNoNamespace);
      }
    }
    // Makes every mount private first, so that the tmpfs mounts below do not propagate back to the
    // parent's namespace.
    if (!options.tmpfs.empty() && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    for (const std::string& dir : options.tmpfs) {
      ::mkdir(dir.c_str(), 0755);
      if (::mount("none", dir.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(kNoNamespace);
    }
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Drained before waitpid, or a child with more output than the pipe holds would block and never
  // exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "network namespaces cannot be made here";
  if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // A filter that matches no test can also exit with 0, so the summary must show that one test
  // passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace testkit
