/*
 * Runs a private dnsmasq on a loopback port, serving names from a hosts file in its own temporary
 * directory. The constructor writes that file and launches the server but does not wait for it;
 * WaitReady then probes with real queries until one is answered. Reload replaces the file and
 * signals the running process, and the destructor stops it before deleting the directory.
 */
#include "test/kit/dnsmasq.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "test/kit/loopback.h"
#include "test/kit/ports.h"

namespace testkit {
namespace {

constexpr const char* kBinary = "/usr/sbin/dnsmasq";

// Any answer to a query for "ready.test" A tells that it serves.
bool Answers(uint16_t port, std::chrono::milliseconds wait) {
  static const unsigned char kQuery[] = {0x5e, 0xad, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 5,    'r',  'e',  'a',  'd',  'y',  4,    't',
                                         'e',  's',  't',  0,    0x00, 0x01, 0x00, 0x01};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to = LoopbackAddr(port);
  bool answered = false;
  if (::sendto(fd, kQuery, sizeof kQuery, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
    pollfd p{fd, POLLIN, 0};
    unsigned char reply[512];
    // A DNS header is 12 bytes and begins with the query's id, so a shorter or unrelated datagram
    // does not count as an answer.
    answered = ::poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
               ::recv(fd, reply, sizeof reply, 0) >= 12 && reply[0] == kQuery[0] && reply[1] == kQuery[1];
  }
  ::close(fd);
  return answered;
}

}  // namespace

bool Dnsmasq::Installed() { return ::access(kBinary, X_OK) == 0; }

Dnsmasq::Dnsmasq(std::string_view hosts, std::vector<std::string> options, uint16_t port)
    : port_(port != 0 ? port : FreeLoopbackPort()) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "korvex_dnsmasq_XXXXXX").string();
  // Leaving here keeps dir_ empty, which tells the destructor there is nothing to remove.
  if (!Installed() || !::mkdtemp(tmpl.data())) return;
  dir_ = tmpl;
  std::error_code ec;
  // mkdtemp creates the directory for its owner alone; the wider mode lets other users reach the
  // hosts file.
  fs::permissions(dir_, fs::perms(0755), ec);
  const std::string hosts_file = dir_ + "/hosts";
  if (!WriteHosts(hosts)) return;

  std::vector<std::string> args = {
      kBinary, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
      "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
      // Its query sockets take random ports: not among the tests' own.
      "--min-port=" + std::to_string(EphemeralPortLow()), "--addn-hosts=" + hosts_file,
      "--pid-file=" + dir_ + "/pid", "--log-facility=" + dir_ + "/log"};
  // Started as root, dnsmasq would otherwise switch to an unprivileged user.
  if (::geteuid() == 0) args.push_back("--user=root");
  for (auto& option : options) args.push_back(std::move(option));
  child_.Start(std::move(args), Child::Output::kInherit);
}

Dnsmasq::~Dnsmasq() {
  child_.Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool Dnsmasq::WriteHosts(std::string_view hosts) const {
  namespace fs = std::filesystem;
  // Written beside and renamed, so that a reload never reads half a file.
  const std::string next = dir_ + "/hosts.new";
  {
    // The inner scope closes the stream, flushing its buffer, before the file is renamed into
    // place.
    std::ofstream out(next);
    out << hosts;
    if (!out) return false;
  }
  std::error_code ec;
  fs::permissions(next, fs::perms(0644), ec);
  if (!ec) fs::rename(next, dir_ + "/hosts", ec);
  return !ec;
}

bool Dnsmasq::Reload(std::string_view hosts) {
  if (!Started() || !WriteHosts(hosts)) return false;
  // dnsmasq rereads its hosts files on SIGHUP. The signal is asynchronous, so a query sent right
  // after this returns may still get the old answer.
  child_.Signal(SIGHUP);
  return true;
}

bool Dnsmasq::WaitReady(std::chrono::milliseconds patience) const {
  if (!Started()) return false;
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    // With no answer a round takes about 120 ms, 100 waiting and 20 asleep, so a patience of 1200
    // ms gives roughly ten tries.
    if (Answers(port_, std::chrono::milliseconds(100))) return true;
    if (child_.Exited()) return false;  // it ended: the port was taken
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testkit
