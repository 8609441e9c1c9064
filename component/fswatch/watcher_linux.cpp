/*
 * Follows files through inotify watches on their directories, with one thread per watcher. New
 * fills a shared State and starts Run, which polls the inotify descriptor and an eventfd, maps the
 * directory and name of an event back to the path as given, and calls back with mu held. Close
 * writes to the eventfd to end the poll and sets closed, then joins the thread, or detaches it
 * when called from the callback.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "component/fswatch/watcher.h"

namespace component::fswatch {

struct Watcher::State {
  int inotify_fd = -1;
  int stop_fd = -1;
  Callback callback;
  // watch descriptor → (file name in that directory → path as given)
  std::map<int, std::map<std::string, std::string>> files;
  std::mutex mu;  // serialises callbacks with Close
  bool closed = false;
  std::thread thread;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Taking the shared_ptr by value keeps the descriptors, the mutex and the callback alive after a
  // detaching Close, until this loop returns.
  static void Run(std::shared_ptr<State> self) {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      pollfd fds[2] = {{self->inotify_fd, POLLIN, 0}, {self->stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(self->inotify_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      // The set folds the events of one read into one call per path: a file created and then
      // written can give both IN_CREATE and IN_CLOSE_WRITE.
      std::set<std::string> changed;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->len == 0) continue;
        auto dir = self->files.find(ev->wd);
        if (dir == self->files.end()) continue;
        auto file = dir->second.find(ev->name);
        if (file != dir->second.end()) changed.insert(file->second);
      }
      std::lock_guard lock(self->mu);
      if (self->closed) return;
      for (const auto& path : changed) {
        if (self->closed) return;
        self->callback(path);
      }
    }
  }
};

common::Result<std::unique_ptr<Watcher>> Watcher::New(const std::vector<std::string>& paths,
                                                      Callback callback) {
  auto state = std::make_shared<State>();
  state->callback = std::move(callback);
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return common::Fail(fmt::format("inotify_init1: {}", std::strerror(errno)));
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) return common::Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  for (const auto& path : paths) {
    std::filesystem::path p(path);
    std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    // Adding a directory that is already watched returns the same descriptor, so files that share
    // a directory end up in one inner map.
    int wd = ::inotify_add_watch(state->inotify_fd, dir.c_str(),
                                 IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
    if (wd < 0) return common::Fail(fmt::format("watch {}: {}", dir, std::strerror(errno)));
    state->files[wd][p.filename().string()] = path;
  }
  // The thread reads files without a lock, so the map must be complete before this line and stay
  // unchanged after it.
  state->thread = std::thread(State::Run, state);
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

void Watcher::Close() {
  if (!state_) return;
  auto state = std::move(state_);
  uint64_t one = 1;
  (void)!::write(state->stop_fd, &one, sizeof one);
  if (state->thread.get_id() == std::this_thread::get_id()) {
    // Called from the callback (which holds mu): the thread sees `closed` when the callback returns.
    state->closed = true;
    state->thread.detach();
    return;
  }
  {
    // Taking mu waits for a running callback to finish; once closed is set, Run starts no other.
    std::lock_guard lock(state->mu);
    state->closed = true;
  }
  state->thread.join();
}

Watcher::~Watcher() { Close(); }

}  // namespace component::fswatch
