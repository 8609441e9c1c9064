/*
 * Walks from the given connection down through Upstream() until a layer is a TcpConn, and sets the
 * option there.
 */
#include "transport/anytls/socket.h"

#include "common/net/tcp_conn.h"

namespace transport::anytls {

void SetNoDelay(common::net::Conn& conn) {
  for (common::net::Conn* c = &conn; c != nullptr; c = c->Upstream()) {
    if (auto* tcp = dynamic_cast<common::net::TcpConn*>(c)) {
      // A failure lands in ec and is dropped, so the connection goes on without the option.
      boost::system::error_code ec;
      tcp->Socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
      return;
    }
  }
}

}  // namespace transport::anytls
