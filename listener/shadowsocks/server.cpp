/*
 * Builds a Shadowsocks listener from its settings. New sends ciphers unknown to IsServiceMethod to
 * NewClassic; for the others it creates a handler, a method and a service, and passes them to
 * detail::Listen as hooks. A TCP stream runs through HandleConn into a StreamService, which is
 * either the service itself or a ShadowTLS front that calls ServeInner once a client is
 * authenticated. Datagrams go to a packet service per socket, unless kcptun takes the UDP sockets
 * and feeds its inner streams to the same HandleConn.
 */
#include "listener/shadowsocks/server.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>

#include "listener/inbound_handler/handler.h"
#include "listener/shadowsocks/classic.h"
#include "listener/shadowsocks/kcptun.h"
#include "listener/shadowsocks/multi.h"
#include "listener/shadowsocks/service.h"
#include "transport/shadowtls/server.h"

namespace listener::shadowsocks {

// The array size must match the number of names. A missing name would leave an empty entry at the
// end, and IsServiceMethod would then accept an empty cipher.
const std::array<std::string_view, 22> kAeadList = {"aes-128-gcm",
                                                    "aes-192-gcm",
                                                    "aes-256-gcm",
                                                    "chacha20-ietf-poly1305",
                                                    "xchacha20-ietf-poly1305",
                                                    "chacha8-ietf-poly1305",
                                                    "xchacha8-ietf-poly1305",
                                                    "rabbit128-poly1305",
                                                    "aes-128-ccm",
                                                    "aes-192-ccm",
                                                    "aes-256-ccm",
                                                    "aes-128-gcm-siv",
                                                    "aes-256-gcm-siv",
                                                    "aegis-128l",
                                                    "aegis-256",
                                                    "aez-384",
                                                    "deoxys-ii-256-128",
                                                    "lea-128-gcm",
                                                    "lea-192-gcm",
                                                    "lea-256-gcm",
                                                    "ascon128",
                                                    "ascon128a"};

const std::array<std::string_view, 6> k2022List = {
    "2022-blake3-aes-128-gcm",      "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"};

// The comparison is case-sensitive, so "AES-128-GCM" is not found here and New takes the classic
// server for it, while "aes-128-gcm" gets the service.
bool IsServiceMethod(std::string_view cipher) {
  return cipher == "none" || std::find(kAeadList.begin(), kAeadList.end(), cipher) != kAeadList.end() ||
         std::find(k2022List.begin(), k2022List.end(), cipher) != k2022List.end();
}

namespace {

using common::Context;
using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Socksaddr;
using common::net::Task;
using inbound_handler::ConnMetadata;

constexpr const char* kDefaultName = "DEFAULT-SHADOWSOCKS";

// How a client stream reaches the Shadowsocks service: directly, or through the ShadowTLS front.
using StreamService = std::function<Task<Result<void>>(Context, ConnPtr, ConnMetadata)>;

Task<Result<void>> ServeDirect(ServicePtr service, Context ctx, ConnPtr conn, ConnMetadata m) {
  auto r = co_await service->NewConnection(std::move(ctx), std::move(conn), std::move(m));
  co_return r;
}

// The metadata is dropped here; ServeInner builds it anew from the connection the front hands
// over.
Task<Result<void>> ServeShadowTLS(std::shared_ptr<transport::shadowtls::Service> front, Context ctx,
                                  ConnPtr conn, ConnMetadata) {
  auto r = co_await front->NewConnection(std::move(ctx), std::move(conn));
  co_return r;
}

// An authenticated ShadowTLS stream; the user it proved stands in the context.
Task<void> ServeInner(ServicePtr service, Context ctx, ConnPtr conn, std::string user) {
  // The user is added only when the front named one; otherwise the context goes on without that
  // key.
  if (!user.empty()) ctx = Context::WithValue(ctx, &inbound_handler::kUserKey, std::move(user));
  ConnMetadata m{std::string(kProtocol), conn->RemoteAddr().Endpoint(), {}};
  // The connection is moved into the service, so a second reference is kept to close it after a
  // failure. ServeInner has to report errors itself because it returns nothing to the front.
  ConnPtr keep = conn;
  auto r = co_await service->NewConnection(ctx, std::move(conn), std::move(m));
  if (!r) {
    service->Handler()->NewError(ctx, r.error());
    (void)keep->Close();
  }
}

// The arguments are taken by value, because the coroutine may still be waiting after the callback
// that started it has returned.
Task<Result<ConnPtr>> DialThrough(constant::Tunnel* tunnel, std::string proxy, Context ctx, std::string host,
                                  uint16_t port) {
  inbound_handler::Dialer dialer(tunnel, std::move(proxy));
  co_return dialer.DialContext(std::move(ctx), "tcp", Socksaddr::Parse(host, port));
}

Result<transport::shadowtls::HandshakeOptions> Handshake(const config::ShadowTLSHandshakeOptions& o,
                                                         constant::Tunnel* tunnel) {
  transport::shadowtls::HandshakeOptions out;
  // An empty Dest is allowed and leaves host and port at their defaults; the dialer is set either
  // way. A Dest that does not parse stops the setup, with the text named in the error.
  if (!o.Dest.empty()) {
    auto dest = Socksaddr::ParseHostPort(o.Dest);
    if (!dest)
      return common::Fail(common::Error::Wrap(
          "shadow-tls: handshake dest " + o.Dest + ": " + dest.error().Text(), dest.error()));
    out.host = dest->Host();
    out.port = dest->port;
  }
  // The proxy is copied into the callback, which outlives the settings. Each handshake target can
  // therefore be reached through a proxy of its own.
  out.dialer = [tunnel, proxy = o.Proxy](Context ctx, const std::string& host, uint16_t port) {
    return DialThrough(tunnel, proxy, std::move(ctx), host, port);
  };
  return out;
}

Result<std::shared_ptr<transport::shadowtls::Service>> NewShadowTLS(const config::ShadowTLS& st,
                                                                    constant::Tunnel* tunnel,
                                                                    ServicePtr service) {
  transport::shadowtls::ServiceConfig c;
  c.version = st.Version;
  c.password = st.Password;
  // The handshake targets per server name are read only from version 2 on. With version 1 a bad
  // entry among them is not even parsed and causes no error.
  if (st.Version > 1) {
    for (const auto& [name, o] : st.HandshakeForServerName) {
      auto h = Handshake(o, tunnel);
      if (!h) return common::Fail(h.error());
      c.handshake_for_server_name.emplace(name, std::move(*h));
    }
  }
  // Text other than "authed" or "all", including empty text, turns the wildcard off.
  c.wildcard_sni = st.WildcardSNI == "authed" ? transport::shadowtls::WildcardSNI::Authed
                   : st.WildcardSNI == "all"  ? transport::shadowtls::WildcardSNI::All
                                              : transport::shadowtls::WildcardSNI::Off;
  for (const auto& u : st.Users) c.users.push_back({u.Name, u.Password});
  auto h = Handshake(st.Handshake, tunnel);
  if (!h) return common::Fail(h.error());
  c.handshake = std::move(*h);
  c.strict_mode = st.StrictMode;
  // The callback holds a reference to the service, which keeps it alive as long as the front can
  // deliver streams.
  c.handler = [service](Context ctx, ConnPtr conn, std::string user) {
    return ServeInner(service, std::move(ctx), std::move(conn), std::move(user));
  };
  return transport::shadowtls::Service::New(std::move(c));
}

// A client connection: the additions for it stand in the context; a failed one is closed.
Task<void> HandleConn(StreamService serve, inbound_handler::ListenerHandlerPtr handler, ConnPtr conn,
                      listener::metadata::Additions additions) {
  // The context is built here and passed on as a copy, so it is still there for the error report
  // after serving has failed.
  Context ctx =
      Context::WithValue(Context::Background(), &inbound_handler::kAdditionsKey, std::move(additions));
  ConnMetadata m{std::string(kProtocol), conn->RemoteAddr().Endpoint(), {}};
  // The stream service takes the connection away; this reference is what is left to close it with.
  // After success it is not closed here.
  ConnPtr keep = conn;
  auto r = co_await serve(ctx, std::move(conn), std::move(m));
  if (!r) {
    // A carrier that simply ended (a multiplexed session, say) is not worth a warning.
    if (!inbound_handler::ShouldIgnorePacketError(r.error())) handler->NewError(ctx, r.error());
    (void)keep->Close();
  }
}

// Joins one UDP socket's read loop to its packet service. The context with the local address is
// made once and used for each datagram, and the release callback goes to the service along with
// the data.
class PacketReceiver final : public detail::Receiver {
 public:
  PacketReceiver(std::shared_ptr<PacketService> service, common::net::Addr in)
      : service_(std::move(service)),
        ctx_(Context::WithValue(Context::Background(), &inbound_handler::kInAddrKey, std::move(in))) {}
  void Packet(common::net::PacketConn::WaitReadResult r) override {
    service_->NewPacket(ctx_, r.data, std::move(r.release), std::move(r.from));
  }
  void Close() override { service_->Close(); }

 private:
  std::shared_ptr<PacketService> service_;
  Context ctx_;
};

}  // namespace

// The tunnel is stored as a pointer and must outlive the listener. Settings are checked before
// detail::Listen opens the first socket, so a bad password or ShadowTLS target leaves nothing to
// close.
Task<Result<ListenerPtr>> New(config::ShadowsocksServer cfg, constant::Tunnel& tunnel,
                              listener::metadata::Additions additions) {
  // A listener configured without additions gets the default name and empty special rules. This
  // comes before the cipher is looked at, so the classic server gets them as well.
  if (additions.empty()) {
    additions = {listener::metadata::WithInName(kDefaultName), listener::metadata::WithSpecialRules("")};
  }
  if (!IsServiceMethod(cfg.Cipher)) {
    auto classic = co_await NewClassic(std::move(cfg), tunnel, std::move(additions));
    co_return classic;
  }
  inbound_handler::ListenerConfig hc;
  hc.Tunnel = &tunnel;
  hc.Type = constant::Type::ShadowSocks;
  hc.Additions = additions;
  hc.UDPTimeout = kUDPTimeout;
  hc.MuxOption = cfg.MuxOption;
  auto handler = inbound_handler::NewListenerHandler(std::move(hc));
  if (!handler) co_return common::Fail(handler.error());

  auto method = transport::shadowsocks::method::CreateMethod(cfg.Cipher, cfg.Password);
  if (!method) co_return common::Fail(method.error());
  auto service = std::make_shared<const Service>(*method, *handler);

  // The direct path is the default; the ShadowTLS branch below replaces it. HandleConn calls
  // whichever is set and needs no knowledge of the front.
  StreamService serve = [service](Context ctx, ConnPtr conn, ConnMetadata m) {
    return ServeDirect(service, std::move(ctx), std::move(conn), std::move(m));
  };
  if (cfg.ShadowTLS.Enable) {
    auto front = NewShadowTLS(cfg.ShadowTLS, &tunnel, service);
    if (!front) co_return common::Fail(front.error());
    serve = [front = *front](Context ctx, ConnPtr conn, ConnMetadata m) {
      return ServeShadowTLS(front, std::move(ctx), std::move(conn), std::move(m));
    };
  }

  detail::Hooks hooks;
  hooks.config = cfg.String();
  hooks.udp = cfg.Udp;
  auto h = *handler;
  // The additions are empty because the handler already received the listener's own through its
  // config.
  hooks.conn = [serve, h](ConnPtr conn) { return HandleConn(serve, h, std::move(conn), {}); };
  hooks.receiver = [service](PacketConnPtr socket, PacketConnPtr, const boost::asio::any_io_executor& loop) {
    // The local address is read before the socket is moved into the packet service, since the
    // moved pointer can no longer be asked for it.
    common::net::Addr in = socket->LocalAddr();
    return std::make_shared<PacketReceiver>(service->NewPacketService(std::move(socket), loop),
                                            std::move(in));
  };
  // With a carrier set, Listen opens the UDP sockets even when cfg.Udp is off, and it uses neither
  // the conn hook nor the receiver hook. The inner streams still pass ShadowTLS when it is
  // enabled, because they go through the same serve function.
  if (cfg.KcpTun.Enable) {
    auto kcp = NewKcpTunServer(cfg.KcpTun.Config);
    if (!kcp) co_return common::Fail(kcp.error());
    // Each inner stream is a connection of its own, served without additions of its own.
    hooks.carrier = [kcp = *kcp, serve, h](PacketConnPtr socket, const boost::asio::any_io_executor& loop) {
      kcp->Serve(std::move(socket), loop,
                 [serve, h](ConnPtr c) { return HandleConn(serve, h, std::move(c), {}); });
    };
  }
  auto l = co_await detail::Listen(cfg.Listen, std::move(hooks));
  co_return l;
}

}  // namespace listener::shadowsocks
