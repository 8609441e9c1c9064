#include "transport/ssh/known_hosts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

namespace transport::ssh {

std::string KnownHostName(std::string_view host, uint16_t port) {
  if (port == 22 && host.find(':') == std::string_view::npos) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

common::Error HostKeyMismatch(const HostKey& key) {
  return common::Errorf("host key mismatch, server send :{} {}", key.type, key.base64);
}

common::Result<KnownHostResult> CheckKnownHost(const std::string& path, const std::string& host,
                                               const HostKey& key) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  bool on_record = false;
  {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name, type, b64;
      if (!(fields >> name >> type >> b64) || name.starts_with('#') || name != host) continue;
      on_record = true;
      if (type == key.type && b64 == key.base64) return KnownHostResult::Known;
    }
  }
  if (on_record) return common::Fail(HostKeyMismatch(key));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return common::Fail(common::FromErrorCode(errno, "open " + path));
  const std::string entry = host + " " + key.type + " " + key.base64 + "\n";
  const ssize_t n = ::write(fd, entry.data(), entry.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(entry.size())) {
    return common::Fail(common::FromErrorCode(n < 0 ? err : EIO, "write " + path));
  }
  return KnownHostResult::Added;
}

}  // namespace transport::ssh
