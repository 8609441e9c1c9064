/*
 * Builds VMess outbounds from their options and carries TCP and UDP over VMess streams. NewVmess
 * makes the protocol client, settles the UDP framing flags on a copy of the options and constructs
 * the adapter. streamConnContext wraps a carrier in a VMess stream and decides when the header
 * goes out: at once, or later when the carrier still has a handshake of its own to do.
 * ListenPacketContext needs that stream as a vm::Conn and puts XUDP, packetaddr or the
 * single-destination VmessPacketConn on it, following the same flags that chose the request's
 * command and destination.
 */
#include "adapter/outbound/vmess.h"

#include <algorithm>
#include <cctype>

#include "common/net/conn_wrappers.h"
#include "common/net/packet.h"
#include "common/structure/decoder.h"
#include "common/sync/mutex.h"
#include "ntp/offset.h"
#include "transport/vmess/packet_addr_conn.h"
#include "transport/vmess/xudp_conn.h"

namespace adapter::outbound {

namespace net = common::net;
namespace vm = transport::vmess;

// A const at namespace scope is private to its source file unless it was declared extern first;
// the declaration in the included header is what lets other files link to this one.
const common::Error ErrMismatchedRemote =
    common::Error::Sentinel("udp packet dropped due to mismatched remote address");

namespace {

// UDP to one destination over a VMess stream; datagrams for any other destination are refused.
class VmessPacketConn final : public net::PacketConn {
 public:
  // packets_ is built from the members, not from the parameters, which have already been moved
  // from at that point.
  VmessPacketConn(std::shared_ptr<vm::Conn> conn, net::Socksaddr r_addr)
      : conn_(std::move(conn)), r_addr_(std::move(r_addr)), packets_(conn_, r_addr_) {}

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::Socksaddr& to) override {
    if (to.String() != r_addr_.String()) co_return common::Fail(ErrMismatchedRemote);
    Context background = Context::Background();
    // The lock stays held until the write below has finished, because that write can suspend and a
    // second writer could otherwise put its bytes in the middle of the first one's. The background
    // context means that waiting for the lock is not tied to a caller's cancellation.
    auto lock = co_await access_.Lock(background);
    if (!lock) co_return common::Fail(lock.error());
    co_return co_await packets_.WriteTo(b, to);
  }
  // Takes no lock, so a read that waits for data does not hold up writers.
  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> b) override { return packets_.ReadFrom(b); }
  Result<void> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }

 private:
  // conn_ and r_addr_ must stay declared before packets_: members are initialised in this order
  // and packets_ is built from both.
  std::shared_ptr<vm::Conn> conn_;
  net::Socksaddr r_addr_;
  vm::PacketConn packets_;
  common::sync::Mutex access_;
};

std::string Lower(std::string s) {
  // The unsigned parameter matters: std::tolower is undefined for negative values other than EOF,
  // and a byte such as 0xC3 is negative where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

void VmessOption::Describe(common::structure::Fields<VmessOption>& f) {
  // Besides name, server, port and uuid, the alterId and cipher keys are also without omitempty
  // here.
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &VmessOption::Name, R"(proxy:"name")")
      .Field("Server", &VmessOption::Server, R"(proxy:"server")")
      .Field("Port", &VmessOption::Port, R"(proxy:"port")")
      .Field("UUID", &VmessOption::UUID, R"(proxy:"uuid")")
      .Field("AlterID", &VmessOption::AlterID, R"(proxy:"alterId")")
      .Field("Cipher", &VmessOption::Cipher, R"(proxy:"cipher")")
      .Field("UDP", &VmessOption::UDP, R"(proxy:"udp,omitempty")")
      .Field("Network", &VmessOption::Network, R"(proxy:"network,omitempty")")
      .Field("TLS", &VmessOption::TLS, R"(proxy:"tls,omitempty")")
      .Field("ALPN", &VmessOption::ALPN, R"(proxy:"alpn,omitempty")")
      .Field("SkipCertVerify", &VmessOption::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
      .Field("Fingerprint", &VmessOption::Fingerprint, R"(proxy:"fingerprint,omitempty")")
      .Field("Certificate", &VmessOption::Certificate, R"(proxy:"certificate,omitempty")")
      .Field("PrivateKey", &VmessOption::PrivateKey, R"(proxy:"private-key,omitempty")")
      .Field("ServerName", &VmessOption::ServerName, R"(proxy:"servername,omitempty")")
      .Field("ECHOpts", &VmessOption::ECHOpts, R"(proxy:"ech-opts,omitempty")")
      .Field("RealityOpts", &VmessOption::RealityOpts, R"(proxy:"reality-opts,omitempty")")
      .Field("HTTPOpts", &VmessOption::HTTPOpts, R"(proxy:"http-opts,omitempty")")
      .Field("HTTP2Opts", &VmessOption::HTTP2Opts, R"(proxy:"h2-opts,omitempty")")
      .Field("GrpcOpts", &VmessOption::GrpcOpts, R"(proxy:"grpc-opts,omitempty")")
      .Field("WSOpts", &VmessOption::WSOpts, R"(proxy:"ws-opts,omitempty")")
      .Field("PacketAddr", &VmessOption::PacketAddr, R"(proxy:"packet-addr,omitempty")")
      .Field("XUDP", &VmessOption::XUDP, R"(proxy:"xudp,omitempty")")
      .Field("PacketEncoding", &VmessOption::PacketEncoding, R"(proxy:"packet-encoding,omitempty")")
      .Field("GlobalPadding", &VmessOption::GlobalPadding, R"(proxy:"global-padding,omitempty")")
      .Field("AuthenticatedLength", &VmessOption::AuthenticatedLength,
             R"(proxy:"authenticated-length,omitempty")")
      .Field("ClientFingerprint", &VmessOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

namespace {

// VMess has no XHTTP carrier: that network is plain TCP like any other it does not know.
CarrierSettings VmessCarrier(CarrierSettings s) {
  if (s.Network == "xhttp") s.Network.clear();
  return s;
}

}  // namespace

// option_ keeps the network name as configured, even "xhttp"; VmessCarrier clears it in the
// carrier settings alone. The base reads option before the last initialiser moves it away.
Vmess::Vmess(BaseOption base, VmessOption option, std::shared_ptr<vm::Client> client,
             component::tls::RealityConfigPtr reality, component::ech::ConfigPtr ech)
    : CarrierOutbound(base, option, VmessCarrier(ServerNameCarrier(option, base.Addr, reality, ech))),
      client_(std::move(client)),
      option_(std::move(option)) {
  if (option_.Network == "grpc") MakeGunClientForTlsBlock();
}

Task<Result<net::ConnPtr>> Vmess::streamConnContext(Context ctx, net::ConnPtr conn,
                                                    const Metadata& metadata) {
  // Asked before conn is moved into the client below. When true, the header is left to go out with
  // the stream's first write instead of being sent during the dial.
  const bool early = net::NeedHandshake(conn.get());
  if (metadata.NetWork == constant::NetWork::UDP) {
    auto ap = metadata.UDPAddr();
    if (!ap) co_return common::Fail("vmess: no UDP destination");
    uint8_t command = vm::kCommandUDP;
    net::Socksaddr dst = net::Socksaddr::From(*ap);
    // With XUDP the command is Mux and the destination stays the real one; with PacketAddr the
    // command stays UDP and the destination becomes the marker. With neither, both keep their
    // plain values.
    if (option_.XUDP) {
      command = vm::kCommandMux;
    } else if (option_.PacketAddr) {
      dst = vm::packetaddr::MarkerDestination();
    }
    auto stream = client_->DialEarlyConn(std::move(conn), command, std::move(dst));
    if (!stream) co_return common::Fail(stream.error());
    if (!early) {
      // DialEarlyConn sends nothing by itself, so a carrier that is already established gets the
      // header now. The cast relies on the client returning a vm::Conn, which ListenPacketContext
      // checks for with a dynamic cast.
      auto sent = co_await static_cast<vm::Conn*>(stream->get())->SendHeader();
      if (!sent) co_return common::Fail(sent.error());
    }
    co_return std::move(*stream);
  }
  const net::Socksaddr dst = metadata.Host.empty()
                                 ? net::Socksaddr::Parse(metadata.DstIP.String(), metadata.DstPort)
                                 : net::Socksaddr::FromFqdn(metadata.Host, metadata.DstPort);
  // Nothing is awaited on this path, so there is no I/O for the context to interrupt and no watch
  // is set up.
  if (early) {
    auto stream = client_->DialEarlyConn(std::move(conn), vm::kCommandTCP, dst);
    if (!stream) co_return common::Fail(stream.error());
    co_return std::move(*stream);
  }
  auto stop = net::SetupContextForConn(ctx, conn);
  auto stream = co_await client_->DialConn(conn, dst);
  // The dial counts as failed when either DialConn failed or stop left a text in err, so a stream
  // obtained just as the context ended is not handed out.
  common::Error err = stream ? common::Error("") : stream.error();
  stop(&err);
  if (!stream || !err.Text().empty()) co_return common::Fail(err);
  co_return std::move(*stream);
}

Task<Result<PacketConnPtr>> Vmess::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto s = co_await DialPacketStream(ctx, *metadata);
  if (!s) co_return common::Fail(s.error());
  // The packet classes below need the VMess type, while DialPacketStream returns a general
  // connection; any other type gives null and an error.
  auto stream = std::dynamic_pointer_cast<vm::Conn>(*s);
  if (!stream) co_return common::Fail("vmess: no VMess stream");
  const net::Socksaddr dst = net::Socksaddr::From(*metadata->UDPAddr());
  net::PacketConnPtr pc;
  if (option_.XUDP) {
    pc = net::NewThreadSafePacketConn(
        std::make_shared<vm::xudp::PacketConn>(std::move(stream), dst, XUDPGlobalID(*metadata)));
  } else if (option_.PacketAddr) {
    auto framed = std::make_shared<vm::PacketConn>(std::move(stream), vm::packetaddr::MarkerDestination());
    pc = net::NewThreadSafePacketConn(std::make_shared<vm::packetaddr::PacketConn>(std::move(framed)));
  } else {
    // No thread-safety wrapper here, unlike the two branches above: VmessPacketConn serialises its
    // writes with its own mutex.
    pc = std::make_shared<VmessPacketConn>(std::move(stream), dst);
  }
  co_return newPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option) {
  VmessOption o = option;
  vm::ClientOptions co;
  co.global_padding = o.GlobalPadding;
  co.authenticated_length = o.AuthenticatedLength;
  // The VMess request is checked against the time, so the client is given the NTP-corrected clock.
  co.now = [] { return ntp::Now(); };
  // Lowering the name makes "AES-128-GCM" and "aes-128-gcm" the same cipher.
  auto client = vm::Client::Make(o.UUID, Lower(o.Cipher), o.AlterID, std::move(co));
  if (!client) return common::Fail(client.error());
  // With no setting both flags stay false and UDP goes to one destination per stream. If XUDP and
  // PacketAddr end up set together, XUDP wins below.
  if (o.PacketEncoding == "xudp") {
    o.XUDP = true;
  } else if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") {
    o.PacketAddr = true;
  }
  if (o.XUDP) o.PacketAddr = false;
  BaseOption b;
  b.Name = o.Name;
  b.Addr = ServerAddr(o.Server, o.Port);
  b.Type = AdapterType::Vmess;
  b.ProviderName = o.ProviderName;
  b.UDP = o.UDP;
  b.XUDP = o.XUDP;
  b.TFO = o.TFO;
  b.MPTCP = o.MPTCP;
  b.Interface = o.Interface;
  b.RoutingMark = o.RoutingMark;
  b.Prefer = o.IPVersion;
  auto reality = o.RealityOpts.Parse();
  if (!reality) return common::Fail(reality.error());
  auto ech = o.ECHOpts.Parse();
  if (!ech) return common::Fail(ech.error());
  // Done on the copy before it is moved, so the h2 carrier finds at least one host.
  if (o.Network == "h2" && o.HTTP2Opts.Host.empty()) o.HTTP2Opts.Host.emplace_back(kDefaultH2Host);
  return std::make_shared<Vmess>(std::move(b), std::move(o), std::move(*client), std::move(*reality),
                                 std::move(*ech));
}

}  // namespace adapter::outbound
