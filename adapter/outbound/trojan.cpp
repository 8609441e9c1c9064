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

Trojan::Trojan(BaseOption base, TrojanOption option, component::tls::RealityConfigPtr reality,
               component::ech::ConfigPtr ech)
    : Base(std::move(base)),
      option_(std::move(option)),
      hex_password_(tj::Key(option_.Password)),
      reality_config_(std::move(reality)),
      ech_config_(std::move(ech)) {
  dialer_ = option_.NewDialer(DialOptions());
}

constant::ProxyInfo Trojan::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<net::ConnPtr>> Trojan::dialContext(Context ctx) {
  // The gun pool's dial takes this place for "grpc" once that carrier is built.
  std::string server = Addr();
  co_return co_await dialer_->DialContext(ctx, "tcp", std::move(server));
}

Task<Result<net::ConnPtr>> Trojan::StreamConnContext(Context ctx, net::ConnPtr conn,
                                                     const Metadata& metadata) {
  // The carrier switch: "ws" (TLS, then WebSocket) and "grpc" (the gun stream as it is) are refused
  // at construction until built; every other network is plain TLS.
  transport::vmess::TLSConfig config;
  config.Host = option_.SNI;
  config.SkipCertVerify = option_.SkipCertVerify;
  config.FingerPrint = option_.Fingerprint;
  config.Certificate = option_.Certificate;
  config.PrivateKey = option_.PrivateKey;
  config.ClientFingerprint = option_.ClientFingerprint;
  config.NextProtos = option_.ALPN.empty() ? std::vector<std::string>{"h2", "http/1.1"} : option_.ALPN;
  config.ECH = ech_config_;
  config.Reality = reality_config_;
  Context tls_ctx = ctx;
  auto secured = co_await transport::vmess::StreamTLSConn(std::move(tls_ctx), std::move(conn), config);
  if (!secured) co_return common::Fail(secured.error());
  co_return co_await streamConnContext(std::move(ctx), std::move(*secured), metadata);
}

Task<Result<net::ConnPtr>> Trojan::streamConnContext(Context ctx, net::ConnPtr conn,
                                                     const Metadata& metadata) {
  // Checked before anything is written: the address form cannot carry every host.
  auto target = serializesSocksAddr(metadata);
  if (!target) co_return common::Fail(target.error());
  const uint8_t command = metadata.NetWork == constant::NetWork::UDP ? tj::kCommandUDP : tj::kCommandTCP;
  auto stop = net::SetupContextForConn(ctx, conn);
  auto w = co_await tj::WriteHeader(*conn, command, *target, hex_password_);
  common::Error err = w ? common::Error("") : w.error();
  stop(&err);
  if (!w || !err.Text().empty()) co_return common::Fail(err);
  co_return conn;
}

Task<Result<ConnPtr>> Trojan::DialContext(Context ctx, MetadataPtr metadata) {
  auto c = co_await dialContext(ctx);
  if (!c) co_return common::Fail(common::Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto s = co_await StreamConnContext(ctx, *c, *metadata);
  if (!s) {
    (void)(*c)->Close();
    co_return common::Fail(common::Wrapf(s.error(), "{} connect error: {}", Addr(), s.error()));
  }
  co_return NewConn(std::move(*s), *this);
}

Task<Result<PacketConnPtr>> Trojan::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolved = co_await Base::ResolveUDP(ctx, *metadata);
  if (!resolved) co_return common::Fail(resolved.error());
  auto c = co_await dialContext(ctx);
  if (!c) co_return common::Fail(common::Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto s = co_await StreamConnContext(ctx, *c, *metadata);
  if (!s) {
    (void)(*c)->Close();
    co_return common::Fail(common::Wrapf(s.error(), "{} connect error: {}", Addr(), s.error()));
  }
  auto pc = std::make_shared<tj::PacketConn>(std::move(*s));
  co_return newPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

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
  if (o.SSOpts.Enabled) {
    if (o.SSOpts.Password.empty()) return common::Fail(ErrEmptyPassword);
    if (o.SSOpts.Method.empty()) o.SSOpts.Method = "AES-128-GCM";
    // The classic Shadowsocks stream layer plugs in here.
    return common::Fail("ss-opts: the Shadowsocks layer is not available in this build");
  }
  if (o.Network == "ws" || o.Network == "grpc") {
    if (auto ok = CheckCarrier(o.Network); !ok) return common::Fail(ok.error());
  }
  return std::make_shared<Trojan>(std::move(b), std::move(o), std::move(*reality), std::move(*ech));
}

}  // namespace adapter::outbound
