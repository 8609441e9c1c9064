// nginx on loopback for the HTTP tests: a config and document root in a world-readable temporary
// directory, one process (no workers, so no user switch), logs to standard error.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "component/tls/tls_testutil.h"

namespace component::http::testutil {

using component::tls::testutil::FreePort;
using component::tls::testutil::Peer;
using component::tls::testutil::TempDir;
using component::tls::testutil::WaitListening;

struct Nginx {
  TempDir dir;
  uint16_t port = 0;
  uint16_t tls_port = 0;
  std::unique_ptr<Peer> peer;

  Nginx() {
    ::chmod(dir.Path().string().c_str(), 0755);
    port = FreePort();
    tls_port = FreePort();
  }
  // Writes a file under the directory, readable by all.
  void Write(const std::string& name, const std::string& content) {
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
      std::filesystem::create_directories(dir.File(name.substr(0, slash)));
      ::chmod(dir.File(name.substr(0, slash)).c_str(), 0755);
    }
    ::chmod(dir.Write(name, content).c_str(), 0644);
  }
  // `servers` is the body of the http block; PORT, TLSPORT and DIR are replaced. True once it listens.
  bool Start(std::string servers) {
    Replace(servers, "TLSPORT", std::to_string(tls_port));
    Replace(servers, "PORT", std::to_string(port));
    Replace(servers, "DIR", dir.Path().string());
    std::string conf = "daemon off;\nmaster_process off;\npid " + dir.Path().string() +
                       "/nginx.pid;\nerror_log stderr warn;\nevents { worker_connections 256; }\nhttp {\n"
                       "access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string(t) + "_temp_path " + dir.File(t) + ";\n";
    }
    conf += servers + "\n}\n";
    std::string path = dir.Write("nginx.conf", conf);
    peer = std::make_unique<Peer>(
        std::vector<std::string>{"nginx", "-p", dir.Path().string(), "-e", "stderr", "-c", path});
    return WaitListening(port, std::chrono::seconds(10));
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  static void Replace(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
      s.replace(p, from.size(), to);
  }
};

}  // namespace component::http::testutil
