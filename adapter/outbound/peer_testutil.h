// Peers of the proxy client tests: an echo server on loopback and a self-signed certificate.
#pragma once

#include <cstdlib>
#include <string>

#include "test/kit/echo_server.h"
#include "test/kit/peer.h"
#include "test/kit/temp_dir.h"

namespace adapter::testutil {

using testkit::EchoServer;

// cert.pem and key.pem for `name` in `dir`, and the certificate's SHA-256 fingerprint as hex with
// colons; empty when openssl is missing.
inline std::string MakeCertificate(const testkit::TempDir& dir, const std::string& name) {
  const std::string d = dir.Path().string();
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
      " -keyout " + d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1 && " + "chmod 644 " + d +
      "/key.pem && openssl x509 -in " + d + "/cert.pem -noout -fingerprint -sha256 > " + d + "/fp.txt";
  if (std::system(cmd.c_str()) != 0) return {};
  const std::string line = testkit::ReadFile(dir.Path() / "fp.txt");
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return {};
  std::string fp = line.substr(eq + 1);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  return fp;
}

}  // namespace adapter::testutil
