/*
 * Dials a sudoku server and turns the result into stream or packet connections. NewSudoku checks
 * the options and builds a base config, and each dial works on a copy of it. dialAndHandshake
 * opens plain TCP or an HTTP-mask tunnel and gets the handshake done, after which a first message
 * either names the TCP target or starts UDP over the stream. With multiplexing "on" in a tunnel
 * mode, DialContext opens its streams on one shared session, built on first use. That session and
 * the shared tunnel client have separate locks.
 */
#include "adapter/outbound/sudoku.h"

#include <algorithm>
#include <cctype>

#include "common/net/conn_wrappers.h"
#include "common/net/packet.h"
#include "common/structure/decoder.h"
#include "transport/sudoku/address.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/httpmask_tunnel.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/kip_stream.h"
#include "transport/sudoku/seed.h"
#include "transport/sudoku/uot_conn.h"

namespace adapter::outbound {

namespace net = common::net;
namespace sd = transport::sudoku;

namespace {

// The casts are needed because isspace and tolower are undefined for negative values, which bytes
// above 0x7F become where char is signed.
std::string TrimLower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps the case, unlike TrimLower, for values that are passed on and not just compared.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Any other mode, the default "legacy" included, gives false, and the handshake then runs directly
// over TCP. DisableHTTPMask is not looked at here, so callers test it as well.
bool TunnelModeOn(const sd::ProtocolConfig& c) {
  const std::string m = TrimLower(c.HTTPMaskMode);
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

// Padding bounds with the defaults 10 and 30; a lone bound past the other default drags it along.
std::pair<int, int> PaddingOf(std::optional<int> min, std::optional<int> max) {
  int lo = min.value_or(10);
  int hi = max.value_or(30);
  // A lone maximum of 5 gives {5, 5} and a lone minimum of 40 gives {40, 40}, while a lone maximum
  // of 20 keeps the default and gives {10, 20}. When both bounds are set, neither is adjusted.
  if (!min && max && *max < 10) lo = *max;
  if (min && !max && *min > 30) hi = *min;
  return {lo, hi};
}

}  // namespace

// The names inside the tags are the keys users write, so renaming one breaks existing
// configurations, while the members can be renamed freely.
void SudokuHTTPMaskOptions::Describe(common::structure::Fields<SudokuHTTPMaskOptions>& f) {
  f.Field("Disable", &SudokuHTTPMaskOptions::Disable, R"(proxy:"disable,omitempty")")
      .Field("Mode", &SudokuHTTPMaskOptions::Mode, R"(proxy:"mode,omitempty")")
      .Field("TLS", &SudokuHTTPMaskOptions::TLS, R"(proxy:"tls,omitempty")")
      .Field("Host", &SudokuHTTPMaskOptions::Host, R"(proxy:"host,omitempty")")
      .Field("PathRoot", &SudokuHTTPMaskOptions::PathRoot, R"(proxy:"path-root,omitempty")")
      .Field("Multiplex", &SudokuHTTPMaskOptions::Multiplex, R"(proxy:"multiplex,omitempty")");
}

// Name, server, port and key are the entries without omitempty. NewSudoku still checks the last
// three, since a key that is present may hold an empty or out-of-range value.
void SudokuOption::Describe(common::structure::Fields<SudokuOption>& f) {
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &SudokuOption::Name, R"(proxy:"name")")
      .Field("Server", &SudokuOption::Server, R"(proxy:"server")")
      .Field("Port", &SudokuOption::Port, R"(proxy:"port")")
      .Field("Key", &SudokuOption::Key, R"(proxy:"key")")
      .Field("AEADMethod", &SudokuOption::AEADMethod, R"(proxy:"aead-method,omitempty")")
      .Field("PaddingMin", &SudokuOption::PaddingMin, R"(proxy:"padding-min,omitempty")")
      .Field("PaddingMax", &SudokuOption::PaddingMax, R"(proxy:"padding-max,omitempty")")
      .Field("TableType", &SudokuOption::TableType, R"(proxy:"table-type,omitempty")")
      .Field("EnablePureDownlink", &SudokuOption::EnablePureDownlink,
             R"(proxy:"enable-pure-downlink,omitempty")")
      .Field("HTTPMask", &SudokuOption::HTTPMask, R"(proxy:"http-mask,omitempty")")
      .Field("HTTPMaskMode", &SudokuOption::HTTPMaskMode, R"(proxy:"http-mask-mode,omitempty")")
      .Field("HTTPMaskTLS", &SudokuOption::HTTPMaskTLS, R"(proxy:"http-mask-tls,omitempty")")
      .Field("HTTPMaskHost", &SudokuOption::HTTPMaskHost, R"(proxy:"http-mask-host,omitempty")")
      .Field("PathRoot", &SudokuOption::PathRoot, R"(proxy:"path-root,omitempty")")
      .Field("HTTPMaskMultiplex", &SudokuOption::HTTPMaskMultiplex,
             R"(proxy:"http-mask-multiplex,omitempty")")
      .Field("HTTPMaskOptions", &SudokuOption::HTTPMaskOptions, R"(proxy:"httpmask,omitempty")")
      .Field("CustomTable", &SudokuOption::CustomTable, R"(proxy:"custom-table,omitempty")")
      .Field("CustomTables", &SudokuOption::CustomTables, R"(proxy:"custom-tables,omitempty")");
}

Sudoku::Sudoku(BaseOption base, SudokuOption option, sd::ProtocolConfig conf)
    : Base(std::move(base)), option_(std::move(option)), base_conf_(std::move(conf)) {
  // Reads option_ and not the parameter, which has been moved from by now.
  dialer_ = option_.NewDialer(DialOptions());
}

constant::ProxyInfo Sudoku::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.SMUX = false;
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<sd::ProtocolConfig> Sudoku::buildConfig(const Metadata* metadata) const {
  // The null test has to come first, because the rest of the condition dereferences the pointer.
  if (metadata == nullptr || metadata->DstPort == 0 || !metadata->Valid()) {
    return common::Fail(common::Error("invalid metadata for sudoku outbound"));
  }
  // A copy, because base_conf_ serves every dial and carries no target of its own.
  sd::ProtocolConfig cfg = base_conf_;
  cfg.TargetAddress = metadata->RemoteAddress();
  // NewSudoku does not run this validation, so a setting it rejects surfaces when a connection is
  // requested, not at construction.
  if (auto v = cfg.ValidateClient(); !v) return common::Fail(v.error());
  return cfg;
}

namespace {

Task<Result<net::ConnPtr>> HandshakeWith(sd::ProtocolConfig cfg, net::ConnPtr conn) {
  auto hs = co_await sd::ClientHandshake(std::move(conn), cfg);
  if (!hs) co_return common::Fail(hs.error());
  co_return net::ConnPtr(std::move(*hs));
}

// A coroutine of its own, with parameters by value: they live in its frame, so the lambda that
// started it and that lambda's captures may be gone while the dial is suspended. HandshakeWith is
// built the same way.
Task<Result<net::ConnPtr>> DialWith(std::shared_ptr<constant::Dialer> dialer, Context ctx,
                                    std::string network, std::string address) {
  auto c = co_await dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  co_return c;
}

// Anything other than "on" or "auto", empty text included, counts as "off" and raises no error; "
// Auto " gives "auto".
std::string MultiplexSetting(std::string_view text) {
  const std::string m = TrimLower(text);
  return m == "on" || m == "auto" ? m : "off";
}

}  // namespace

Result<std::shared_ptr<sd::tunnel::TunnelClient>> Sudoku::getOrCreateHTTPMaskClient(
    const sd::ProtocolConfig& cfg) {
  // Covers the three values the client is built from, for example "host:443|true|front". A config
  // that differs in one of them gets a new client, which replaces the cached one.
  const std::string key = fmt::format("{}|{}|{}", cfg.ServerAddress,
                                      cfg.HTTPMaskTLSEnabled ? "true" : "false", Trim(cfg.HTTPMaskHost));
  {
    std::lock_guard l(http_mask_mu_);
    if (http_mask_client_ && http_mask_key_ == key) return http_mask_client_;
  }
  // The lambda holds its own reference to the dialer, so the tunnel client can go on dialing
  // without depending on the lifetime of this object.
  auto dialer = dialer_;
  auto made = sd::tunnel::TunnelClient::New(cfg.ServerAddress, cfg.HTTPMaskTLSEnabled, Trim(cfg.HTTPMaskHost),
                                            [dialer](Context ctx, std::string network, std::string address) {
                                              return DialWith(dialer, std::move(ctx), std::move(network),
                                                              std::move(address));
                                            });
  if (!made) return common::Fail(made.error());
  std::lock_guard l(http_mask_mu_);
  // The lock was not held while the client was being built, so another caller may have stored one
  // for the same key. That one wins and the client just made is dropped, which leaves both callers
  // sharing one.
  if (http_mask_client_ && http_mask_key_ == key) return http_mask_client_;
  http_mask_client_ = *made;
  http_mask_key_ = key;
  return *made;
}

// Only the cache forgets the client; a dial that already holds the shared pointer keeps it alive
// until it is finished.
void Sudoku::resetHTTPMaskClient() {
  std::lock_guard l(http_mask_mu_);
  http_mask_client_.reset();
  http_mask_key_.clear();
}

Task<Result<net::ConnPtr>> Sudoku::dialAndHandshake(Context ctx, sd::ProtocolConfig cfg) {
  const bool tunnel = !cfg.DisableHTTPMask && TunnelModeOn(cfg);
  sd::ProtocolConfig hs_cfg = cfg;
  // Inside a tunnel the handshake runs with its own mask off, since the tunnel already supplies
  // the HTTP layer. cfg keeps the original setting for the tunnel dial.
  if (tunnel) hs_cfg.DisableHTTPMask = true;
  // The tunnel branch never runs the handshake itself; it passes it along as this callback and
  // returns the resulting stream as ready for use.
  sd::tunnel::UpgradeFunc upgrade = [hs_cfg](net::ConnPtr conn) {
    return HandshakeWith(hs_cfg, std::move(conn));
  };
  auto dialer = dialer_;
  sd::tunnel::DialFunc dial = [dialer](Context c, std::string network, std::string address) {
    return DialWith(dialer, std::move(c), std::move(network), std::move(address));
  };
  if (tunnel) {
    Result<net::ConnPtr> stream = common::Fail(common::Error("no tunnel"));
    // Records that the shared client was tried, not that it worked: a failed DialTunnel is
    // reported, while a client that could not be created falls through to a separate tunnel.
    bool done = false;
    // "ws" does not use the shared client, and neither does "on", whose sharing happens one level
    // up in mux_client_.
    if (MultiplexSetting(cfg.HTTPMaskMultiplex) == "auto" && TrimLower(cfg.HTTPMaskMode) != "ws") {
      if (auto client = getOrCreateHTTPMaskClient(cfg)) {
        sd::tunnel::TunnelDialOptions o;
        o.Mode = cfg.HTTPMaskMode;
        o.TLSEnabled = cfg.HTTPMaskTLSEnabled;
        o.HostOverride = cfg.HTTPMaskHost;
        o.PathRoot = cfg.HTTPMaskPathRoot;
        o.AuthKey = sd::ClientAEADSeed(cfg.Key);
        o.Upgrade = upgrade;
        o.Multiplex = cfg.HTTPMaskMultiplex;
        stream = co_await (*client)->DialTunnel(ctx, std::move(o));
        // Makes the next dial start with a new client and not the one that just failed.
        if (!stream) resetHTTPMaskClient();
        done = true;
      }
    }
    if (!done) {
      std::string server = Addr();
      stream = co_await sd::DialHTTPMaskTunnel(ctx, std::move(server), cfg, dial, upgrade);
    }
    if (!stream)
      co_return common::Fail(common::Wrapf(stream.error(), "{} connect error: {}", Addr(), stream.error()));
    co_return *stream;
  }
  std::string server = Addr();
  auto c = co_await dialer_->DialContext(ctx, "tcp", std::move(server));
  if (!c) co_return common::Fail(common::Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  // Ties ctx to the connection for the length of the handshake. stop runs on success and failure
  // alike, before the connection is closed or handed on.
  auto stop = net::SetupContextForConn(ctx, *c);
  auto hs = co_await sd::ClientHandshake(*c, hs_cfg);
  // stop receives a pointer to err, and err is what gets returned, not hs.error(), so a change
  // made by stop reaches the caller.
  common::Error err("");
  if (!hs) err = hs.error();
  stop(hs ? nullptr : &err);
  if (!hs) {
    (void)(*c)->Close();
    co_return common::Fail(err);
  }
  co_return net::ConnPtr(std::move(*hs));
}

Task<Result<std::shared_ptr<sd::MultiplexClient>>> Sudoku::getOrCreateMuxClient(Context ctx) {
  // Held across the dial, the handshake and the session start, so callers arriving together wait
  // here and then share one session. A closed client counts as missing and is replaced.
  auto guard = co_await mux_mu_.ScopedLock(ctx);
  if (!guard) co_return common::Fail(guard.error());
  if (mux_client_ && !mux_client_->IsClosed()) co_return mux_client_;
  // Uses the base config without a target, because the session serves many targets and each one is
  // named when its stream is opened.
  auto s = co_await dialAndHandshake(ctx, base_conf_);
  if (!s) co_return common::Fail(s.error());
  auto mux = co_await sd::StartMultiplexClient(*s);
  if (!mux) {
    (void)(*s)->Close();
    co_return common::Fail(mux.error());
  }
  mux_client_ = *mux;
  co_return *mux;
}

// Not a coroutine, so it cannot await the lock and only tries it; while someone else holds the
// lock, the call leaves the session as it is.
void Sudoku::resetMuxClient() {
  if (mux_mu_.TryLock()) {
    if (mux_client_) (void)mux_client_->Close();
    mux_client_.reset();
    mux_mu_.Unlock();
  }
}

Task<Result<net::ConnPtr>> Sudoku::dialMultiplex(Context ctx, std::string target) {
  // A cached session may turn out to be dead only when a stream is opened on it. The first round
  // then drops it and the second tries again. Failing to obtain a session at all is returned at
  // once, without a second round.
  for (int round = 0; round < 2; ++round) {
    auto client = co_await getOrCreateMuxClient(ctx);
    if (!client) co_return common::Fail(client.error());
    auto stream = co_await (*client)->Dial(ctx, target);
    if (stream) co_return *stream;
    resetMuxClient();
  }
  co_return common::Fail(common::Error("multiplex open stream failed"));
}

// Nothing marks the adapter as closed, so a later dial would build the shared clients again.
common::Result<void> Sudoku::Close() {
  resetMuxClient();
  resetHTTPMaskClient();
  return {};
}

Task<Result<ConnPtr>> Sudoku::DialContext(Context ctx, MetadataPtr metadata) {
  auto cfg = buildConfig(metadata.get());
  if (!cfg) co_return common::Fail(cfg.error());
  // Copied out now because cfg is moved into dialAndHandshake below, while the target is still
  // needed for the open message.
  const std::string target = cfg->TargetAddress;
  // All three conditions are needed: "on" with a legacy mode or a disabled mask takes the
  // single-connection path. In this branch the target goes to the session's Dial, so no open
  // message is written here.
  if (MultiplexSetting(cfg->HTTPMaskMultiplex) == "on" && !cfg->DisableHTTPMask && TunnelModeOn(*cfg)) {
    auto m = co_await dialMultiplex(ctx, target);
    if (!m) co_return common::Fail(m.error());
    co_return NewConn(std::move(*m), *this);
  }
  auto s = co_await dialAndHandshake(ctx, std::move(*cfg));
  if (!s) co_return common::Fail(s.error());
  auto addr = sd::EncodeAddress(target);
  if (!addr) {
    (void)(*s)->Close();
    co_return common::Fail(common::Wrapf(addr.error(), "encode target address failed: {}", addr.error()));
  }
  // Must be the first message after the handshake, ahead of any payload, because the config's
  // target is not otherwise announced here. Until NewConn takes the stream over, each failure has
  // to close it.
  auto w = co_await sd::WriteKIPMessage(**s, sd::kKIPTypeOpenTCP, *addr);
  if (!w) {
    (void)(*s)->Close();
    co_return common::Fail(common::Wrapf(w.error(), "send target address failed: {}", w.error()));
  }
  co_return NewConn(std::move(*s), *this);
}

Task<Result<PacketConnPtr>> Sudoku::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // Has to precede buildConfig, which copies the destination out of the same metadata.
  auto resolved = co_await Base::ResolveUDP(ctx, *metadata);
  if (!resolved) co_return common::Fail(resolved.error());
  auto cfg = buildConfig(metadata.get());
  if (!cfg) co_return common::Fail(cfg.error());
  // UDP gets a connection of its own on each call and does not use the multiplex session, even
  // when multiplexing is "on".
  auto s = co_await dialAndHandshake(ctx, std::move(*cfg));
  if (!s) co_return common::Fail(s.error());
  // The start message has an empty body, since a packet connection is given a destination with
  // each datagram.
  const std::vector<uint8_t> no_payload;
  auto w = co_await sd::WriteKIPMessage(**s, sd::kKIPTypeStartUoT, no_payload);
  if (!w) {
    (void)(*s)->Close();
    co_return common::Fail(common::Wrapf(w.error(), "start uot failed: {}", w.error()));
  }
  auto pc = net::NewThreadSafePacketConn(std::make_shared<sd::UoTPacketConn>(std::move(*s)));
  // Passes a shared pointer to this adapter along, which works only while the adapter is itself
  // owned by a shared_ptr, as the one from NewSudoku is.
  co_return newPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option) {
  if (option.Server.empty()) return common::Fail(common::Error("server is required"));
  // Accepts 1 to 65535; 0, which is also what an unset port would look like, is refused.
  if (option.Port <= 0 || option.Port > 65535)
    return common::Fail(common::Errorf("invalid port: {}", option.Port));
  if (option.Key.empty()) return common::Fail(common::Error("key is required"));
  auto table_type = sd::NormalizeTableType(option.TableType);
  if (!table_type) return common::Fail(table_type.error());

  const std::string addr = ServerAddr(option.Server, option.Port);
  sd::ProtocolConfig conf;
  conf.ServerAddress = addr;
  conf.Key = option.Key;
  conf.AEADMethod = option.AEADMethod.empty() ? "chacha20-poly1305" : option.AEADMethod;
  std::tie(conf.PaddingMin, conf.PaddingMax) = PaddingOf(option.PaddingMin, option.PaddingMax);
  // value_or tells an explicit false from a missing key, which counts as true.
  conf.EnablePureDownlink = option.EnablePureDownlink.value_or(true);
  conf.HandshakeTimeoutSeconds = 5;
  // The tables depend on the key, the table type and the custom patterns, none of which change
  // later, so they are built once here and reused by the dials.
  auto tables = sd::NewTablesWithCustomPatterns(sd::ClientAEADSeed(option.Key), *table_type,
                                                option.CustomTable, option.CustomTables);
  if (!tables)
    return common::Fail(common::Wrapf(tables.error(), "build table(s) failed: {}", tables.error()));
  // A single table goes into Table and several go into Tables; the other field stays as it was.
  if (tables->size() == 1) {
    conf.Table = tables->front();
  } else {
    conf.Tables = std::move(*tables);
  }
  // The option is positive and the config field negative: a missing http-mask becomes true and so
  // leaves the mask enabled.
  conf.DisableHTTPMask = !option.HTTPMask.value_or(true);
  conf.HTTPMaskMode = option.HTTPMaskMode.empty() ? "legacy" : option.HTTPMaskMode;
  conf.HTTPMaskTLSEnabled = option.HTTPMaskTLS;
  conf.HTTPMaskHost = option.HTTPMaskHost;
  conf.HTTPMaskPathRoot = Trim(option.PathRoot);
  conf.HTTPMaskMultiplex = option.HTTPMaskMultiplex.empty() ? "off" : option.HTTPMaskMultiplex;
  // The nested block overrides the flat keys, but not uniformly. Disable, TLS and Host are taken
  // over even if the block leaves them out, Mode and PathRoot only when they are not empty, and an
  // empty Multiplex means "off", not the flat value. With a flat mode "poll" and multiplex "on", a
  // block holding just a host keeps "poll" but ends with multiplex "off".
  if (const auto& hm = option.HTTPMaskOptions) {
    conf.DisableHTTPMask = hm->Disable;
    conf.HTTPMaskTLSEnabled = hm->TLS;
    conf.HTTPMaskHost = hm->Host;
    if (!hm->Mode.empty()) conf.HTTPMaskMode = hm->Mode;
    if (!Trim(hm->PathRoot).empty()) conf.HTTPMaskPathRoot = Trim(hm->PathRoot);
    conf.HTTPMaskMultiplex = Trim(hm->Multiplex).empty() ? "off" : Trim(hm->Multiplex);
  }

  BaseOption b;
  b.Name = option.Name;
  b.Addr = addr;
  b.Type = AdapterType::Sudoku;
  b.ProviderName = option.ProviderName;
  // Not configurable, since datagrams travel inside the same kind of stream as TCP and need no UDP
  // path to the server.
  b.UDP = true;
  b.TFO = option.TFO;
  b.MPTCP = option.MPTCP;
  b.Interface = option.Interface;
  b.RoutingMark = option.RoutingMark;
  b.Prefer = option.IPVersion;
  return std::make_shared<Sudoku>(std::move(b), option, std::move(conf));
}

}  // namespace adapter::outbound
