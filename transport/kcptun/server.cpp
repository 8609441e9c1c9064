/*
 * Turns one packet socket into a stream of smux sessions. NewServer derives the KCP and smux
 * options up front, so a bad configuration fails before anything is served. Serve then accepts KCP
 * sessions and starts a detached ServeSession task for each, which accepts streams and spawns the
 * handler for them. These tasks share the executor of the coroutine that awaits Serve.
 */
#include "transport/kcptun/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.h"
#include "transport/kcp/udp_session.h"
#include "transport/snappy/conn.h"

namespace transport::kcptun {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

namespace {

// Arguments come by value because the task is detached: they live in its own frame, and references
// into Serve's loop would dangle on its next turn.
Task<void> ServeSession(ConnPtr conn, smux::Config mux, Server::Handler handler) {
  auto ex = co_await asio::this_coro::executor;
  auto session = smux::Server(conn, mux, ex);
  if (!session) {
    // Nothing can use a KCP session without its multiplexer: close it now rather than on time-out.
    logging::Debugln("kcptun: multiplexer start: {}", session.error().Text());
    (void)conn->Close();
    co_return;
  }
  for (;;) {
    auto stream = co_await (*session)->AcceptStream();
    // A failed accept ends this session alone; Serve goes on accepting others.
    if (!stream) break;
    asio::co_spawn(ex, handler(std::move(*stream)), asio::detached);
  }
  (void)(*session)->Close();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::NewServer(Config config, size_t max_sessions) {
  // Both option sets below are derived from the configuration, so the defaults have to be in place
  // first.
  config.FillDefaults();
  auto kcp = config.KcpOptions();
  if (!kcp) return common::Fail(kcp.error());
  auto mux = config.SmuxConfig();
  if (!mux) return common::Fail(mux.error());
  return std::unique_ptr<Server>(new Server(std::move(config), std::move(*kcp), *mux, max_sessions));
}

Task<Result<void>> Server::Serve(common::net::PacketConnPtr pc, Handler handler) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = kcp::Listener::Listen(pc, kcp_, ex, max_sessions_);
  if (!listener) co_return common::Fail(listener.error());
  SetSocketOptions(*pc, config_.DSCP, config_.SockBuf);
  for (;;) {
    auto session = co_await (*listener)->Accept();
    if (!session) {
      (void)(*listener)->Close();
      co_return common::Fail(session.error());
    }
    ConnPtr conn = std::move(*session);
    if (!config_.NoComp) conn = snappy::NewCompStream(std::move(conn));
    asio::co_spawn(ex, ServeSession(std::move(conn), mux_, handler), asio::detached);
  }
}

}  // namespace transport::kcptun
