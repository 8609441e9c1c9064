// Descriptor counts of the test process, and running it out of descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// Pipe ends this process holds, or -1 when /proc/self/fd cannot be read.
inline int PipeDescriptors() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("pipe:")) {
      count++;
    }
  }
  ::closedir(d);
  return count;
}

// The descriptors this process holds, each with what it refers to ("socket:[123]", a path), without
// the one used to read them; empty when /proc/self/fd cannot be read.
inline std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;  // closed meanwhile
    out[fd] = target;
  }
  ::closedir(d);
  return out;
}

// Holds every free descriptor while it lives, so that any open, socket or accept of the process fails
// with EMFILE; its destruction frees them. The soft limit is lowered to a little above the highest
// descriptor in use meanwhile, so that the table fills quickly whatever the limit was.
class DescriptorFill {
 public:
  DescriptorFill() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      ::closedir(d);
    }
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_max, static_cast<rlim_t>(highest) + 32);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~DescriptorFill() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorFill(const DescriptorFill&) = delete;
  DescriptorFill& operator=(const DescriptorFill&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

}  // namespace testkit
