#include "test/kit/ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "test/kit/loopback.h"

namespace testkit {
namespace {

// Below this, ports may belong to services of the machine.
constexpr unsigned kLowest = 15000;

// Whether both a TCP and a UDP socket can bind 127.0.0.1:port now.
bool Bindable(uint16_t port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in a = LoopbackAddr(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!bound) return false;
  }
  return true;
}

// Lets the kernel choose: for machines whose ephemeral range leaves no room below it.
uint16_t KernelChosen() {
  for (int tries = 0; tries < 100; ++tries) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a = LoopbackAddr(0);
    socklen_t len = sizeof a;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    if (!bound) return 0;
    if (Bindable(ntohs(a.sin_port))) return ntohs(a.sin_port);
  }
  return 0;
}

unsigned EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768;
  range >> low;
  return low;
}

// The directory of this user's lock files, "" when it cannot be trusted (made by someone else).
std::string LockDir() {
  const std::string dir = "/tmp/korvex-test-ports-" + std::to_string(::geteuid());
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return "";
  }
  return dir;
}

// Takes the lock of `port` for the rest of the process; false when another process holds it.
bool Lock(const std::string& dir, uint16_t port) {
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and with it the lock
}

}  // namespace

uint16_t FreeLoopbackPort() {
  static std::mutex mu;
  static const unsigned low = kLowest, high = EphemeralLow();
  static const std::string dir = LockDir();
  static std::mt19937 random{std::random_device{}()};
  static unsigned next = 0;  // the next port to try; 0 until the first call
  std::lock_guard lock(mu);
  if (high < low + 1000 || dir.empty()) return KernelChosen();
  // Each process walks up from a random start, so that processes seldom meet at a lock.
  if (next == 0) next = low + random() % (high - low);
  for (unsigned tried = 0; tried < high - low; ++tried) {
    const auto port = static_cast<uint16_t>(next);
    next = next + 1 < high ? next + 1 : low;
    if (Lock(dir, port) && Bindable(port)) return port;
  }
  return 0;
}

unsigned EphemeralPortLow() { return EphemeralLow(); }

}  // namespace testkit
