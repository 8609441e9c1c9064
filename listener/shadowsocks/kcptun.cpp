/*
 * Adapts the kcptun transport server to the KcpTunServer interface. Serve starts a detached task
 * per UDP socket and returns at once; the task runs the transport until it ends and logs an
 * unexpected error.
 */
#include "listener/shadowsocks/kcptun.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "log/log.h"
#include "transport/kcptun/server.h"

namespace listener::shadowsocks {

namespace {

class Server final : public KcpTunServer {
 public:
  explicit Server(std::shared_ptr<transport::kcptun::Server> server) : server_(std::move(server)) {}

  void Serve(common::net::PacketConnPtr socket, const boost::asio::any_io_executor& ex,
             KcpTunStreamHandler handler) override {
    boost::asio::co_spawn(ex, Run(server_, std::move(socket), std::move(handler)), boost::asio::detached);
  }

 private:
  // Static, with its arguments taken by value, so that the task owns the transport server, the
  // socket and the handler. It can thus outlive the Server object that started it.
  static common::net::Task<void> Run(std::shared_ptr<transport::kcptun::Server> server,
                                     common::net::PacketConnPtr socket, KcpTunStreamHandler handler) {
    auto r = co_await server->Serve(socket, std::move(handler));
    // A closed socket is the normal end of serving and is not logged.
    if (!r && !r.error().Is(common::errors::ErrClosed))
      logging::Debugln("[KcpTun] serve: {}", r.error().Text());
  }

  std::shared_ptr<transport::kcptun::Server> server_;
};

}  // namespace

common::Result<std::shared_ptr<KcpTunServer>> NewKcpTunServer(const config::KcptunConfig& cfg) {
  auto server = transport::kcptun::Server::NewServer(cfg);
  if (!server) return common::Unexpected(server.error());
  // Shared ownership is needed because the running tasks keep the transport server as well.
  return std::make_shared<Server>(std::shared_ptr<transport::kcptun::Server>(std::move(*server)));
}

}  // namespace listener::shadowsocks
