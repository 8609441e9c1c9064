#include "test/kit/sshd.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "test/kit/ports.h"

namespace testkit {

namespace {

std::string RandomPassword() {
  static constexpr char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 20; ++i) out += kChars[rd() % (sizeof(kChars) - 1)];
  return out;
}

bool Run(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string Sshd::Unavailable() {
  if (access("/usr/sbin/sshd", X_OK) != 0) return "openssh-server missing";
  if (geteuid() != 0) return "sshd peer needs root for its mount namespace";
  if (!Run("unshare -m true")) return "no mount namespaces here";
  return "";
}

Sshd::Sshd() : dir_("korvex-sshd") {
  if (!Unavailable().empty()) return;
  const std::string d = dir_.Path().string();
  password_ = RandomPassword();
  // A name of this instance's own, so that its sessions are told apart from those of other sshd peers.
  std::string suffix = RandomPassword().substr(0, 8);
  for (auto& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  user_ += suffix;
  std::error_code ignored;
  std::filesystem::create_directories("/run/sshd", ignored);  // privilege separation directory
  bool ok = Run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_ed25519") &&
            Run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/other_ed25519") &&
            Run("ssh-keygen -q -t ed25519 -N '' -C ed -f " + d + "/id_ed25519") &&
            Run("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C rsa -f " + d + "/id_rsa") &&
            Run("ssh-keygen -q -t ed25519 -N '" + EncryptedKeyPassphrase() + "' -C enc -f " + d +
                "/id_encrypted") &&
            Run("cat " + d + "/id_ed25519.pub " + d + "/id_rsa.pub " + d + "/id_encrypted.pub > " + d +
                "/authorized_keys") &&
            Run("chmod 600 " + d + "/host_ed25519");
  if (!ok) return;
  // The user's entries, added to copies of the account files.
  const std::string hash = Trim(CommandOutput("openssl passwd -6 '" + password_ + "'"));
  ok = !hash.empty() && Run("cp /etc/passwd " + d + "/passwd && cp /etc/shadow " + d + "/shadow") &&
       Run("echo '" + user_ + ":x:4242:65534::" + d + ":/bin/sh' >> " + d + "/passwd") &&
       Run("echo '" + user_ + ":" + hash + ":19000:0:99999:7:::' >> " + d + "/shadow") &&
       Run("chmod 640 " + d + "/shadow");
  if (!ok) return;
  port_ = FreeLoopbackPort();
  dir_.Write("sshd_config",
             "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + d +
                 "/host_ed25519\nPidFile " + d + "/sshd.pid\nAuthorizedKeysFile " + d +
                 "/authorized_keys\nPubkeyAuthentication yes\nPasswordAuthentication yes\n"
                 "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPermitRootLogin no\n"
                 "AllowUsers " +
                 user_ +
                 "\nAllowTcpForwarding yes\nPermitOpen any\nLogLevel INFO\n"
                 "MaxStartups 100\nMaxSessions 100\n");
  if (!Run("/usr/sbin/sshd -t -f " + d + "/sshd_config")) return;
  const std::string script = "mount --bind " + d + "/passwd /etc/passwd && mount --bind " + d +
                             "/shadow /etc/shadow && exec /usr/sbin/sshd -D -e -f " + d + "/sshd_config";
  peer_ = std::make_unique<Peer>(std::vector<std::string>{"unshare", "-m", "sh", "-c", script},
                                 dir_.Path() / "sshd.log");
  ready_ = peer_->Started() && WaitListening(port_);
}

// Sessions leave the daemon's process group (setsid), so they are ended by name first.
Sshd::~Sshd() {
  if (peer_) KillSessions();
  peer_.reset();
}

std::string Sshd::HostKeyLine() const { return Trim(ReadFile(dir_.Path() / "host_ed25519.pub")); }
std::string Sshd::OtherKeyLine() const { return Trim(ReadFile(dir_.Path() / "other_ed25519.pub")); }

std::string Sshd::Log() const { return ReadFile(dir_.Path() / "sshd.log"); }

int Sshd::Accepted() const {
  std::istringstream in(Log());
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Accepted ") != std::string::npos) ++n;
  }
  return n;
}

int Sshd::KillSessions() const {
  // Every process of a session carries the user's name in its title ("sshd: <user> [priv]", the
  // user's own "sshd: <user>"); the name is this instance's alone. Killing them all, not only the
  // daemon's children, leaves no process holding the connection.
  std::istringstream pids(CommandOutput("pgrep -f '^sshd: " + user_ + "( |$)'"));
  int n = 0;
  for (std::string pid; std::getline(pids, pid);) {
    if (!pid.empty() && ::kill(std::stoi(pid), SIGKILL) == 0) ++n;
  }
  return n;
}

}  // namespace testkit
