// Descriptor counts of the test process.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <string_view>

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

}  // namespace testkit
