/*
 * Hands out multiplexed streams over a fixed ring of lazily dialled sessions. OpenStream takes the
 * next slot under connMu_, has createConn build a session when the slot cannot serve, and opens
 * the stream after unlocking. The first call sizes the ring and, with AutoExpire set, starts
 * RunScavenger, which calls Scavenge on a timer. New sessions then also go onto scavenger_,
 * guarded separately by scavenge_mu_, so a scavenger pass does not wait for a dial in progress.
 */
#include "transport/kcptun/client.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/context_asio.h"
#include "common/net/conn_wrappers.h"
#include "log/log.h"
#include "transport/kcp/udp_session.h"
#include "transport/snappy/conn.h"

namespace transport::kcptun {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

namespace {

constexpr auto kScavengePeriod = std::chrono::seconds(5);

uint32_t NewConv() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return static_cast<uint32_t>(v >> 32);
}

}  // namespace

Client::Client(Config config, kcp::Options kcp, smux::Config mux, common::SteadyClock clock)
    : config_(std::move(config)),
      kcp_(std::move(kcp)),
      mux_(mux),
      clock_(std::move(clock)),
      ctx_(common::Context::Background()) {
  std::tie(ctx_, cancel_) = common::Context::WithCancel(common::Context::Background());
}

Client::~Client() { Close(); }

// FillDefaults must run first, since both conversions read the completed fields. KcpOptions also
// writes the effective crypt name back, so config may be moved only afterwards.
Result<std::shared_ptr<Client>> Client::NewClient(Config config, common::SteadyClock clock) {
  config.FillDefaults();
  auto kcp = config.KcpOptions();
  if (!kcp) return common::Fail(kcp.error());
  auto mux = config.SmuxConfig();
  if (!mux) return common::Fail(mux.error());
  return std::shared_ptr<Client>(new Client(std::move(config), std::move(*kcp), *mux, std::move(clock)));
}

void Client::Close() {
  if (cancel_) cancel_();
}

Task<Result<Client::TimedSession>> Client::createConn(common::Context ctx, DialFunc dial) {
  auto d = co_await dial(ctx);
  if (!d) co_return common::Fail(d.error());
  auto ex = co_await asio::this_coro::executor;
  SetSocketOptions(*d->pc, config_.DSCP, config_.SockBuf);
  auto kcp = kcp::UDPSession::Dial(std::move(d->pc), d->server, NewConv(), kcp_, ex);
  if (!kcp) co_return common::Fail(kcp.error());
  TimedSession out;
  out.local = (*kcp)->LocalAddr().String();
  ConnPtr carrier = *kcp;
  // Layers nest from the socket up: KCP, optional Snappy, then smux. The peer must use the same
  // NoComp setting to read the bytes.
  if (!config_.NoComp) carrier = snappy::NewCompStream(std::move(carrier));
  auto session = smux::Client(std::move(carrier), mux_, ex);
  if (!session) co_return common::Fail(session.error());
  out.session = std::shared_ptr<smux::Session>(std::move(*session));
  co_return out;
}

Task<Result<ConnPtr>> Client::OpenStream(common::Context ctx, DialFunc dial) {
  auto self = shared_from_this();
  auto locked = co_await connMu_.ScopedLock(ctx);
  if (!locked) co_return common::Fail(locked.error());
  if (!started_) {
    started_ = true;
    // Bounds the ring to 1..65535, so the modulo below cannot divide by zero and the cast loses
    // nothing: -3 gives 1, 70000 gives 65535.
    numconn_ = static_cast<uint16_t>(std::clamp(config_.Conn, 1, 65535));
    muxes_.assign(numconn_, TimedSession{});
    rr_ = 0;
    if (config_.AutoExpire > 0) {
      // The task gets a weak pointer, so it does not keep the client alive between passes.
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, RunScavenger(weak_from_this(), ctx_), asio::detached);
    }
  }
  // The reference stays valid across the dial because connMu_ is held and muxes_ is sized just
  // once.
  TimedSession& slot = muxes_[rr_ % numconn_];
  const bool expired = config_.AutoExpire > 0 && Now() > slot.expiryDate;
  if (!slot.session || slot.session->IsClosed() || expired) {
    // A replaced session is not closed here: the scavenger or its own end does that.
    auto s = co_await createConn(ctx, std::move(dial));
    if (!s) {
      // Lets go of the ended or expired session too. rr_ has not moved, so the next call tries
      // this same slot.
      slot = TimedSession{};
      co_return common::Fail(s.error());
    }
    slot = std::move(*s);
    slot.expiryDate = Now() + std::chrono::seconds(config_.AutoExpire);
    if (config_.AutoExpire > 0) {
      std::lock_guard l(scavenge_mu_);
      scavenger_.push_back(
          {slot.session, slot.expiryDate + std::chrono::seconds(config_.ScavengeTTL), slot.local});
    }
  }
  rr_ = static_cast<uint16_t>(rr_ + 1);
  // Copied while locked, as another call may replace the slot afterwards. Opening outside the lock
  // keeps a slow session from holding up other callers.
  std::shared_ptr<smux::Session> session = slot.session;
  locked->Unlock();
  auto stream = co_await session->OpenStream();
  if (!stream) co_return common::Fail(stream.error());
  // The stream keeps its session alive, whatever becomes of the slot.
  co_return common::net::NewRefConn(std::move(*stream), session);
}

void Client::Scavenge() {
  std::vector<Watched> closing;
  {
    std::lock_guard l(scavenge_mu_);
    const auto now = Now();
    // With AutoExpire 30 and ScavengeTTL 10, a session dialled at T has deadline T+40: it stays at
    // T+39 and goes at T+41. Closing waits until scavenge_mu_ is released.
    std::erase_if(scavenger_, [&](const Watched& w) {
      if (w.session->IsClosed()) {
        logging::Debugln("scavenger: session normally closed: {}", w.local);
        return true;
      }
      if (now > w.deadline) {
        closing.push_back(w);
        return true;
      }
      return false;
    });
  }
  for (auto& w : closing) {
    (void)w.session->Close();
    logging::Debugln("scavenger: session closed due to ttl: {}", w.local);
  }
}

size_t Client::Scavenging() const {
  std::lock_guard l(scavenge_mu_);
  return scavenger_.size();
}

Task<void> Client::RunScavenger(std::weak_ptr<Client> weak, common::Context ctx) {
  for (;;) {
    auto [tick, stop] =
        common::Context::WithDeadline(ctx, std::chrono::steady_clock::now() + kScavengePeriod);
    auto waited = co_await common::Wait(tick);
    (void)waited;
    stop();
    // tick ends on the period or on cancellation alike; testing ctx tells the two apart.
    if (ctx.Done()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    self->Scavenge();
  }
}

}  // namespace transport::kcptun
