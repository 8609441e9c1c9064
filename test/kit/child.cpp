/*
 * Runs one helper program per object: Start forks it, ReadLine takes its output a byte at a time,
 * and Exited or Stop reaps it. A positive pid_ means not yet reaped, so no signal goes to a
 * recycled pid.
 */
#include "test/kit/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

bool Child::Start(std::vector<std::string> args, Output output) {
  int fds[2] = {-1, -1};
  if (output == Output::kPipe && ::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // pid shows it.
    if (::getppid() != parent) ::_exit(127);
    if (fds[1] >= 0) ::dup2(fds[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Unless the parent drops its write end, ReadLine would never see end of file.
  if (fds[1] >= 0) ::close(fds[1]);
  out_ = fds[0];
  return pid_ > 0;
}

std::string Child::ReadLine() {
  std::string line;
  char c;
  while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void Child::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool Child::Exited() {
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  return pid_ <= 0;
}

void Child::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

}  // namespace testkit
