// openssh-server as a test peer: `sshd -D -e` on a free loopback port with a generated host key, a
// test user that logs in with any of the generated client keys or with a random password, and TCP
// forwarding on. The user exists only for this sshd: it runs in a mount namespace of its own where
// copies of /etc/passwd and /etc/shadow that list the user are mounted over the real ones, so nothing
// on the machine changes. Needs root (for the namespace) and /usr/sbin/sshd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "test/kit/peer.h"
#include "test/kit/temp_dir.h"

namespace testkit {

class Sshd {
 public:
  Sshd();
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Why this machine cannot run the peer (no sshd, not root, no namespace), or "" when it can.
  static std::string Unavailable();

  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // Client keys, each authorized: OpenSSH Ed25519, PEM RSA, and an Ed25519 key under a passphrase.
  std::string Ed25519Key() const { return dir_.File("id_ed25519"); }
  std::string RsaKey() const { return dir_.File("id_rsa"); }
  std::string EncryptedKey() const { return dir_.File("id_encrypted"); }
  std::string EncryptedKeyPassphrase() const { return "korvex passphrase"; }
  // The server's host key as an authorized-keys line.
  std::string HostKeyLine() const;
  // A line of another key that the server does not have.
  std::string OtherKeyLine() const;
  const TempDir& Dir() const { return dir_; }

  // What sshd has logged so far, and how many logins it has accepted.
  std::string Log() const;
  int Accepted() const;
  // Ends every session process of this sshd (the daemon keeps listening); how many it ended.
  int KillSessions() const;

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::string user_ = "korvex";
  std::string password_;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

}  // namespace testkit
