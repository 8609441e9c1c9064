#include "transport/anytls/socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/net/tcp_conn.h"
#include "component/tls/tls_conn.h"
#include "test/kit/tcp_pair.h"

namespace transport::anytls {
namespace {

bool NoDelay(common::net::TcpConn& c) {
  boost::asio::ip::tcp::no_delay on;
  c.Socket().get_option(on);
  return on.value();
}

// The TCP socket is found below the TLS layer, as the session's connections are built.
TEST(AnyTLSSocket, NoDelayBelowTLS) {
  boost::asio::io_context io;
  auto [a, b] = testkit::ConnPair(io.get_executor());
  ASSERT_FALSE(NoDelay(*a));
  component::tls::Config c;
  c.insecure_skip_verify = true;
  auto tls = component::tls::TlsConn::Client(a, c);
  ASSERT_TRUE(tls);
  SetNoDelay(**tls);
  EXPECT_TRUE(NoDelay(*a));
  SetNoDelay(*b);
  EXPECT_TRUE(NoDelay(*b));
}

}  // namespace
}  // namespace transport::anytls
