// Stand-in child for the helper's tests. Its one argument picks what it writes to standard error:
//   info...    its argv[0], argument count, the argument, SAFE_PATHS, its open descriptors, its
//              blocked signals and its pid; a line on standard output; then waits
//   lines:N    the lines "line 1" to "line N", then waits
//   endings    "a\r\n", "b\n", "c" without an ending, then exits
//   badutf8    "good", a line that is not UTF-8, "after", then waits
//   marker     the line kMarker (tests find and patch it in a copy of this program), then waits
//   flood:N    N MiB of "x" without a newline, then "\ndone\n", then waits
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Kept as data in the program file, so that a test can rewrite it there.
[[gnu::used]] const char kMarker[] = "program-marker:original-bytes";

void Write(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void Wait() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode.rfind("info", 0) == 0) {
    const char* safe_paths = std::getenv("SAFE_PATHS");
    std::string text = "argv0=" + std::string(argv[0]) + "\n";
    text += "argc=" + std::to_string(argc - 1) + "\n";
    text += "arg=" + mode + "\n";
    text += std::string("SAFE_PATHS=") + (safe_paths ? "[" + std::string(safe_paths) + "]" : "unset") + "\n";
    text += "fds=";
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      std::string list;
      while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
        list += std::string(list.empty() ? "" : ",") + entry->d_name;
      }
      ::closedir(dir);
      text += list;
    }
    text += "\n";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0)
        text += "blocked=" + line.substr(line.find_first_not_of(" \t", 7)) + "\n";
    }
    text += "pid=" + std::to_string(::getpid()) + "\n";
    Write(STDOUT_FILENO, "stdout line\n");
    Write(STDERR_FILENO, text);
    Wait();
  }
  if (mode.rfind("lines:", 0) == 0) {
    int count = std::atoi(mode.c_str() + 6);
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
    Write(STDERR_FILENO, text);
    Wait();
  }
  if (mode == "endings") {
    Write(STDERR_FILENO, "a\r\nb\nc");
    return 0;
  }
  if (mode == "badutf8") {
    Write(STDERR_FILENO, "good\n\xff\xfe\nafter\n");
    Wait();
  }
  if (mode == "marker") {
    const char* volatile marker = kMarker;
    Write(STDERR_FILENO, std::string(marker) + "\n");
    Wait();
  }
  if (mode.rfind("flood:", 0) == 0) {
    long mebibytes = std::atol(mode.c_str() + 6);
    std::string chunk(1 << 20, 'x');
    for (long i = 0; i < mebibytes; ++i) Write(STDERR_FILENO, chunk);
    Write(STDERR_FILENO, "\ndone\n");
    Wait();
  }
  Write(STDERR_FILENO, "unknown mode\n");
  return 2;
}
