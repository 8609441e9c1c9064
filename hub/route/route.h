// The REST controller: its settings, the servers of its endpoints (TCP, TLS, a local socket and the
// local channel), and the router they share.
#pragma once

#include <string>
#include <vector>

#include "component/http/server.h"

namespace hub::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  route::Cors Cors;
};

// Replaces the server of every endpoint on tasks of their own and returns at once; an empty address
// closes that endpoint.
void ReCreateServer(Config cfg);
// The external UI directory; an empty path is ignored.
void SetUIPath(std::string path);

// The listen addresses of the endpoints being served ("" for none), for diagnostics and tests.
struct Endpoints {
  std::string tcp, tls, unix_socket, pipe;
};
Endpoints ServingEndpoints();

// The request handler of one server.
component::http::Handler NewRouter(bool is_debug, std::string secret, std::string doh_path, Cors cors);

// Compares in time that depends on the lengths only.
bool SafeEqual(std::string_view a, std::string_view b);

}  // namespace hub::route
