/*
 * Builds the Trojan outbound on top of CarrierOutbound, which brings up the TLS, WebSocket or gun
 * stream. NewTrojan fills in defaults, parses the REALITY, ECH and Shadowsocks options and fails
 * before any connection is made. The constructor turns the options into carrier settings and, for
 * grpc, sets up the gun client. For each stream, streamConnContext adds the optional Shadowsocks
 * layer and writes the Trojan request; ListenPacketContext then frames datagrams over such a
 * stream.
 */
#include "adapter/outbound/trojan.h"

#include "adapter/outbound/util.h"
#include "common/net/conn_wrappers.h"
#include "common/structure/decoder.h"
#include "transport/trojan/client.h"
#include "transport/vmess/tls.h"

namespace adapter::outbound {

namespace net = common::net;
namespace tj = transport::trojan;

const common::Error ErrEmptyPassword = common::Error::Sentinel("empty password");

void TrojanSSOption::Describe(common::structure::Fields<TrojanSSOption>& f) {
  f.Field("Enabled", &TrojanSSOption::Enabled, R"(proxy:"enabled,omitempty")")
      .Field("Method", &TrojanSSOption::Method, R"(proxy:"method,omitempty")")
      .Field("Password", &TrojanSSOption::Password, R"(proxy:"password,omitempty")");
}

void TrojanOption::Describe(common::structure::Fields<TrojanOption>& f) {
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &TrojanOption::Name, R"(proxy:"name")")
      .Field("Server", &TrojanOption::Server, R"(proxy:"server")")
      .Field("Port", &TrojanOption::Port, R"(proxy:"port")")
      .Field("Password", &TrojanOption::Password, R"(proxy:"password")")
      .Field("ALPN", &TrojanOption::ALPN, R"(proxy:"alpn,omitempty")")
      .Field("SNI", &TrojanOption::SNI, R"(proxy:"sni,omitempty")")
      .Field("SkipCertVerify", &TrojanOption::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
      .Field("Fingerprint", &TrojanOption::Fingerprint, R"(proxy:"fingerprint,omitempty")")
      .Field("Certificate", &TrojanOption::Certificate, R"(proxy:"certificate,omitempty")")
      .Field("PrivateKey", &TrojanOption::PrivateKey, R"(proxy:"private-key,omitempty")")
      .Field("UDP", &TrojanOption::UDP, R"(proxy:"udp,omitempty")")
      .Field("Network", &TrojanOption::Network, R"(proxy:"network,omitempty")")
      .Field("ECHOpts", &TrojanOption::ECHOpts, R"(proxy:"ech-opts,omitempty")")
      .Field("RealityOpts", &TrojanOption::RealityOpts, R"(proxy:"reality-opts,omitempty")")
      .Field("GrpcOpts", &TrojanOption::GrpcOpts, R"(proxy:"grpc-opts,omitempty")")
      .Field("WSOpts", &TrojanOption::WSOpts, R"(proxy:"ws-opts,omitempty")")
      .Field("SSOpts", &TrojanOption::SSOpts, R"(proxy:"ss-opts,omitempty")")
      .Field("ClientFingerprint", &TrojanOption::ClientFingerprint,
             R"(proxy:"client-fingerprint,omitempty")");
}

namespace {

// SNI serves as the TLS name, the WebSocket host and the gun host, so it must be filled in
// beforehand; NewTrojan puts the server name there when the option is empty.
CarrierSettings TrojanCarrier(const TrojanOption& o, const component::tls::RealityConfigPtr& reality,
                              const component::ech::ConfigPtr& ech) {
  CarrierSettings s;
  // Every network but these two is plain TLS.
  if (o.Network == "ws" || o.Network == "grpc") s.Network = o.Network;
  s.server_host = o.Server;
  s.Port = o.Port;
  s.DialerProxy = o.DialerProxy;
  // Set whatever the network is: the Trojan request carries only a hash of the password and has no
  // encryption of its own.
  s.TLS = true;
  s.tls_block.Host = o.SNI;
  s.tls_block.SkipCertVerify = o.SkipCertVerify;
  s.tls_block.FingerPrint = o.Fingerprint;
  s.tls_block.Certificate = o.Certificate;
  s.tls_block.PrivateKey = o.PrivateKey;
  s.tls_block.ClientFingerprint = o.ClientFingerprint;
  s.tls_block.ECH = ech;
  s.tls_block.Reality = reality;
  // A configured ALPN list replaces the default as a whole; the two are not merged.
  s.tls_block.NextProtos = o.ALPN.empty() ? std::vector<std::string>{"h2", "http/1.1"} : o.ALPN;
  s.ws_host = o.SNI;
  // The classic WebSocket upgrade is an HTTP/1.1 request, so h2 is not offered by default here: a
  // server that picked it could not answer the upgrade. A configured list still applies to both
  // cases.
  s.ws_alpn = o.ALPN.empty() ? std::vector<std::string>{"http/1.1"} : o.ALPN;
  s.ws = o.WSOpts;
  s.grpc = o.GrpcOpts;
  s.gun_host = o.SNI;
  s.wrap_dial_errors = true;
  return s;
}

}  // namespace

// The order of initialisation matters: the base reads option before it is moved into option_, and
// hex_password_ is computed from option_, which is declared ahead of it.
Trojan::Trojan(BaseOption base, TrojanOption option, component::tls::RealityConfigPtr reality,
               component::ech::ConfigPtr ech, transport::shadowsocks::core::CipherPtr ss_cipher)
    : CarrierOutbound(std::move(base), option, TrojanCarrier(option, reality, ech)),
      option_(std::move(option)),
      hex_password_(tj::Key(option_.Password)),
      ss_cipher_(std::move(ss_cipher)) {
  if (option_.Network == "grpc") {
    transport::vmess::TLSConfig tls = Settings().tls_block;
    // gRPC runs over HTTP/2, so h2 alone is offered, whatever the alpn option says. The change is
    // made to a copy, which leaves the carrier's own settings as they were.
    tls.NextProtos = {"h2"};
    MakeGunClient(std::move(tls));
  }
}

// Succeeds once the request is written. Trojan defines no reply to it, so a wrong password does
// not show up as an error here.
Task<Result<net::ConnPtr>> Trojan::streamConnContext(Context ctx, net::ConnPtr conn,
                                                     const Metadata& metadata) {
  // Checked before anything is written: the address form cannot carry every host.
  auto target = serializesSocksAddr(metadata);
  if (!target) co_return common::Fail(target.error());
  // Everything from the request on passes through the Shadowsocks layer.
  if (ss_cipher_) conn = ss_cipher_->StreamConn(std::move(conn));
  const uint8_t command = metadata.NetWork == constant::NetWork::UDP ? tj::kCommandUDP : tj::kCommandTCP;
  auto stop = net::SetupContextForConn(ctx, conn);
  auto w = co_await tj::WriteHeader(*conn, command, *target, hex_password_);
  common::Error err = w ? common::Error("") : w.error();
  // stop receives err by pointer and can set it even when the write went through, so the test
  // below looks at both the write result and the text of err. An empty text means no error.
  stop(&err);
  if (!w || !err.Text().empty()) co_return common::Fail(err);
  co_return conn;
}

// The stream arrives with its Trojan request already handled by the carrier path, so only the
// datagram framing is added. shared_from_this needs the outbound to be owned by a shared_ptr, as
// NewTrojan arranges.
Task<Result<PacketConnPtr>> Trojan::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto s = co_await DialPacketStream(ctx, *metadata);
  if (!s) co_return common::Fail(s.error());
  auto pc = std::make_shared<tj::PacketConn>(std::move(*s));
  co_return newPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

// Works on a copy, so the defaults set for SNI and the Shadowsocks method do not reach the
// caller's option.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option) {
  TrojanOption o = option;
  if (o.SNI.empty()) o.SNI = o.Server;
  BaseOption b;
  b.Name = o.Name;
  b.Addr = ServerAddr(o.Server, o.Port);
  b.Type = AdapterType::Trojan;
  b.ProviderName = o.ProviderName;
  b.UDP = o.UDP;
  b.TFO = o.TFO;
  b.MPTCP = o.MPTCP;
  b.Interface = o.Interface;
  b.RoutingMark = o.RoutingMark;
  b.Prefer = o.IPVersion;
  auto reality = o.RealityOpts.Parse();
  if (!reality) return common::Fail(reality.error());
  auto ech = o.ECHOpts.Parse();
  if (!ech) return common::Fail(ech.error());
  transport::shadowsocks::core::CipherPtr ss_cipher;
  // When the layer is off, ss_cipher stays null and streamConnContext skips the wrapping. A
  // missing password is an error, while a missing method falls back to AES-128-GCM.
  if (o.SSOpts.Enabled) {
    if (o.SSOpts.Password.empty()) return common::Fail(ErrEmptyPassword);
    if (o.SSOpts.Method.empty()) o.SSOpts.Method = "AES-128-GCM";
    auto cipher = transport::shadowsocks::core::PickCipher(o.SSOpts.Method, {}, o.SSOpts.Password);
    if (!cipher) return common::Fail(cipher.error());
    ss_cipher = std::move(*cipher);
  }
  return std::make_shared<Trojan>(std::move(b), std::move(o), std::move(*reality), std::move(*ech),
                                  std::move(ss_cipher));
}

}  // namespace adapter::outbound
