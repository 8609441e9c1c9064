// unbound on loopback serving DNS over TLS and DNS over HTTPS (HTTP/2) with a certificate of a test
// CA, answering a few local names. Its files live in a temporary directory; it runs as the test's own
// child, without chroot and without changing user.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "component/tls/tls_testutil.h"
#include "dns/dns_testutil.h"
#include "test/kit/ports.h"

namespace dns::testutil {

// Names it answers: dot.test A 192.0.2.7, other.test A 192.0.2.8.
class Unbound {
 public:
  static constexpr const char* kBinary = "/usr/sbin/unbound";

  explicit Unbound(const std::vector<std::string>& extra = {}) {
    namespace fs = std::filesystem;
    using component::tls::testutil::CertSpec;
    using component::tls::testutil::MakeCert;
    if (!Available()) return;
    std::string tmpl = (fs::temp_directory_path() / "korvex_unbound_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    ca_ = MakeCert(CertSpec{.common_name = "korvex test CA", .is_ca = true});
    auto leaf = MakeCert(CertSpec{.common_name = "dns.test",
                                  .dns_names = {"dns.test", "localhost"},
                                  .ips = {"127.0.0.1"},
                                  .issuer = &ca_});
    std::ofstream(dir_ + "/cert.pem") << leaf.cert_pem;
    std::ofstream(dir_ + "/key.pem") << leaf.key_pem;
    tls_port_ = testkit::FreeLoopbackPort();
    https_port_ = testkit::FreeLoopbackPort();
    while (https_port_ == tls_port_) https_port_ = testkit::FreeLoopbackPort();
    std::ofstream conf(dir_ + "/unbound.conf");
    conf << "server:\n"
         << "  verbosity: 0\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << dir_ << "\"\n"
         << "  pidfile: \"" << dir_ << "/pid\"\n  use-syslog: no\n  logfile: \"" << dir_ << "/log\"\n"
         << "  do-daemonize: no\n  do-ip6: no\n  module-config: \"iterator\"\n"
         << "  interface: 127.0.0.1@" << tls_port_ << "\n  interface: 127.0.0.1@" << https_port_ << "\n"
         << "  tls-port: " << tls_port_ << "\n  https-port: " << https_port_ << "\n"
         << "  tls-service-key: \"" << dir_ << "/key.pem\"\n  tls-service-pem: \"" << dir_ << "/cert.pem\"\n"
         << "  access-control: 127.0.0.0/8 allow\n"
         // Its query sockets take random ports: not among the tests' own.
         << "  outgoing-port-avoid: 0-" << testkit::EphemeralPortLow() - 1 << "\n"
         << "  local-zone: \"test.\" static\n"
         << "  local-data: \"dot.test. 60 IN A 192.0.2.7\"\n"
         << "  local-data: \"other.test. 60 IN A 192.0.2.8\"\n";
    for (const auto& line : extra) conf << "  " << line << "\n";
    conf << "remote-control:\n  control-enable: no\n";
    conf.close();
    Start();
  }
  ~Unbound() {
    child_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  static bool Available() { return ::access(kBinary, X_OK) == 0; }
  bool Ready() const { return ready_; }
  // Stops it and starts it again on the same ports: every open connection ends.
  bool Restart() {
    child_.Stop();
    return Start();
  }
  std::string TlsAddr() const { return "127.0.0.1:" + std::to_string(tls_port_); }
  std::string HttpsUrl() const { return "https://127.0.0.1:" + std::to_string(https_port_) + "/dns-query"; }
  uint16_t HttpsPort() const { return https_port_; }
  const component::tls::testutil::TestCert& CA() const { return ca_; }
  const std::string& Dir() const { return dir_; }

 private:
  bool Start() {
    ready_ = child_.Start({kBinary, "-d", "-c", dir_ + "/unbound.conf"});
    ready_ = ready_ && testkit::Eventually([&] { return Accepts(tls_port_) && Accepts(https_port_); });
    return ready_;
  }
  static bool Accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::string dir_;
  component::tls::testutil::TestCert ca_;
  uint16_t tls_port_ = 0, https_port_ = 0;
  Child child_;
  bool ready_ = false;
};

}  // namespace dns::testutil
