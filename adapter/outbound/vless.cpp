/*
 * Builds VLESS outbounds from their options and turns carrier streams into VLESS streams for TCP
 * and UDP. NewVless works on its own copy of the options, settles the UDP framing and constructs
 * the adapter, adding the XHTTP client before handing it out. streamConnContext runs the
 * encryption handshake, when there is one, and puts the VLESS request on top; ListenPacketContext
 * dials through DialPacketStream and lays a datagram framing over the stream. Both read the XUDP
 * and PacketAddr flags fixed in NewVless, because request header and framing must agree.
 */
#include "adapter/outbound/vless.h"

#include "common/net/conn_wrappers.h"
#include "common/net/packet.h"
#include "common/structure/decoder.h"
#include "transport/vless/encryption/common_conn.h"
#include "transport/vless/encryption/instance.h"
#include "transport/vless/vision/conn.h"
#include "transport/vmess/packet_addr_conn.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/xudp_conn.h"

namespace adapter::outbound {

namespace net = common::net;
namespace vl = transport::vless;
namespace vm = transport::vmess;

namespace {

const vl::VisionFactory kVision = transport::vless::vision::Factory;

}  // namespace

void VlessOption::Describe(common::structure::Fields<VlessOption>& f) {
  // The quoted text is the configuration key, which can differ from the member name: HTTP2Opts is
  // read from h2-opts. Name, Server, Port and UUID are the ones without omitempty.
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &VlessOption::Name, R"(proxy:"name")")
      .Field("Server", &VlessOption::Server, R"(proxy:"server")")
      .Field("Port", &VlessOption::Port, R"(proxy:"port")")
      .Field("UUID", &VlessOption::UUID, R"(proxy:"uuid")")
      .Field("Flow", &VlessOption::Flow, R"(proxy:"flow,omitempty")")
      .Field("TLS", &VlessOption::TLS, R"(proxy:"tls,omitempty")")
      .Field("ALPN", &VlessOption::ALPN, R"(proxy:"alpn,omitempty")")
      .Field("UDP", &VlessOption::UDP, R"(proxy:"udp,omitempty")")
      .Field("PacketAddr", &VlessOption::PacketAddr, R"(proxy:"packet-addr,omitempty")")
      .Field("XUDP", &VlessOption::XUDP, R"(proxy:"xudp,omitempty")")
      .Field("PacketEncoding", &VlessOption::PacketEncoding, R"(proxy:"packet-encoding,omitempty")")
      .Field("Encryption", &VlessOption::Encryption, R"(proxy:"encryption,omitempty")")
      .Field("Network", &VlessOption::Network, R"(proxy:"network,omitempty")")
      .Field("ECHOpts", &VlessOption::ECHOpts, R"(proxy:"ech-opts,omitempty")")
      .Field("RealityOpts", &VlessOption::RealityOpts, R"(proxy:"reality-opts,omitempty")")
      .Field("HTTPOpts", &VlessOption::HTTPOpts, R"(proxy:"http-opts,omitempty")")
      .Field("HTTP2Opts", &VlessOption::HTTP2Opts, R"(proxy:"h2-opts,omitempty")")
      .Field("GrpcOpts", &VlessOption::GrpcOpts, R"(proxy:"grpc-opts,omitempty")")
      .Field("WSOpts", &VlessOption::WSOpts, R"(proxy:"ws-opts,omitempty")")
      .Field("XHTTPOpts", &VlessOption::XHTTPOpts, R"(proxy:"xhttp-opts,omitempty")")
      .Field("WSHeaders", &VlessOption::WSHeaders, R"(proxy:"ws-headers,omitempty")")
      .Field("SkipCertVerify", &VlessOption::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
      .Field("Fingerprint", &VlessOption::Fingerprint, R"(proxy:"fingerprint,omitempty")")
      .Field("Certificate", &VlessOption::Certificate, R"(proxy:"certificate,omitempty")")
      .Field("PrivateKey", &VlessOption::PrivateKey, R"(proxy:"private-key,omitempty")")
      .Field("ServerName", &VlessOption::ServerName, R"(proxy:"servername,omitempty")")
      .Field("ClientFingerprint", &VlessOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

namespace {

// A plain WebSocket request without a "Host" header goes out with a random host and a browser agent.
CarrierSettings WithRandomHost(CarrierSettings s) {
  s.ws_random_host = true;
  return s;
}

}  // namespace

// The base class is initialised before the members, so it still sees option whole; after that
// option is moved from and the body has to read option_. base is passed without a move because
// base.Addr is read in the same argument list, whose evaluation order is not fixed.
Vless::Vless(BaseOption base, VlessOption option, vl::Client client,
             std::shared_ptr<vl::encryption::ClientInstance> encryption,
             component::tls::RealityConfigPtr reality, component::ech::ConfigPtr ech)
    : CarrierOutbound(base, option, WithRandomHost(ServerNameCarrier(option, base.Addr, reality, ech))),
      option_(std::move(option)),
      client_(std::move(client)),
      encryption_(std::move(encryption)) {
  if (option_.Network == "grpc") MakeGunClientForTlsBlock();
}

// Runs after construction because it needs dialer_ and Settings() from the finished base, and
// because it can fail, which a constructor without a Result could not report.
Result<void> Vless::InitXHTTP() {
  XHTTPEndpoint main;
  main.Server = option_.Server;
  main.Port = option_.Port;
  main.TLS = option_.TLS;
  main.ALPN = option_.ALPN;
  main.tls_block = Settings().tls_block;
  auto c = NewXHTTPClient(option_.XHTTPOpts, main, option_.ServerName, dialer_);
  if (!c) return common::Fail(c.error());
  SetXHTTPClient(std::move(*c));
  return {};
}

Task<Result<net::ConnPtr>> Vless::streamConnContext(Context ctx, net::ConnPtr conn,
                                                    const Metadata& metadata) {
  auto stop = net::SetupContextForConn(ctx, conn);
  // An empty text stands for no error. stop takes the address of err, so the check comes after it
  // and covers both the handshake's failure and whatever stop reports.
  common::Error err("");
  // The handshake comes before newConn so that the VLESS request itself travels inside the
  // encrypted layer. A null encryption_ means there is no such layer.
  if (encryption_) {
    auto secured = co_await encryption_->Handshake(conn);
    if (secured) {
      conn = std::move(*secured);
    } else {
      err = secured.error();
    }
  }
  stop(&err);
  if (!err.Text().empty()) co_return common::Fail(err);
  const bool udp = metadata.NetWork == constant::NetWork::UDP;
  net::Socksaddr dst;
  // The header names the fixed marker destination here; the real address of each datagram is left
  // to the packetaddr framing that ListenPacketContext adds.
  if (udp && option_.PacketAddr) {
    dst = vm::packetaddr::MarkerDestination();
  } else if (udp) {
    // The resolved address, never the name.
    dst = net::Socksaddr::Parse(metadata.DstIP.String(), metadata.DstPort);
  } else {
    // A name wins over an address: Host "example.com" with port 443 is sent as the name, and DstIP
    // is used when Host is empty.
    dst = metadata.Host.empty() ? net::Socksaddr::Parse(metadata.DstIP.String(), metadata.DstPort)
                                : net::Socksaddr::FromFqdn(metadata.Host, metadata.DstPort);
  }
  auto target = vl::DstAddrOf(dst, udp);
  if (!target) co_return common::Fail(target.error());
  // NewVless turns XUDP on by default, so without the udp test ordinary TCP requests would be
  // marked Mux as well.
  target->Mux = udp && option_.XUDP;
  co_return vl::newConn(std::move(conn), client_, std::move(*target), kVision);
}

Task<Result<PacketConnPtr>> Vless::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto s = co_await DialPacketStream(ctx, *metadata);
  if (!s) co_return common::Fail(s.error());
  const net::Socksaddr dst = net::Socksaddr::From(*metadata->UDPAddr());
  net::PacketConnPtr pc;
  if (option_.XUDP) {
    pc = std::make_shared<vm::xudp::PacketConn>(std::move(*s), dst, XUDPGlobalID(*metadata));
  } else if (option_.PacketAddr) {
    // The inner connection is bound to the same marker that streamConnContext put in the request;
    // the outer one adds the per-datagram addresses.
    auto framed = std::make_shared<vl::PacketConn>(std::move(*s), vm::packetaddr::MarkerDestination());
    pc = std::make_shared<vm::packetaddr::PacketConn>(std::move(framed));
  } else {
    pc = std::make_shared<vl::PacketConn>(std::move(*s), dst);
  }
  // shared_from_this needs the adapter to be owned by a shared_ptr, as NewVless makes it.
  co_return newPacketConn(net::NewThreadSafePacketConn(std::move(pc)),
                          std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  VlessOption o = option;
  std::optional<vl::Addons> addons;
  // Only the first 16 bytes are compared and sent, so kFlowVision followed by a suffix is accepted
  // as kFlowVision. A shorter value leaves addons unset.
  if (o.Flow.size() >= 16) {
    const std::string cut = o.Flow.substr(0, 16);
    if (cut != vl::kFlowVision) return common::Fail(common::Errorf("unsupported xtls flow type: {}", cut));
    addons = vl::Addons{.Flow = cut};
  }
  // After these steps exactly one of the two flags is true: "packet" gives PacketAddr, no setting
  // at all gives XUDP, and PacketAddr with XUDP both configured gives XUDP.
  if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") {
    o.PacketAddr = true;
    o.XUDP = false;
  } else if (!o.PacketAddr) {
    o.XUDP = true;
  }
  if (o.XUDP) o.PacketAddr = false;
  auto client = vl::NewClient(o.UUID, addons);
  if (!client) return common::Fail(client.error());
  BaseOption b;
  b.Name = o.Name;
  b.Addr = ServerAddr(o.Server, o.Port);
  b.Type = AdapterType::Vless;
  b.ProviderName = o.ProviderName;
  b.UDP = o.UDP;
  // Has to follow the flag settling above, or the base would be told the configured value instead
  // of the effective one.
  b.XUDP = o.XUDP;
  b.TFO = o.TFO;
  b.MPTCP = o.MPTCP;
  b.Interface = o.Interface;
  b.RoutingMark = o.RoutingMark;
  b.Prefer = o.IPVersion;
  auto encryption = vl::encryption::NewClient(o.Encryption);
  if (!encryption) return common::Fail(encryption.error());
  auto reality = o.RealityOpts.Parse();
  if (!reality) return common::Fail(reality.error());
  auto ech = o.ECHOpts.Parse();
  if (!ech) return common::Fail(ech.error());
  if (o.Network == "h2" && o.HTTP2Opts.Host.empty()) o.HTTP2Opts.Host.emplace_back(kDefaultH2Host);
  auto v = std::make_shared<Vless>(std::move(b), std::move(o), std::move(*client), std::move(*encryption),
                                   std::move(*reality), std::move(*ech));
  // o has been moved from by now, so the network name is read from the adapter's own copy.
  if (v->option_.Network == "xhttp") {
    if (auto ok = v->InitXHTTP(); !ok) return common::Fail(ok.error());
  }
  return v;
}

}  // namespace adapter::outbound
