// The part the TLS-borne outbounds (VMess, VLESS, Trojan) share: the dial to the server (TCP, a gun
// stream or an XHTTP tunnel), the carrier stack over it (TLS, WebSocket, HTTP/2, HTTP header) and the
// dial-then-stream frame of their DialContext and ListenPacketContext.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/carrier_opts.h"
#include "component/ech/ech.h"
#include "component/tls/reality_opts.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/xudp.h"

namespace transport::gun {
class Client;
}
namespace transport::xhttp {
class Client;
}

namespace adapter::outbound {

// What the carrier stack of one outbound is built from; fixed after construction.
struct CarrierSettings {
  std::string Network;
  std::string server_host;  // the server address without its port
  int Port = 0;
  std::string DialerProxy;
  bool TLS = false;
  // The TLS block of plain TLS and of the "http" carrier: Host is the server name, NextProtos the
  // offered protocols ("h2" alone for the "h2" carrier).
  transport::vmess::TLSConfig tls_block;
  // WebSocket: the Host of the request, the protocols of its TLS, whether a "Host" header names the
  // TLS server (no explicit server name), and whether a plain request without a "Host" header gets a
  // random host and a browser user agent.
  std::string ws_host;
  std::vector<std::string> ws_alpn;
  bool ws_host_names_server = false;
  bool ws_random_host = false;
  WSOptions ws;
  HTTPOptions HTTP;
  HTTP2Options h2;
  GrpcOptions grpc;
  std::string gun_host;
  // Dial errors wrap their cause (Trojan) rather than carry only its text.
  bool wrap_dial_errors = false;
};

// The settings of an outbound whose option record has the VMess/VLESS fields (`servername`, `tls`,
// `alpn`, the carrier records): the TLS name is `servername` or the server, a WebSocket offers
// "http/1.1" alone and takes its TLS name from a "Host" header when no `servername` is set, and the gun
// host is `servername` or the whole server address.
template <typename Option>
CarrierSettings ServerNameCarrier(const Option& o, const std::string& addr,
                                  const component::tls::RealityConfigPtr& reality,
                                  const component::ech::ConfigPtr& ech) {
  CarrierSettings s;
  s.Network = o.Network;
  s.server_host = o.Server;
  s.Port = o.Port;
  s.DialerProxy = o.DialerProxy;
  s.TLS = o.TLS;
  s.tls_block.Host = o.ServerName.empty() ? o.Server : o.ServerName;
  s.tls_block.SkipCertVerify = o.SkipCertVerify;
  s.tls_block.FingerPrint = o.Fingerprint;
  s.tls_block.Certificate = o.Certificate;
  s.tls_block.PrivateKey = o.PrivateKey;
  s.tls_block.ClientFingerprint = o.ClientFingerprint;
  s.tls_block.ECH = ech;
  s.tls_block.Reality = reality;
  s.tls_block.NextProtos = o.ALPN;
  s.ws_host = o.Server;
  s.ws_alpn = {"http/1.1"};
  s.ws_host_names_server = o.ServerName.empty();
  s.ws = o.WSOpts;
  s.HTTP = o.HTTPOpts;
  s.h2 = o.HTTP2Opts;
  s.grpc = o.GrpcOpts;
  s.gun_host = o.ServerName.empty() ? addr : o.ServerName;
  return s;
}

// The XUDP global id of a flow: the MapHash of its source address, least significant byte first, or
// eight zero bytes when the source is unknown.
transport::vmess::xudp::GlobalID XUDPGlobalID(const Metadata& metadata);

class CarrierOutbound : public Base {
 public:
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the gun pool and the XHTTP client, when there are any.
  Result<void> Close() override;

  // The carrier layers, then the protocol's request, over a connection open to the server.
  Task<Result<common::net::ConnPtr>> StreamConnContext(Context ctx, common::net::ConnPtr conn,
                                                       const Metadata& metadata);

 protected:
  CarrierOutbound(BaseOption base, const BasicOption& dial, CarrierSettings settings);
  ~CarrierOutbound() override;

  // The protocol's request over the carrier stack.
  virtual Task<Result<common::net::ConnPtr>> streamConnContext(Context ctx, common::net::ConnPtr conn,
                                                               const Metadata& metadata) = 0;

  // TCP to the server through the dialer, a new gun stream, or a new XHTTP tunnel.
  Task<Result<common::net::ConnPtr>> dialContext(Context ctx);
  // TLS with the TLS block when TLS is on (the "h2" protocol alone with `h2`); else `conn` as it is.
  Task<Result<common::net::ConnPtr>> streamTLSConn(Context ctx, common::net::ConnPtr conn, bool h2);
  // ResolveUDP, then the dial and the stream for the UDP metadata.
  Task<Result<common::net::ConnPtr>> DialPacketStream(Context ctx, Metadata& metadata);
  // The gun pool for "grpc", with `tls` on every transport when given.
  void MakeGunClient(std::optional<transport::vmess::TLSConfig> tls);
  // The gun pool for "grpc" with the TLS block (offering "h2" alone) when TLS is on.
  void MakeGunClientForTlsBlock();
  void SetXHTTPClient(std::unique_ptr<transport::xhttp::Client> client);
  // "<addr> connect error: <cause>".
  common::Error ConnectError(const common::Error& cause) const;

  const CarrierSettings& Settings() const { return settings_; }

 private:
  Task<Result<common::net::ConnPtr>> DialStream(Context ctx, const Metadata& metadata);
  Task<Result<common::net::ConnPtr>> WebsocketStream(Context ctx, common::net::ConnPtr conn);

  CarrierSettings settings_;
  std::shared_ptr<transport::gun::Client> gun_;
  std::shared_ptr<transport::xhttp::Client> xhttp_;
};

}  // namespace adapter::outbound
