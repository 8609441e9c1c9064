// The listening side of the TLS-borne protocol servers (VMess, VLESS, Trojan): one socket per listen
// address, secured by TLS or REALITY or left plain, served either by an accept loop that hands every
// connection to the protocol or by one HTTP server whose handler chain holds the carriers (WebSocket,
// gun, XHTTP) that hand their streams to the protocol.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/net/listener.h"
#include "component/http/server.h"
#include "listener/config/auth_server.h"
#include "transport/xhttp/config.h"

namespace listener::serve {

// Serves one client stream to its end. `carried`: the stream came through a carrier.
using ProtocolHandler = std::function<common::net::Task<void>(common::net::ConnPtr conn, bool carried)>;

struct CarrierSettings {
  std::string WsPath;
  std::string GrpcServiceName;
  std::optional<transport::xhttp::Config> xhttp;  // present: the XHTTP carrier is on
};

// The carriers' HTTP handler chain (empty without a carrier), the HTTP server options they need and
// the protocol list of the TLS socket.
struct Carriers {
  component::http::Handler chain;
  component::http::ServerOptions options;
  std::vector<std::string> alpn;
};

// A `ws-path` that cannot be a route ends construction with this error's text.
common::Result<Carriers> BuildCarriers(const CarrierSettings& settings, ProtocolHandler handler);

// How the sockets are secured, and what a socket with neither TLS nor REALITY may do.
struct SocketSecurity {
  config::AuthServer tls;     // certificate, client authentication, ECH and REALITY; Listen unused
  bool plain_allowed = true;  // false: a plain socket ends Open with `plain_refused`
  std::string plain_refused;
};

class ProtocolListener {
 public:
  ~ProtocolListener();

  // Opens every address of `listen` (separated by ",") in order; on a failure closes what it opened
  // and returns the error.
  static common::net::Task<common::Result<std::unique_ptr<ProtocolListener>>> Open(std::string listen,
                                                                                   SocketSecurity security,
                                                                                   Carriers carriers,
                                                                                   ProtocolHandler handler);
  // The same with the carriers built from `carriers` first (BuildCarriers' error ends it).
  static common::net::Task<common::Result<std::unique_ptr<ProtocolListener>>> Open(std::string listen,
                                                                                   SocketSecurity security,
                                                                                   CarrierSettings carriers,
                                                                                   ProtocolHandler handler);

  std::vector<common::net::Addr> AddrList() const;
  // Sets the closed flag and closes every socket (each is tried); returns the last failure.
  common::Result<void> Close();

  struct State;

 private:
  explicit ProtocolListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Whether the TLS settings make a TLS or REALITY socket.
bool HasTLS(const config::AuthServer& tls);

// The security and carrier settings that the VMess, VLESS and Trojan server records spell alike.
template <typename Server>
SocketSecurity SecurityOf(const Server& s) {
  SocketSecurity out;
  out.tls.Certificate = s.Certificate;
  out.tls.PrivateKey = s.PrivateKey;
  out.tls.ClientAuthType = s.ClientAuthType;
  out.tls.ClientAuthCert = s.ClientAuthCert;
  out.tls.EchKey = s.EchKey;
  out.tls.RealityConfig = s.RealityConfig;
  return out;
}

template <typename Server>
CarrierSettings CarriersOf(const Server& s) {
  CarrierSettings out;
  out.WsPath = s.WsPath;
  out.GrpcServiceName = s.GrpcServiceName;
  return out;
}

}  // namespace listener::serve
