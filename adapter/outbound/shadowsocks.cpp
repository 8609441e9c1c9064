/*
 * Builds a Shadowsocks outbound and carries streams and UDP flows through its server. A stream
 * starts in dialContext, as a TCP connection or a kcptun stream, and StreamConnContext then adds
 * the plug-in layer and the Shadowsocks request. With UDP over TCP, packets take that same path
 * under a marker destination; otherwise they use a UDP socket from listenPacketContext, which also
 * supplies the sockets of kcptun sessions. NewShadowSocks validates the options and creates the
 * method and plug-in state before the object exists.
 */
#include "adapter/outbound/shadowsocks.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "adapter/outbound/udp_connect.h"
#include "adapter/outbound/util.h"
#include "common/net/conn_wrappers.h"
#include "common/net/packet.h"
#include "common/net/udp_conn.h"
#include "common/structure/decoder.h"
#include "transport/uot/conn.h"

namespace adapter::outbound {

namespace net = common::net;
namespace ssm = transport::shadowsocks::method;
namespace uot = transport::uot;

void ShadowSocksOption::Describe(common::structure::Fields<ShadowSocksOption>& f) {
  using O = ShadowSocksOption;
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &O::Name, R"(proxy:"name")")
      .Field("Server", &O::Server, R"(proxy:"server")")
      .Field("Port", &O::Port, R"(proxy:"port")")
      .Field("Password", &O::Password, R"(proxy:"password")")
      .Field("Cipher", &O::Cipher, R"(proxy:"cipher")")
      .Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")")
      .Field("Plugin", &O::Plugin, R"(proxy:"plugin,omitempty")")
      .Field("PluginOpts", &O::PluginOpts, R"(proxy:"plugin-opts,omitempty")")
      .Field("UDPOverTCP", &O::UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")")
      .Field("UDPOverTCPVersion", &O::UDPOverTCPVersion, R"(proxy:"udp-over-tcp-version,omitempty")")
      .Field("ClientFingerprint", &O::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

namespace {

// What the Shadowsocks request names: a UoT marker for a UDP flow over the stream, else the
// destination's host when it has one, else its IP.
Result<net::Socksaddr> RequestDestination(const Metadata& metadata, bool udp_over_tcp, int version) {
  // Both conditions matter: a TCP flow names its real destination even when UDP over TCP is
  // switched on.
  if (metadata.NetWork == constant::NetWork::UDP && udp_over_tcp) return uot::MarkerDestination(version);
  if (!metadata.Host.empty()) {
    // The request's address format stores a host name's length in one byte, so 255 is the longest
    // that fits. A 256-byte name fails here, and the error quotes just its first 64 bytes.
    if (metadata.Host.size() > 255) {
      return common::Fail(common::Wrapf(ErrHostTooLong, "{}: {}", ErrHostTooLong.Text(),
                                        metadata.Host.substr(0, 64) + "..."));
    }
    // The name is passed on unresolved, which leaves the lookup to the server.
    return net::Socksaddr::FromFqdn(metadata.Host, metadata.DstPort);
  }
  return net::Socksaddr::From(common::AddrPort(metadata.DstIP, metadata.DstPort));
}

}  // namespace

ShadowSocks::ShadowSocks(BaseOption base, ssm::MethodPtr method, ShadowSocksOption option, PluginState plugin)
    : Base(std::move(base)),
      method_(std::move(method)),
      option_(std::move(option)),
      plugin_(std::move(plugin)) {
  // Reads the member option_, because the constructor's parameter has already been moved from.
  dialer_ = option_.NewDialer(DialOptions());
}

// Only the kcptun client is shared by the outbound's streams and closed here; connections handed
// out by the dial methods belong to their callers.
Result<void> ShadowSocks::Close() {
  if (plugin_.kcptunClient) plugin_.kcptunClient->Close();
  return {};
}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<net::ConnPtr>> ShadowSocks::dialContext(Context ctx) {
  if (plugin_.kcptunClient) {
    // A stream of one of kcptun's KCP sessions, each dialled on a UDP socket of this outbound.
    auto self = std::static_pointer_cast<ShadowSocks>(shared_from_this());
    // The function holds self, so the outbound stays alive for as long as the function does. It
    // returns the server's address along with the socket, as a packet socket alone does not say
    // where to send.
    transport::kcptun::DialFunc dial = [self](Context c) -> Task<Result<transport::kcptun::PacketDial>> {
      auto socket = co_await self->listenPacketContext(c);
      if (!socket) co_return common::Fail(socket.error());
      co_return transport::kcptun::PacketDial{std::move(socket->pc), net::Socksaddr::From(socket->server)};
    };
    co_return co_await plugin_.kcptunClient->OpenStream(ctx, std::move(dial));
  }
  std::string server = Addr();
  co_return co_await dialer_->DialContext(ctx, "tcp", std::move(server));
}

// Resolves the server before opening the socket, so a failed lookup leaves nothing to close. The
// address is returned with the socket because the callers need the same one for sending.
Task<Result<ShadowSocks::PacketSocket>> ShadowSocks::listenPacketContext(Context ctx) {
  std::string address = Addr();
  auto server = co_await resolveUDPAddr(ctx, "udp", std::move(address), option_.IPVersion);
  if (!server) co_return common::Fail(server.error());
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return common::Fail(pc.error());
  co_return PacketSocket{std::move(*pc), *server};
}

Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(Context ctx, net::ConnPtr conn,
                                                          const Metadata& metadata) {
  // Checked before anything is written.
  auto destination = RequestDestination(metadata, option_.UDPOverTCP, option_.UDPOverTCPVersion);
  if (!destination) co_return common::Fail(destination.error());
  std::string addr = Addr();
  // The plug-in layer goes on first, so the Shadowsocks stream runs inside it.
  auto layered = co_await WrapPluginConn(ctx, std::move(conn), plugin_, std::move(addr));
  if (!layered) co_return common::Fail(layered.error());
  net::ConnPtr c = std::move(layered->conn);
  // Set when the plug-in reports an early stream or some layer still has a handshake to do.
  // DialEarlyConn is not awaited, so errors of the later exchange cannot show in this method's
  // result.
  const bool early = layered->early || net::NeedHandshake(c.get());
  if (early) co_return method_->DialEarlyConn(std::move(c), std::move(*destination));
  // Ties ctx to the connection while the request is sent, so that its end can interrupt DialConn.
  // The guard and the method share c, hence the copy passed below.
  auto stop = net::SetupContextForConn(ctx, c);
  auto s = co_await method_->DialConn(c, std::move(*destination));
  common::Error err = s ? common::Error("") : s.error();
  // An empty error text stands for success. stop gets the error by pointer and may set it, so the
  // check below fails the call even when DialConn succeeded but stop left an error.
  stop(&err);
  if (!s || !err.Text().empty()) co_return common::Fail(err);
  co_return std::move(*s);
}

Task<Result<ConnPtr>> ShadowSocks::DialContext(Context ctx, MetadataPtr metadata) {
  auto c = co_await dialContext(ctx);
  if (!c) co_return common::Fail(common::Wrapf(c.error(), "{} connect error: {}", Addr(), c.error().Text()));
  // Passes a copy of the pointer, so the connection can still be closed here if the plug-in or the
  // request fails.
  auto s = co_await StreamConnContext(ctx, *c, *metadata);
  if (!s) {
    (void)(*c)->Close();
    co_return common::Fail(s.error());
  }
  co_return NewConn(std::move(*s), *this);
}

Task<Result<PacketConnPtr>> ShadowSocks::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (option_.UDPOverTCP) {
    auto c = co_await dialContext(ctx);
    if (!c)
      co_return common::Fail(common::Wrapf(c.error(), "{} connect error: {}", Addr(), c.error().Text()));
    // The flow must be marked as UDP in the metadata for the request to name the marker; any other
    // network value would name the destination itself.
    auto s = co_await StreamConnContext(ctx, *c, *metadata);
    if (!s) {
      (void)(*c)->Close();
      co_return common::Fail(s.error());
    }
    // The marker request does not depend on the destination's IP, so resolving can wait until
    // here. It must come before AddrPort() is read for version 2 below. From this point a failure
    // closes *s, the outermost layer.
    auto resolved = co_await ResolveUDP(ctx, *metadata);
    if (!resolved) {
      (void)(*s)->Close();
      co_return common::Fail(resolved.error());
    }
    net::PacketConnPtr pc;
    // Version 2 is given the flow's destination when the packet connection is created; version 1
    // is created from the stream alone.
    if (option_.UDPOverTCPVersion == uot::kVersion2) {
      auto v2 = uot::NewClientConnV2(*s, false, net::Socksaddr::From(metadata->AddrPort()));
      if (!v2) {
        (void)(*s)->Close();
        co_return common::Fail(v2.error());
      }
      pc = std::move(*v2);
    } else {
      pc = uot::NewClientConn(*s);
    }
    co_return newPacketConn(net::NewThreadSafePacketConn(std::move(pc)), std::move(self));
  }
  // Native UDP resolves the destination before opening a socket, so a failure here has nothing to
  // release.
  auto resolved = co_await ResolveUDP(ctx, *metadata);
  if (!resolved) co_return common::Fail(resolved.error());
  auto socket = co_await listenPacketContext(ctx);
  if (!socket) co_return common::Fail(socket.error());
  // A socket of our own is connected to the server; through another outbound the method's own
  // check of the source stands in.
  (void)ConnectPacketConn(socket->pc.get(), socket->server);
  // The method takes over the socket and gets the server's address, where its datagrams go; the
  // flow's own destination is not part of this call.
  auto pc = method_->DialPacketConn(std::move(socket->pc), net::Socksaddr::From(socket->server));
  co_return newPacketConn(std::move(pc), std::move(self));
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  // Works on a copy, since the UDP-over-TCP version is normalised below and the stored option must
  // hold the final value.
  ShadowSocksOption o = option;
  const std::string addr = ServerAddr(o.Server, o.Port);
  auto method = ssm::CreateMethod(o.Cipher, o.Password);
  if (!method) {
    return common::Fail(common::Wrapf(method.error(), "ss {} cipher: {} initialize error: {}", addr, o.Cipher,
                                      method.error().Text()));
  }
  auto plugin = SetupPlugin(o.Plugin, o.PluginOpts, addr, o.ClientFingerprint, o.UDPOverTCP);
  if (!plugin) return common::Fail(plugin.error());
  // Zero means unset and becomes version 1. The default comes before the range check, which would
  // otherwise refuse it; the check applies even when UDP over TCP is off.
  if (o.UDPOverTCPVersion == 0) o.UDPOverTCPVersion = uot::kVersion1;
  if (o.UDPOverTCPVersion != uot::kVersion1 && o.UDPOverTCPVersion != uot::kVersion2) {
    return common::Fail(
        common::Errorf("ss {} unknown udp over tcp protocol version: {}", addr, o.UDPOverTCPVersion));
  }
  BaseOption b;
  b.Name = o.Name;
  b.Addr = addr;
  b.Type = AdapterType::Shadowsocks;
  b.ProviderName = o.ProviderName;
  b.UDP = o.UDP;
  b.TFO = o.TFO;
  b.MPTCP = o.MPTCP;
  b.Interface = o.Interface;
  b.RoutingMark = o.RoutingMark;
  b.Prefer = o.IPVersion;
  // The base fields above were copied out of o, so o can be moved whole into the outbound here.
  return std::make_shared<ShadowSocks>(std::move(b), std::move(*method), std::move(o), std::move(*plugin));
}

}  // namespace adapter::outbound
