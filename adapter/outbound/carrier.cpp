/*
 * Opens a stream to a proxy server in two stages: dialContext obtains a connection, then
 * StreamConnContext puts the layers chosen by Network over it and hands the result to the
 * subclass's streamConnContext for the protocol request. DialStream joins the stages and serves
 * both DialContext and DialPacketStream. A gun or XHTTP client must be installed before the first
 * dial, because dialContext looks at which client exists and not at the network name. The stages
 * read settings_ and work on copies of its TLS block, so concurrent dials do not disturb each
 * other's configuration.
 */
#include "adapter/outbound/carrier.h"

#include "common/net/conn_wrappers.h"
#include "common/utils/http.h"
#include "common/utils/maphash.h"
#include "transport/gun/gun.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/http.h"
#include "transport/vmess/websocket.h"
#include "transport/xhttp/client.h"

namespace adapter::outbound {

namespace net = common::net;
namespace vm = transport::vmess;

namespace {

// Parameters are taken by value because they live in the coroutine frame; references could dangle
// once the dial suspends.
Task<Result<net::ConnPtr>> DialServer(std::shared_ptr<constant::Dialer> dialer, std::string addr,
                                      Context ctx) {
  // The dial consumes this copy, which leaves addr intact for the error message.
  std::string to = addr;
  auto c = co_await dialer->DialContext(ctx, "tcp", std::move(to));
  if (!c) co_return common::Fail(common::Errorf("{} connect error: {}", addr, c.error().Text()));
  co_return std::move(*c);
}

}  // namespace

transport::vmess::xudp::GlobalID XUDPGlobalID(const Metadata& metadata) {
  transport::vmess::xudp::GlobalID id{};
  if (!metadata.SourceValid()) return id;
  const uint64_t h = common::utils::MapHash(metadata.SourceAddress());
  // Byte i takes bits 8*i to 8*i+7, so a hash of 0x0102030405060708 gives 08 07 06 05 04 03 02 01.
  // The 64-bit shift limits the id to eight bytes.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(h >> (8 * i));
  return id;
}

CarrierOutbound::CarrierOutbound(BaseOption base, const BasicOption& dial, CarrierSettings settings)
    : Base(std::move(base)), settings_(std::move(settings)) {
  // DialOptions() depends on the base, which is already constructed here. The dialer must exist
  // before MakeGunClient runs, since that captures it.
  dialer_ = dial.NewDialer(DialOptions());
}

CarrierOutbound::~CarrierOutbound() = default;

constant::ProxyInfo CarrierOutbound::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.DialerProxy = settings_.DialerProxy;
  return info;
}

Result<void> CarrierOutbound::Close() {
  std::vector<common::Error> errors;
  // Both clients are closed even if the first one fails. A single error is returned unchanged, and
  // two are joined.
  if (gun_) {
    if (auto r = gun_->Close(); !r) errors.push_back(r.error());
  }
  if (xhttp_) {
    if (auto r = xhttp_->Close(); !r) errors.push_back(r.error());
  }
  if (errors.empty()) return {};
  if (errors.size() == 1) return common::Fail(errors.front());
  return common::Fail(common::Error::Join(std::move(errors)));
}

common::Error CarrierOutbound::ConnectError(const common::Error& cause) const {
  if (settings_.wrap_dial_errors) return common::Wrapf(cause, "{} connect error: {}", Addr(), cause);
  return common::Errorf("{} connect error: {}", Addr(), cause.Text());
}

// The closures capture the dialer, the address and the configuration by value rather than `this`,
// so the pool does not depend on the lifetime of this object.
void CarrierOutbound::MakeGunClient(std::optional<vm::TLSConfig> tls) {
  transport::gun::Config cfg;
  cfg.ServiceName = settings_.grpc.GrpcServiceName;
  cfg.UserAgent = settings_.grpc.GrpcUserAgent;
  cfg.PingInterval = settings_.grpc.PingInterval;
  cfg.Host = settings_.gun_host;
  // The dial ignores what it is asked for: every transport goes to the proxy server.
  transport::gun::DialFunc dial = [dialer = dialer_, addr = Addr()](Context ctx, std::string, std::string) {
    // This lambda is a plain function that returns DialServer's task. The captures are copied into
    // that coroutine's frame, so the pending dial does not refer back to the closure.
    return DialServer(dialer, addr, std::move(ctx));
  };
  // The maker can run repeatedly: it passes copies of its captures, so each transport starts from
  // the same TLS settings and configuration.
  auto maker = [dial, tls, cfg] { return std::make_shared<transport::gun::Transport>(dial, tls, cfg); };
  gun_ = std::make_shared<transport::gun::Client>(std::move(maker), settings_.grpc.MaxConnections,
                                                  settings_.grpc.MinStreams, settings_.grpc.MaxStreams);
}

void CarrierOutbound::MakeGunClientForTlsBlock() {
  std::optional<vm::TLSConfig> tls;
  if (settings_.TLS) {
    tls = settings_.tls_block;
    // Replaces the protocol list on a copy: a configured {"h2", "http/1.1"} becomes {"h2"} here,
    // while settings_ keeps both. With TLS off, the optional stays empty.
    tls->NextProtos = {"h2"};
  }
  MakeGunClient(std::move(tls));
}

// Takes ownership of the client. Call it before the first dial, as dialContext reads the pointer
// without a lock.
void CarrierOutbound::SetXHTTPClient(std::unique_ptr<transport::xhttp::Client> client) {
  xhttp_ = std::move(client);
}

// An installed gun client wins over an XHTTP client, and plain TCP is the fallback. The context
// reaches only the TCP dial; the other two Dial calls take none.
Task<Result<net::ConnPtr>> CarrierOutbound::dialContext(Context ctx) {
  if (gun_) co_return co_await gun_->Dial();
  if (xhttp_) co_return co_await xhttp_->Dial();
  std::string server = Addr();
  co_return co_await dialer_->DialContext(ctx, "tcp", std::move(server));
}

Task<Result<net::ConnPtr>> CarrierOutbound::streamTLSConn(Context ctx, net::ConnPtr conn, bool h2) {
  if (!settings_.TLS) co_return conn;
  // A copy, so that narrowing the protocols for "h2" leaves the shared block as configured.
  vm::TLSConfig config = settings_.tls_block;
  if (h2) config.NextProtos = {"h2"};
  co_return co_await vm::StreamTLSConn(std::move(ctx), std::move(conn), config);
}

Task<Result<net::ConnPtr>> CarrierOutbound::WebsocketStream(Context ctx, net::ConnPtr conn) {
  const WSOptions& ws = settings_.ws;
  vm::WebsocketConfig config;
  config.Host = settings_.ws_host;
  config.Port = std::to_string(settings_.Port);
  config.Path = ws.Path;
  config.MaxEarlyData = ws.MaxEarlyData;
  config.EarlyDataHeaderName = ws.EarlyDataHeaderName;
  config.V2rayHttpUpgrade = ws.V2rayHttpUpgrade;
  config.V2rayHttpUpgradeFastOpen = ws.V2rayHttpUpgradeFastOpen;
  // Canonical names let the lookups below find "Host" and "User-Agent" however the user spelled
  // them.
  config.Headers = CopyWSHeaders(ws.Headers);
  const auto host = config.Headers.find("Host");
  const bool has_host = host != config.Headers.end() && !host->second.empty();
  // TLS settings travel inside the WebSocket configuration, so StreamConnContext does not call
  // streamTLSConn for "ws". Doing both would put TLS inside TLS.
  if (settings_.TLS) {
    vm::TLSConfig tls = settings_.tls_block;
    tls.NextProtos = settings_.ws_alpn;
    tls.Reality = nullptr;
    // With no explicit server name and a header "Host: cdn.example", the TLS name becomes
    // "cdn.example" instead of the server address. If there are several values, the first counts.
    if (settings_.ws_host_names_server && has_host) tls.Host = host->second.front();
    config.TLS = true;
    config.TLSConfig = std::move(tls);
  } else if (settings_.ws_random_host && !has_host) {
    config.Headers["Host"] = {common::utils::RandHost()};
    // A configured agent whose first value is not empty is kept; a missing or empty one is
    // replaced.
    auto agent = config.Headers.find("User-Agent");
    if (agent == config.Headers.end() || agent->second.empty() || agent->second.front().empty())
      config.Headers["User-Agent"] = {common::utils::RandUserAgent()};
  }
  co_return co_await vm::StreamWebsocketConn(std::move(ctx), std::move(conn), config);
}

Task<Result<net::ConnPtr>> CarrierOutbound::StreamConnContext(Context ctx, net::ConnPtr conn,
                                                              const Metadata& metadata) {
  const std::string& network = settings_.Network;
  // Starts as the bare connection, which is the result the "grpc" and "xhttp" branch relies on. It
  // holds its own pointer, so moving conn in the other branches does not affect it.
  Result<net::ConnPtr> layered = conn;
  if (network == "ws") {
    layered = co_await WebsocketStream(ctx, std::move(conn));
  } else if (network == "h2") {
    // TLS has to be in place before HTTP/2 is started over it. With TLS off, this returns conn
    // unchanged.
    auto secured = co_await streamTLSConn(ctx, std::move(conn), true);
    if (!secured) co_return common::Fail(secured.error());
    vm::H2Config h2;
    h2.Hosts = settings_.h2.Host;
    h2.Path = settings_.h2.Path;
    layered = co_await vm::StreamH2Conn(ctx, std::move(*secured), std::move(h2));
  } else if (network == "http") {
    auto secured = co_await streamTLSConn(ctx, std::move(conn), false);
    if (!secured) co_return common::Fail(secured.error());
    vm::HTTPConfig http;
    http.Host = settings_.server_host;
    http.Method = settings_.HTTP.Method;
    http.Path = settings_.HTTP.Path;
    http.Headers = settings_.HTTP.Headers;
    layered = vm::NewHTTPConn(std::move(*secured), std::move(http));
  } else if (network == "grpc" || network == "xhttp") {
    // The tunnel as it is: TLS, when configured, lies inside those carriers.
  } else {
    // Any other network value, including an empty one, ends here and gets TLS when it is enabled,
    // with no further carrier.
    layered = co_await streamTLSConn(ctx, std::move(conn), false);
  }
  if (!layered) co_return common::Fail(layered.error());
  co_return co_await streamConnContext(std::move(ctx), std::move(*layered), metadata);
}

Task<Result<net::ConnPtr>> CarrierOutbound::DialStream(Context ctx, const Metadata& metadata) {
  auto c = co_await dialContext(ctx);
  if (!c) co_return common::Fail(ConnectError(c.error()));
  // Passes a copy of the pointer, so that c can still close the connection if a layer or the
  // protocol request fails. The result of that close is dropped in favour of the original error.
  auto s = co_await StreamConnContext(ctx, *c, metadata);
  if (!s) {
    (void)(*c)->Close();
    co_return common::Fail(ConnectError(s.error()));
  }
  co_return std::move(*s);
}

Task<Result<ConnPtr>> CarrierOutbound::DialContext(Context ctx, MetadataPtr metadata) {
  // DialStream takes the metadata by reference; the pointer in this coroutine's frame keeps it
  // alive until the dial ends.
  auto s = co_await DialStream(std::move(ctx), *metadata);
  if (!s) co_return common::Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<net::ConnPtr>> CarrierOutbound::DialPacketStream(Context ctx, Metadata& metadata) {
  // Runs before the dial because it may change the metadata that the protocol request is built
  // from. The qualified name bypasses any override in a subclass, and a failure is returned
  // without the "connect error" prefix.
  auto resolved = co_await Base::ResolveUDP(ctx, metadata);
  if (!resolved) co_return common::Fail(resolved.error());
  co_return co_await DialStream(std::move(ctx), metadata);
}

}  // namespace adapter::outbound
