/*
 * Starts and stops the one child of a Hub and collects its output. Starting hashes the program,
 * replaces the recorded child under the child lock and hands the new child's stderr to a detached
 * thread, which copies its lines into the log until the stream ends or a line is not UTF-8.
 */
#include "src/service/hub.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace service {

std::string file_sha256(const std::string& path) { return ProgramFile::Open(path).Digest(); }

std::string Hub::start(const StartParams& params) {
  // Opened once: Child::Create gets the same object that was hashed, along with the path.
  ProgramFile program = ProgramFile::Open(params.path);
  // An empty expected digest matches nothing, not even the empty digest of an unreadable file.
  if (expected_digest_.empty() || program.Digest() != expected_digest_) {
    return fmt::format(
        "The SHA256 hash of the program requesting execution is: {}. The helper program only allows "
        "execution of applications with the SHA256 hash: {}.",
        program.Digest(), expected_digest_);
  }

  std::lock_guard lock(child_mutex_);
  // The old child goes first, so if Create fails the slot stays empty.
  StopLocked(child_);
  if (after_check_) after_check_(params.path);
  auto started = Child::Create(program, params.path, params.arg, params.home_dir);
  if (!started) {
    push_log(started.error());
    return started.error();
  }
  child_ = std::move(started->child);
  int fd = started->stderr_fd;
  try {
    std::thread([this, fd] { read_child_output(*this, fd); }).detach();
  } catch (const std::system_error&) {
    // Nothing collects this child's output; it stays recorded and can still be stopped.
    ::close(fd);
  }
  return {};
}

std::string Hub::stop() {
  std::lock_guard lock(child_mutex_);
  StopLocked(child_);
  return {};
}

void Hub::StopLocked(std::optional<Child>& slot) {
  if (!slot) return;
  Child child = std::move(*slot);
  slot.reset();
  child.Terminate();
}

void read_child_output(Hub& hub, int fd) {
  LineSplitter splitter;
  char buffer[8192];
  bool valid = true;
  auto collect = [&](const std::string& line) {
    // One Feed can return more lines after the bad one; they are dropped too.
    if (!valid) return;
    if (!IsValidUtf8(line)) {
      valid = false;
      return;
    }
    hub.push_log(line);
  };
  while (valid) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only the end of the stream yields the unterminated last line; after a read error it is
      // dropped.
      if (n == 0) {
        if (auto rest = splitter.Finish()) collect(*rest);
      }
      break;
    }
    for (const auto& line : splitter.Feed(std::string_view(buffer, static_cast<std::size_t>(n))))
      collect(line);
  }
  ::close(fd);
}

}  // namespace service
