#include "log/format.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/quote.h"

namespace logging {

std::string FormatTime(const std::timespec& ts) {
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(ts.tv_nsec));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

namespace {

bool IsBareChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("-./@^_+", c) != nullptr && c != '\0';
}

}  // namespace

std::string QuoteValue(std::string_view value) {
  bool bare = !value.empty();
  for (unsigned char c : value) {
    if (!IsBareChar(c)) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(value);
  return Quote(value);
}

std::string FormatLine(LogLevel level, std::string_view message, const std::timespec& ts, bool colored) {
  std::string time = FormatTime(ts);
  if (colored) {
    int color = 37;
    std::string_view tag = "DEBU";
    switch (level) {
      case LogLevel::Info:
        color = 36, tag = "INFO";
        break;
      case LogLevel::Warning:
        color = 33, tag = "WARN";
        break;
      case LogLevel::Error:
        color = 31, tag = "ERRO";
        break;
      default:
        break;
    }
    // Padding counts characters, not bytes.
    std::size_t chars = 0;
    for (unsigned char c : message) chars += (c & 0xC0) != 0x80;
    std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{}] {}", color, tag, time, message);
    if (chars < 44) line.append(44 - chars, ' ');
    line += " \n";
    return line;
  }
  std::string line = "time=" + QuoteValue(time) + " level=" + std::string(LevelString(level));
  if (!message.empty()) line += " msg=" + QuoteValue(message);
  line.push_back('\n');
  return line;
}

bool ColoredFromEnvironment() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  return force != nullptr && std::string_view(force) != "0";
}

namespace {
std::atomic<int> output_fd{STDOUT_FILENO};
}

int SetOutputFd(int fd) { return output_fd.exchange(fd); }

namespace detail {

// One write per line where the descriptor takes it whole; the caller serialises writers so that a
// partial write is finished before the next line starts.
void WriteLine(std::string_view line) {
  int fd = output_fd.load(std::memory_order_relaxed);
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // logging never fails its caller
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace detail

}  // namespace logging
