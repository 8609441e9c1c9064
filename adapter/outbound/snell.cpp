/*
 * Runs a Snell client over TCP. Each stream is stacked from the server connection, an optional
 * simple-obfs layer, the AEAD cipher and the Snell layer on top. Version 2 takes its streams from
 * a pool whose factory dials by itself, while the other versions dial for each request; either way
 * writeHeaderContext then sends the request header. UDP gets a stream of its own, opened with a
 * UDP header and wrapped as a packet connection. NewSnell checks version and mode first, so the
 * constructor can rely on both.
 */
#include "adapter/outbound/snell.h"

#include "adapter/outbound/ss_plugin.h"
#include "common/net/conn_wrappers.h"
#include "common/structure/decoder.h"
#include "transport/shadowsocks/shadowaead/stream.h"
#include "transport/simple_obfs/http.h"
#include "transport/simple_obfs/tls.h"
#include "transport/snell/cipher.h"
#include "transport/snell/codec.h"
#include "transport/snell/packet.h"

namespace adapter::outbound {

namespace net = common::net;
namespace snell = transport::snell;

namespace {

// Held by value throughout, so the pool's factory can keep a full copy that does not refer back to
// the outbound.
struct StreamSettings {
  std::vector<uint8_t> psk;
  int version = 1;
  std::string server_port;  // the port part of the server address, for the http mode's Host header
  std::string obfs_mode;
  std::string obfs_host;
};

// The order of the layers is fixed: the obfs layer sits next to the network and carries what the
// cipher above it has already encrypted. A mode other than "tls" or "http", such as the empty one,
// adds no layer.
std::shared_ptr<snell::Snell> SnellStream(net::ConnPtr conn, const StreamSettings& s) {
  if (s.obfs_mode == "tls") {
    conn = transport::simple_obfs::NewTLSObfs(std::move(conn), s.obfs_host);
  } else if (s.obfs_mode == "http") {
    conn = transport::simple_obfs::NewHTTPObfs(std::move(conn), s.obfs_host, s.server_port);
  }
  // Each stream gets a cipher object of its own, made from the key and the protocol version.
  auto aead = std::make_shared<transport::shadowsocks::shadowaead::Conn>(std::move(conn),
                                                                         snell::NewCipher(s.psk, s.version));
  return snell::NewSnell(std::move(aead));
}

// A fresh pooled stream: its error is the dial's, unchanged.
Task<Result<std::shared_ptr<snell::Snell>>> DialStream(Context ctx, std::shared_ptr<constant::Dialer> dialer,
                                                       StreamSettings settings, std::string address) {
  auto c = co_await dialer->DialContext(std::move(ctx), "tcp", std::move(address));
  if (!c) co_return common::Fail(c.error());
  co_return SnellStream(std::move(*c), settings);
}

StreamSettings SettingsOf(const std::vector<uint8_t>& psk, int version, int port, const std::string& mode,
                          const std::string& host) {
  return StreamSettings{psk, version, std::to_string(port), mode, host};
}

}  // namespace

void SnellOption::Describe(common::structure::Fields<SnellOption>& f) {
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &SnellOption::Name, R"(proxy:"name")")
      .Field("Server", &SnellOption::Server, R"(proxy:"server")")
      .Field("Port", &SnellOption::Port, R"(proxy:"port")")
      .Field("Psk", &SnellOption::Psk, R"(proxy:"psk")")
      .Field("UDP", &SnellOption::UDP, R"(proxy:"udp,omitempty")")
      .Field("Version", &SnellOption::Version, R"(proxy:"version,omitempty")")
      .Field("ObfsOpts", &SnellOption::ObfsOpts, R"(proxy:"obfs-opts,omitempty")");
}

// psk_ is filled from the member option_, not from the moved-from parameter, so option_ has to be
// declared before psk_ in the class.
Snell::Snell(BaseOption base, SnellOption option, std::string obfs_mode, std::string obfs_host, int version)
    : Base(std::move(base)),
      option_(std::move(option)),
      psk_(option_.Psk.begin(), option_.Psk.end()),
      obfs_mode_(std::move(obfs_mode)),
      obfs_host_(std::move(obfs_host)),
      version_(version) {
  dialer_ = option_.NewDialer(DialOptions());
  // Only version 2 gets a pool. For the others pool_ stays empty, and DialContext chooses its path
  // by that.
  if (version_ == snell::kVersion2) {
    // The factory holds what it needs itself: pooled streams may outlive the outbound.
    auto dialer = dialer_;
    auto settings = SettingsOf(psk_, version_, option_.Port, obfs_mode_, obfs_host_);
    std::string address = Addr();
    // DialStream takes its arguments by value, so each dial's coroutine owns its copies while it
    // is suspended and does not depend on the factory's captures.
    pool_ = snell::NewPool(
        [dialer, settings, address](Context ctx) { return DialStream(ctx, dialer, settings, address); });
  }
}

constant::ProxyInfo Snell::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

std::shared_ptr<snell::Snell> Snell::snellStreamConn(net::ConnPtr conn) const {
  return SnellStream(std::move(conn), SettingsOf(psk_, version_, option_.Port, obfs_mode_, obfs_host_));
}

Task<Result<void>> Snell::writeHeaderContext(Context ctx, net::ConnPtr conn, const Metadata& metadata) const {
  // ctx bounds only the header write: stop releases the connection from it, so a caller's context
  // ending later does not cut an established stream.
  auto stop = net::SetupContextForConn(ctx, conn);
  Result<void> w;
  // The UDP header takes just the version; no destination is passed for it.
  if (metadata.NetWork == constant::NetWork::UDP) {
    w = co_await snell::WriteUDPHeader(*conn, version_);
  } else {
    // A host name goes to the server unresolved; without one the IP is sent as text, so both cases
    // share one string field.
    const std::string host = metadata.Host.empty() ? metadata.DstIP.String() : metadata.Host;
    w = co_await snell::WriteHeader(*conn, host, metadata.DstPort, version_);
  }
  common::Error err = w ? common::Error("") : w.error();
  // stop may put an error of its own into err. Afterwards the text alone decides, so a header that
  // was written still counts as failed if stop left an error.
  stop(&err);
  if (!err.Text().empty()) co_return common::Fail(err);
  co_return Result<void>{};
}

Task<Result<net::ConnPtr>> Snell::StreamConnContext(Context ctx, net::ConnPtr conn,
                                                    const Metadata& metadata) {
  // The header is written through the full stack, not the raw connection, so it is encrypted like
  // the data that follows. On failure the caller still holds the raw connection and closes it.
  net::ConnPtr s = snellStreamConn(std::move(conn));
  auto w = co_await writeHeaderContext(std::move(ctx), s, metadata);
  if (!w) co_return common::Fail(w.error());
  co_return s;
}

Task<Result<ConnPtr>> Snell::DialContext(Context ctx, MetadataPtr metadata) {
  if (pool_) {
    // The pooled stream outlives this request: the caller's context does not bound its dial.
    Context never_ends = Context::Background();
    auto pooled = co_await pool_->GetContext(std::move(never_ends));
    if (!pooled) co_return common::Fail(pooled.error());
    // A stream from the pool is not yet bound to this request's destination; this header names it.
    // Unlike the dial, the write is under the caller's context.
    auto w = co_await writeHeaderContext(ctx, *pooled, *metadata);
    if (!w) {
      (void)(*pooled)->Close();
      co_return common::Fail(w.error());
    }
    co_return NewConn(std::move(*pooled), *this);
  }
  std::string server = Addr();
  auto c = co_await dialer_->DialContext(ctx, "tcp", std::move(server));
  if (!c) co_return common::Fail(common::Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  // Passes a copy of the pointer, so the raw connection can be closed here when the header fails.
  auto s = co_await StreamConnContext(ctx, *c, *metadata);
  if (!s) {
    (void)(*c)->Close();
    co_return common::Fail(s.error());
  }
  co_return NewConn(std::move(*s), *this);
}

Task<Result<PacketConnPtr>> Snell::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // Resolves before dialling, so a failed lookup costs no connection to the server.
  auto resolved = co_await Base::ResolveUDP(ctx, *metadata);
  if (!resolved) co_return common::Fail(resolved.error());
  std::string server = Addr();
  auto c = co_await dialer_->DialContext(ctx, "tcp", std::move(server));
  if (!c) co_return common::Fail(c.error());
  // The network is set on a copy, so writeHeaderContext picks the UDP header whatever the caller's
  // metadata says, and that metadata keeps its own value.
  Metadata udp = *metadata;
  udp.NetWork = constant::NetWork::UDP;
  auto s = co_await StreamConnContext(ctx, *c, udp);
  if (!s) {
    (void)(*c)->Close();
    co_return common::Fail(s.error());
  }
  // The stream serves this one packet connection and does not come from the pool; NewSnell refuses
  // UDP for version 2, the pooled one.
  auto pc = std::make_shared<snell::PacketConn>(std::move(*s));
  co_return newPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option) {
  SnellOption o = option;
  const std::string addr = ServerAddr(o.Server, o.Port);

  simpleObfsOption obfs;
  // Without obfs options the default-constructed struct is used, and the mode check below accepts
  // its empty mode as no layer.
  if (!o.ObfsOpts.IsNull()) {
    if (auto r = common::structure::ObfsDecoder().Decode(o.ObfsOpts, &obfs); !r) {
      return common::Fail(common::Wrapf(r.error(), "snell {} initialize obfs error: {}", addr, r.error()));
    }
  }
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http") {
    return common::Fail(common::Errorf("snell {} obfs mode error: {}", addr, obfs.Mode));
  }

  // The default must come before the UDP check: with Version 0 and UDP on, the version first
  // becomes kVersion1 and is then refused for UDP. Moved below, the zero would slip past that
  // check.
  if (o.Version == 0) o.Version = snell::kVersion1;
  if ((o.Version == snell::kVersion1 || o.Version == snell::kVersion2) && o.UDP) {
    return common::Fail(common::Errorf("snell version {} not support UDP", o.Version));
  }
  // An unknown version passes the UDP check above whatever its UDP setting, and is refused here
  // with the more fitting message.
  if (o.Version != snell::kVersion1 && o.Version != snell::kVersion2 && o.Version != snell::kVersion3) {
    return common::Fail(common::Errorf("snell version error: {}", o.Version));
  }

  BaseOption b;
  b.Name = o.Name;
  b.Addr = addr;
  b.Type = AdapterType::Snell;
  b.ProviderName = o.ProviderName;
  b.UDP = o.UDP;
  b.TFO = o.TFO;
  b.MPTCP = o.MPTCP;
  b.Interface = o.Interface;
  b.RoutingMark = o.RoutingMark;
  b.Prefer = o.IPVersion;
  // Copied out first, because o is moved in the same argument list below and the order in which
  // arguments are evaluated is not fixed.
  const int version = o.Version;
  return std::make_shared<Snell>(std::move(b), std::move(o), obfs.Mode, obfs.Host, version);
}

}  // namespace adapter::outbound
