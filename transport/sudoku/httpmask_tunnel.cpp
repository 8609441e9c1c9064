/*
 * Translates the sudoku protocol settings into the options of the HTTP tunnel, for both ends. The
 * client checks the settings, prepares an early handshake if the caller has an upgrade to run, and
 * dials. The server builds a tunnel front once, with a callback that answers early handshake
 * payloads, and then passes accepted connections through it. What comes out is either finished or
 * a connection paired with the settings that the following sudoku handshake must use. Both ends
 * derive the codec and the token key from the same configured key, through their own seed
 * functions.
 */
#include "transport/sudoku/httpmask_tunnel.h"

#include <cctype>

#include "lib/crypto/system_random.h"
#include "transport/sudoku/early.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/seed.h"

namespace transport::sudoku {

using common::net::ConnPtr;
using common::net::Task;

namespace {

// The casts to unsigned char matter: isspace and tolower are undefined for negative char values. "
// WS " becomes "ws".
std::string TrimLower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Wall clock in Unix seconds, since the value has to mean the same on two machines; a steady clock
// would not.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The key text is a separate argument because client and server derive it with different
// functions; the other fields come straight from the settings.
EarlyCodecConfig CodecOf(const ProtocolConfig& c, std::string psk) {
  EarlyCodecConfig e;
  e.PSK = std::move(psk);
  e.AEAD = c.AEADMethod;
  e.EnablePureDownlink = c.EnablePureDownlink;
  e.PaddingMin = c.PaddingMin;
  e.PaddingMax = c.PaddingMax;
  return e;
}

// The arguments are taken by value so that the coroutine frame owns them while it is suspended.
Task<common::Result<tunnel::PreparedServerEarlyHandshake>> PrepareEarly(EarlyCodecConfig codec,
                                                                        std::vector<TablePtr> tables,
                                                                        std::vector<uint8_t> request) {
  // Replay checks go through the global protector, keyed by user and nonce. Its time is the steady
  // clock, so a change of the system time does not shift the age of entries.
  ReplayAllowFunc allow = [](std::string_view user, std::span<const uint8_t, 16> nonce) {
    return ReplayProtector::Global().Allow(user, nonce, std::chrono::steady_clock::now());
  };
  auto st = co_await ProcessEarlyClientPayload(std::move(codec), std::move(allow), std::move(tables),
                                               std::move(request), NowSeconds());
  if (!st) co_return std::unexpected(st.error());
  auto state = *st;
  tunnel::PreparedServerEarlyHandshake p;
  p.ResponsePayload = state->ResponsePayload();
  p.UserHash = state->UserHash();
  // The callback holds its own copy of the state handle, because it runs after this coroutine has
  // returned.
  p.WrapConn = [state](ConnPtr conn) { return state->WrapConn(std::move(conn)); };
  co_return p;
}

}  // namespace

bool IsTunnelMode(std::string_view mode) {
  const std::string m = TrimLower(mode);
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

// `cfg` is held by reference across a suspension, so the caller must keep it alive until the task
// is done.
Task<common::Result<std::shared_ptr<tunnel::ClientEarlyHandshake>>> newClientHTTPMaskEarlyHandshake(
    const ProtocolConfig& cfg) {
  const auto candidates = cfg.Candidates();
  if (candidates.empty()) co_return std::unexpected(common::Error("table cannot be nil (or provide tables)"));
  TablePtr table = candidates.front();
  bool has_hint = false;
  if (candidates.size() > 1) {
    uint8_t r = 0;
    if (!lib::crypto::SystemRandom({&r, 1}))
      co_return std::unexpected(common::Error("random table pick failed"));
    // With several tables one random byte picks the index: 200 with 3 candidates gives 200 % 3 =
    // 2. The hint flag then tells the early state that there was a choice; a single table needs
    // neither step.
    table = candidates[r % candidates.size()];
    has_hint = true;
  }
  EarlyCodecConfig codec = CodecOf(cfg, ClientAEADSeed(cfg.Key));
  auto st = co_await EarlyClientState::New(std::move(codec), table, has_hint, kipUserHashFromKey(cfg.Key),
                                           kKIPFeatures, NowSeconds());
  if (!st) co_return std::unexpected(st.error());
  auto state = *st;
  auto h = std::make_shared<tunnel::ClientEarlyHandshake>();
  h->RequestPayload = state->RequestPayload();
  h->HandleResponse = [state](std::vector<uint8_t> response) {
    return state->ProcessResponse(std::move(response));
  };
  h->Ready = [state] { return state->Ready(); };
  h->WrapConn = [state](ConnPtr conn) { return state->WrapConn(std::move(conn)); };
  co_return h;
}

Task<common::Result<ConnPtr>> DialHTTPMaskTunnel(common::Context ctx, std::string server_address,
                                                 const ProtocolConfig& cfg, tunnel::DialFunc dial,
                                                 tunnel::UpgradeFunc upgrade) {
  // The disabled check comes before the mode check, so a switched-off mask reports that error
  // whatever the mode is.
  if (cfg.DisableHTTPMask) co_return std::unexpected(common::Error("http mask is disabled"));
  if (!IsTunnelMode(cfg.HTTPMaskMode)) {
    co_return std::unexpected(
        common::Errorf("http-mask-mode=\"{}\" does not use http tunnel", cfg.HTTPMaskMode));
  }
  tunnel::TunnelDialOptions o;
  // Must run before `upgrade` is moved into the options below. Without an upgrade no early
  // handshake is made; if making one fails, nothing has been dialled yet.
  if (upgrade) {
    auto early = co_await newClientHTTPMaskEarlyHandshake(cfg);
    if (!early) co_return std::unexpected(early.error());
    o.EarlyHandshake = std::move(*early);
  }
  o.Mode = cfg.HTTPMaskMode;
  o.TLSEnabled = cfg.HTTPMaskTLSEnabled;
  o.HostOverride = cfg.HTTPMaskHost;
  o.PathRoot = cfg.HTTPMaskPathRoot;
  o.AuthKey = ClientAEADSeed(cfg.Key);
  o.Upgrade = std::move(upgrade);
  o.Multiplex = cfg.HTTPMaskMultiplex;
  o.DialContext = std::move(dial);
  co_return co_await tunnel::DialTunnel(std::move(ctx), std::move(server_address), std::move(o));
}

// Returns a front in either case; with the mask off or a mode such as "legacy", its tunnel server
// stays null and WrapConn hands connections through unchanged.
std::shared_ptr<HTTPMaskTunnelServer> newHTTPMaskTunnelServer(const ProtocolConfig& cfg, bool pass_through) {
  std::shared_ptr<tunnel::TunnelServer> ts;
  if (!cfg.DisableHTTPMask && IsTunnelMode(cfg.HTTPMaskMode)) {
    tunnel::TunnelServerOptions o;
    o.mode = cfg.HTTPMaskMode;
    o.path_root = cfg.HTTPMaskPathRoot;
    o.auth_key = ServerAEADSeed(cfg.Key);
    o.pass_through_on_reject = pass_through;
    const EarlyCodecConfig codec = CodecOf(cfg, ServerAEADSeed(cfg.Key));
    const std::vector<TablePtr> tables = cfg.Candidates();
    // The lambda owns copies of codec and tables, so it does not depend on `cfg` after this
    // function returns. Each call copies them again into the PrepareEarly frame and leaves the
    // originals for the next request.
    o.prepare = [codec, tables](std::vector<uint8_t> request) {
      return PrepareEarly(codec, tables, std::move(request));
    };
    ts = tunnel::TunnelServer::New(std::move(o));
  }
  return std::make_shared<HTTPMaskTunnelServer>(cfg, std::move(ts));
}

// When `handled` is true there is no connection for the caller to go on with, and `error` tells a
// failure from a normal end. Otherwise `conn` and `cfg` are both set and belong together.
Task<HTTPMaskTunnelServer::Wrapped> HTTPMaskTunnelServer::WrapConn(ConnPtr conn) const {
  if (!conn) co_return Wrapped{nullptr, std::nullopt, true, common::Error("nil conn")};
  if (!ts_) co_return Wrapped{std::move(conn), cfg_, false, std::nullopt};
  auto r = co_await ts_->HandleConn(conn);
  if (r.error) co_return Wrapped{nullptr, std::nullopt, true, r.error};
  switch (r.verdict) {
    case tunnel::ConnVerdict::kDone:
      co_return Wrapped{nullptr, std::nullopt, true, std::nullopt};
    case tunnel::ConnVerdict::kTunnel: {
      ProtocolConfig copy = cfg_;
      copy.DisableHTTPMask = true;
      // A floor, not a fixed value: 10 becomes 15, while 20 stays 20. The change is made to the
      // copy, so cfg_ keeps its values for later connections.
      if (copy.HandshakeTimeoutSeconds < 15) copy.HandshakeTimeoutSeconds = 15;
      co_return Wrapped{std::move(r.conn), std::move(copy), false, std::nullopt};
    }
    case tunnel::ConnVerdict::kPassOn:
      break;
  }
  // Goes on with the connection that the tunnel server gave back, under the listener's unchanged
  // mask setting and timeout.
  co_return Wrapped{std::move(r.conn), cfg_, false, std::nullopt};
}

}  // namespace transport::sudoku
