/*
 * Turns a dialled connection into a TLS client connection by one of four routes: REALITY, a
 * fingerprinted client, the engine's client with ECH, or the plain client. StreamTLSConn builds
 * the settings, picks the route from the fingerprint, REALITY and ECH options, and passes the
 * handshake to Bounded. Bounded runs it under a background context while Watch, a detached
 * coroutine, waits for the caller's context to end. The two share a Guard that tells whether the
 * handshake or the context finished first.
 */
#include "transport/vmess/tls.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>

#include "common/context_asio.h"
#include "component/ca/config.h"
#include "component/ech/ech_conn.h"
#include "component/reality/client.h"
#include "component/tls/fingerprint.h"
#include "component/tls/hello_layout.h"
#include "component/tls/tls_conn.h"
#include "component/tls/uconn.h"
#include "lib/tls/stream.h"

namespace transport::vmess {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;

const common::Error ErrRealityNeedsFingerprint = common::Error::Sentinel(
    "REALITY is based on the fingerprinting TLS client: set a client-fingerprint to use it");

Result<component::tls::ConfigPtr> TLSConfig::ToStdConfig() const {
  auto base = std::make_shared<component::tls::Config>();
  base->server_name = Host;
  base->insecure_skip_verify = SkipCertVerify;
  base->next_protos = NextProtos;
  return component::ca::GetTLSConfig({
      .TLSConfig = std::move(base),
      .Fingerprint = FingerPrint,
      .ZeroTrust = false,
      .Certificate = Certificate,
      .PrivateKey = PrivateKey,
  });
}

namespace {

// Held by shared_ptr because the detached Watch may resume after Bounded has returned. Bounded
// sets `done` once the handshake is over; Watch sets `fired` when it forces the deadline.
struct Guard {
  std::atomic<bool> done{false};
  std::atomic<bool> fired{false};
};

// Interrupts the handshake's pending socket operations when `ctx` ends, by a deadline in the past
// rather than a close, so that the caller's connection stays usable.
Task<void> Watch(common::Context wait, common::Context ctx, ConnPtr conn, std::shared_ptr<Guard> guard) {
  (void)co_await common::Wait(wait);
  // `wait` also ends when Bounded calls stop, so waking up proves nothing by itself. Without the
  // `done` test, a late wake-up could put an expired deadline on a connection already handed back.
  if (guard->done.load() || !ctx.Err()) co_return;
  // Set before the deadline, so that Bounded can tell a forced timeout from an ordinary handshake
  // failure.
  guard->fired.store(true);
  (void)conn->SetDeadline(common::net::Deadline(std::chrono::nanoseconds(1)));
}

// Runs `handshake` (given a context that never ends, so the TLS layer never closes `conn`) with
// `ctx` bounding it through Watch.
Task<Result<void>> Bounded(common::Context ctx, ConnPtr conn,
                           std::function<Task<Result<void>>(common::Context)> handshake) {
  if (auto e = ctx.Err()) co_return common::Fail(*e);
  auto guard = std::make_shared<Guard>();
  // `wait` is a child of `ctx`: it ends with the caller's context or through stop(), which lets
  // Watch finish after a completed handshake.
  auto [wait, stop] = common::Context::WithCancel(ctx);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, Watch(wait, ctx, conn, guard), boost::asio::detached);
  auto background = common::Context::Background();
  auto r = co_await handshake(std::move(background));
  // `done` must be set before stop() wakes Watch, which then leaves the deadlines alone.
  guard->done.store(true);
  stop();
  // The expired deadline has to be cleared even if the handshake succeeded, or later reads and
  // writes would time out. On failure the context's error replaces the I/O error that the forced
  // deadline caused.
  if (guard->fired.load()) {
    (void)conn->SetDeadline(common::net::Deadline{});
    if (!r) {
      auto e = ctx.Err();
      co_return common::Fail(e ? *e : common::errors::ErrCanceled);
    }
  }
  co_return r;
}

Task<Result<ConnPtr>> Reality(common::Context ctx, ConnPtr conn, lib::tls::ClientConfig config,
                              component::tls::HelloID id, component::tls::RealityConfigPtr reality) {
  auto layout = component::tls::LayoutOf(id);
  if (!layout) co_return common::Fail(layout.error());
  // Runs before the hook is built, because the hook moves the layout away and copies the name and
  // ALPN as they stand after this call. The copies are needed since `config` itself is moved into
  // GetRealityConn.
  component::tls::AlignConfig(*layout, config);
  config.edit_hello = [layout = std::move(*layout), name = config.server_name,
                       alpn = config.alpn](lib::tls::ClientHelloState& st) {
    return component::tls::ApplyHelloLayout(layout, name, alpn, st);
  };
  std::shared_ptr<lib::tls::Stream> out;
  std::string client_name = id.client;
  // Captures locals by reference, which holds because Bounded is awaited before this function
  // returns. It moves `config` and `client_name` out, so it can run once only.
  auto run = [&](common::Context background) -> Task<Result<void>> {
    auto s = co_await component::reality::GetRealityConn(std::move(background), conn, std::move(config),
                                                         std::move(client_name), reality);
    if (!s) co_return common::Fail(s.error());
    out = std::move(*s);
    co_return Result<void>{};
  };
  auto r = co_await Bounded(ctx, conn, run);
  if (!r) co_return common::Fail(r.error());
  co_return ConnPtr(std::move(out));
}

// Serves both lib::tls::Stream and component::tls::TlsConn: it needs a Handshake member that takes
// a context and a conversion to ConnPtr.
template <typename Stream>
Task<Result<ConnPtr>> Handshake(common::Context ctx, ConnPtr conn, std::shared_ptr<Stream> stream) {
  auto run = [stream](common::Context background) { return stream->Handshake(std::move(background)); };
  auto r = co_await Bounded(ctx, conn, run);
  if (!r) co_return common::Fail(r.error());
  co_return ConnPtr(std::move(stream));
}

}  // namespace

Task<Result<ConnPtr>> StreamTLSConn(common::Context ctx, ConnPtr conn, const TLSConfig& config) {
  auto std_config = config.ToStdConfig();
  if (!std_config) co_return common::Fail(std_config.error());
  // Mutable because ClientHandle may write the ECH config list into it; the caller's TLSConfig
  // stays const.
  component::tls::Config& settings = **std_config;
  const auto id = component::tls::GetFingerprint(config.ClientFingerprint);

  if (id) {
    auto uconfig = component::tls::UConfig(settings);
    if (!uconfig) co_return common::Fail(uconfig.error());
    // REALITY leaves before the ECH step, so an ECH setting has no effect together with it.
    if (config.Reality) co_return co_await Reality(ctx, conn, std::move(*uconfig), *id, config.Reality);
    auto ech = co_await component::ech::ClientHandleUConfig(config.ECH, ctx, *uconfig);
    if (!ech) co_return common::Fail(ech.error());
    auto u = component::tls::UClient(conn, std::move(*uconfig), *id);
    if (!u) co_return common::Fail(u.error());
    std::shared_ptr<lib::tls::Stream> stream = (*u)->Stream();
    co_return co_await Handshake(ctx, conn, std::move(stream));
  }

  if (config.Reality) co_return common::Fail(ErrRealityNeedsFingerprint);
  auto ech = co_await component::ech::ClientHandle(config.ECH, ctx, settings);
  if (!ech) co_return common::Fail(ech.error());
  // Tests what ClientHandle left in the settings, not config.ECH, so an ECH option that yields no
  // list goes on to the plain client.
  if (!settings.encrypted_client_hello_config_list.empty()) {
    // The OpenSSL stream cannot offer ECH; the engine's own TLS does.
    auto s = component::ech::ClientConn(conn, settings);
    if (!s) co_return common::Fail(s.error());
    std::shared_ptr<lib::tls::Stream> stream = std::move(*s);
    co_return co_await Handshake(ctx, conn, std::move(stream));
  }
  auto t = component::tls::TlsConn::Client(conn, settings);
  if (!t) co_return common::Fail(t.error());
  std::shared_ptr<component::tls::TlsConn> stream = std::move(*t);
  co_return co_await Handshake(ctx, conn, std::move(stream));
}

}  // namespace transport::vmess
