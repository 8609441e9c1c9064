#include "log/format.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// Decodes one UTF-8 sequence at `s`; returns its length, or 0 when the bytes are not valid UTF-8.
std::size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Non-ASCII code points printed as they are; the rest is escaped.
bool IsPrintableNonAscii(char32_t cp) {
  if (cp <= 0xA0) return false;  // C1 controls and the no-break space
  switch (cp) {
    case 0xAD:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
    case 0xFFFE:
    case 0xFFFF:
      return false;
    default:
      break;
  }
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0x202A && cp <= 0x202E) return false;  // bidirectional embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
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

  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      std::size_t len = DecodeUtf8(value.substr(i), cp);
      if (len == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else if (IsPrintableNonAscii(cp)) {
        out.append(value.substr(i, len));
        i += len;
      } else {
        out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<uint32_t>(cp))
                           : fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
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
