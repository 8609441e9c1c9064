/*
 * Accepts sudoku connections on one address and hands what they carry to the dispatcher. New
 * checks the settings, gathers them in one Shared object and starts the accept loop, which runs
 * HandleConn on each connection. There the connection passes the HTTP mask front, then the key
 * handshake, then one session message that selects UDP over the stream, a multiplexed session or a
 * single TCP target. Peers turned away on the way are relayed to the fallback server or closed.
 * Shared is held by shared_ptr and is constant once accepting starts, so connections read it
 * without a lock.
 */
#include "listener/sudoku/sudoku.h"

#include <cctype>

#include "common/context.h"
#include "common/net/conn_wrappers.h"
#include "common/net/relay.h"
#include "common/runtime.h"
#include "listener/inbound_handler/handler.h"
#include "listener/serve/accept.h"
#include "listener/serve/listen_config.h"
#include "log/log.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/httpmask_tunnel.h"
#include "transport/sudoku/kip_stream.h"
#include "transport/sudoku/multiplex_session.h"
#include "transport/sudoku/seed.h"
#include "transport/sudoku/tunnel_http.h"
#include "transport/sudoku/uot_conn.h"

namespace listener::sudoku {

namespace net = common::net;
namespace sd = transport::sudoku;
using common::net::Task;

// What every connection of one server reads; written once in New.
struct Listener::Shared {
  // Not owned: the tunnel has to outlive every connection, since DialFallback dials through it.
  constant::Tunnel* tunnel = nullptr;
  // The settings for a handshake, unless the front returns its own for that connection.
  sd::ProtocolConfig proto;
  // Trimmed host:port text; empty means there is no fallback.
  std::string fallback;
  inbound_handler::ListenerHandlerPtr handler;
  metadata::Additions additions;
  std::shared_ptr<sd::HTTPMaskTunnelServer> front;
};

namespace {

// The casts matter because std::isspace is undefined for negative values, which a plain char above
// 127 can have.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The fallback server, reached through the dispatcher as the engine's own traffic.
common::Result<net::ConnPtr> DialFallback(const Listener::Shared& s) {
  // The text is parsed at each dial, so New accepts a malformed address. The error appears here,
  // and the callers then close the connection.
  auto target = net::Socksaddr::ParseHostPort(s.fallback);
  if (!target) return common::Fail(target.error());
  inbound_handler::Dialer dialer(s.tunnel, "");
  return dialer.DialContext(common::Context::Background(), "tcp", *target);
}

// The handshake has already taken `recorded` off the accepted connection. Those bytes must reach
// the fallback before the relay starts, or the server there would see a request without its
// beginning. The three-second deadline applies to this write alone and is cleared afterwards,
// since it would otherwise cut off the relay's later writes.
Task<void> RelayToFallback(std::vector<uint8_t> recorded, net::ConnPtr accepted, net::ConnPtr fallback) {
  if (!recorded.empty()) {
    (void)fallback->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    auto w = co_await fallback->Write(recorded);
    (void)fallback->SetWriteDeadline({});
    if (!w) {
      (void)fallback->Close();
      (void)accepted->Close();
      co_return;
    }
  }
  co_await net::Relay(std::move(accepted), std::move(fallback));
}

// A multiplexed stream reports the addresses of the session it travels on, so that the dispatcher
// sees the client as its source rather than the streams' empty addresses.
class SessionStream final : public net::ForwardingConn {
 public:
  SessionStream(net::ConnPtr stream, net::Addr local, net::Addr remote)
      : net::ForwardingConn(std::move(stream)), local_(std::move(local)), remote_(std::move(remote)) {}
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  // Passes a half-close on, so one direction can end while the other still carries data.
  Task<common::Result<void>> CloseWrite() override { return conn_->CloseWrite(); }

 private:
  net::Addr local_, remote_;
};

// Runs until the session accepts no more streams. A stream with an unreadable target is closed
// alone and the session goes on.
Task<void> ServeMultiplex(std::shared_ptr<const Listener::Shared> s, net::ConnPtr conn) {
  auto mux = co_await sd::AcceptMultiplexServer(conn);
  if (!mux) {
    (void)conn->Close();
    co_return;
  }
  for (;;) {
    auto stream = co_await (*mux)->AcceptTCP();
    if (!stream) break;
    auto target = net::Socksaddr::ParseHostPort(stream->target);
    if (!target) {
      (void)stream->conn->Close();
      continue;
    }
    auto addressed =
        std::make_shared<SessionStream>(std::move(stream->conn), conn->LocalAddr(), conn->RemoteAddr());
    // Each stream runs as its own task, so a long transfer does not hold up the next accept.
    common::Spawn(s->handler->HandleSocket(*target, std::move(addressed), s->additions));
  }
  (void)(*mux)->Close();
}

Task<void> ServeUoT(std::shared_ptr<const Listener::Shared> s, net::ConnPtr conn) {
  auto pc = std::make_shared<sd::UoTPacketConn>(conn);
  inbound_handler::ConnMetadata m;
  m.Protocol = "sudoku";
  // A remote address that does not parse leaves the source at its default instead of ending the
  // session.
  if (auto src = net::Socksaddr::ParseHostPort(conn->RemoteAddr().String())) m.Source = *src;
  // The packet path takes no additions argument, so they travel in the context under this key.
  auto ctx = common::Context::WithValue(common::Context::Background(), &inbound_handler::kAdditionsKey,
                                        s->additions);
  auto r = co_await s->handler->NewPacketConnection(std::move(ctx), pc, std::move(m));
  if (!r) logging::Debugln("[Sudoku][UoT] session closed: {}", r.error().Text());
  (void)conn->Close();
}

// The shared pointer is taken by value, so the coroutine's frame keeps the settings alive even
// after the Listener is gone.
Task<void> HandleConn(std::shared_ptr<const Listener::Shared> s, net::ConnPtr conn) {
  const std::string remote = conn->RemoteAddr().String();
  logging::Debugln("[Sudoku] accepted {}", remote);
  // Three outcomes: an error, a connection the front has dealt with itself, or one to carry on
  // with, possibly wrapped and with its own settings.
  auto front = co_await s->front->WrapConn(conn);
  if (front.error) {
    (void)conn->Close();
    co_return;
  }
  if (front.handled) co_return;
  net::ConnPtr wrapped = front.conn;
  const sd::ProtocolConfig cfg = front.cfg ? *front.cfg : s->proto;
  if (!s->fallback.empty()) {
    // This applies only with a fallback; without one, a connection the mask layer rejected still
    // goes on to the handshake and fails or passes there.
    if (const auto* replay = dynamic_cast<const sd::tunnel::ReplayConn*>(wrapped.get());
        replay != nullptr && replay->IsHTTPMaskRejected()) {
      auto fb = DialFallback(*s);
      if (!fb) {
        (void)wrapped->Close();
        co_return;
      }
      co_await net::Relay(std::move(wrapped), std::move(*fb));
      co_return;
    }
  }
  // The front may return the accepted connection itself; the comparison then avoids closing it
  // twice.
  auto close_both = [&wrapped, &conn] {
    (void)wrapped->Close();
    if (wrapped != conn) (void)conn->Close();
  };
  auto hs = co_await sd::ServerHandshake(wrapped, cfg);
  if (!hs) {
    // Only this kind of error carries the bytes read so far, so only it can lead to the fallback.
    // Other failures, and a fallback that cannot be dialled, end in close_both.
    if (const auto* sus = hs.error().As<sd::Suspicious>()) {
      logging::Warnln("[Sudoku] suspicious handshake from {}: {}", remote, hs.error().Text());
      if (!s->fallback.empty()) {
        if (auto fb = DialFallback(*s)) {
          std::vector<uint8_t> recorded = sus->recorded;
          co_await RelayToFallback(std::move(recorded), wrapped, std::move(*fb));
          co_return;
        }
      }
    } else {
      logging::Debugln("[Sudoku] handshake failed from {}: {}", remote, hs.error().Text());
    }
    close_both();
    co_return;
  }
  net::ConnPtr session = hs->conn;
  auto msg = co_await sd::ReadServerSession(*session, hs->meta.UserHash);
  if (!msg) {
    logging::Warnln("[Sudoku] read session failed from {}: {}", remote, msg.error().Text());
    (void)session->Close();
    co_return;
  }
  // Datagrams and multiplexed streams name their own targets, so the message's Target is read for
  // plain TCP only.
  switch (msg->Type) {
    case sd::SessionType::kUoT:
      co_await ServeUoT(s, std::move(session));
      co_return;
    case sd::SessionType::kMux:
      co_await ServeMultiplex(s, std::move(session));
      co_return;
    case sd::SessionType::kTCP:
      break;
  }
  auto target = net::Socksaddr::ParseHostPort(msg->Target);
  if (!target) {
    logging::Warnln("[Sudoku] invalid target from {}: \"{}\"", remote, msg->Target);
    (void)session->Close();
    co_return;
  }
  co_await s->handler->HandleSocket(*target, std::move(session), s->additions);
}

}  // namespace

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const {
  if (!state_ || !state_->listener) return {};
  return state_->listener->ListenAddr().String();
}

common::Result<void> Listener::Close() {
  // The atomic exchange lets one caller close the socket; later calls, such as the destructor's
  // after an explicit Close, return success.
  if (!state_ || state_->closed.exchange(true)) return {};
  return state_->listener->Close();
}

Task<common::Result<std::unique_ptr<Listener>>> New(constant::Tunnel& tunnel, metadata::Additions additions,
                                                    const config::SudokuServer& cfg) {
  if (additions.empty()) {
    additions = {metadata::WithInName("DEFAULT-SUDOKU"), metadata::WithSpecialRules("")};
  }
  inbound_handler::ListenerConfig hc;
  hc.Tunnel = &tunnel;
  hc.Type = constant::Type::Sudoku;
  hc.Additions = additions;
  hc.MuxOption = cfg.MuxOption;
  auto handler = inbound_handler::NewListenerHandler(std::move(hc));
  if (!handler) co_return common::Fail(handler.error());

  auto background = common::Context::Background();
  auto ln = co_await serve::ListenContext(std::move(background), "tcp", cfg.Listen);
  if (!ln) co_return common::Fail(ln.error());
  // The port is already open while the remaining settings are checked, so each later error has to
  // close it on the way out.
  auto fail = [&ln](const common::Error& e) -> common::Result<std::unique_ptr<Listener>> {
    (void)(*ln)->Close();
    return common::Fail(e);
  };
  auto table_type = sd::NormalizeTableType(cfg.TableType);
  if (!table_type) co_return fail(table_type.error());
  // The padding range defaults to 10 to 30. When only one bound is given and lies outside that
  // range, the other follows it: a maximum of 5 gives 5 to 5, a minimum of 50 gives 50 to 50, and
  // a minimum of 20 gives 20 to 30.
  int lo = cfg.PaddingMin.value_or(10);
  int hi = cfg.PaddingMax.value_or(30);
  if (!cfg.PaddingMin && cfg.PaddingMax && *cfg.PaddingMax < 10) lo = *cfg.PaddingMax;
  if (cfg.PaddingMin && !cfg.PaddingMax && *cfg.PaddingMin > 30) hi = *cfg.PaddingMin;
  auto tables = sd::NewServerTablesWithCustomPatterns(sd::ServerAEADSeed(cfg.Key), *table_type,
                                                      cfg.CustomTable, cfg.CustomTables);
  if (!tables) co_return fail(tables.error());

  auto shared = std::make_shared<Listener::Shared>();
  shared->tunnel = &tunnel;
  shared->handler = std::move(*handler);
  shared->additions = std::move(additions);
  shared->fallback = Trim(cfg.Fallback);
  sd::ProtocolConfig& p = shared->proto;
  p.Key = cfg.Key;
  p.AEADMethod = cfg.AEADMethod.empty() ? "chacha20-poly1305" : cfg.AEADMethod;
  // Exactly one of the two fields is filled: Table for a single table, Tables otherwise.
  if (tables->size() == 1) {
    p.Table = tables->front();
  } else {
    p.Tables = std::move(*tables);
  }
  p.PaddingMin = lo;
  p.PaddingMax = hi;
  p.EnablePureDownlink = cfg.EnablePureDownlink.value_or(true);
  p.HandshakeTimeoutSeconds = cfg.HandshakeTimeoutSecond.value_or(5);
  p.DisableHTTPMask = cfg.DisableHTTPMask;
  p.HTTPMaskMode = cfg.HTTPMaskMode;
  p.HTTPMaskPathRoot = Trim(cfg.PathRoot);

  // The front is built from `p`, so every setting has to be in place before this call.
  shared->front = sd::newHTTPMaskTunnelServer(p, !shared->fallback.empty());

  auto state = std::make_shared<serve::ListenState>();
  state->listener = *ln;
  std::shared_ptr<const Listener::Shared> frozen = shared;
  // The lambda holds its own reference to the settings and passes one to each connection. The
  // store has no users because the key handshake does the admitting.
  serve::StartAccept(state, auth::NilAuthStore(), false, [frozen](net::ConnPtr conn, auth::AuthStorePtr) {
    return HandleConn(frozen, std::move(conn));
  });
  co_return std::make_unique<Listener>(std::move(state), cfg.Listen);
}

}  // namespace listener::sudoku
