#include "component/http/net_addr.h"

#include <gtest/gtest.h>

#include "component/http/message.h"

namespace component::http {
namespace {

using common::AddrPort;
using common::Context;
using common::IP;
namespace net = common::net;

TEST(NetAddr, SetAddrFromRequest) {
  struct Case {
    const char* remote;
    const char* want;  // String() of remote_addr; "" when left absent
  };
  const Case cases[] = {
      {"[::ffff:10.0.0.1]:80", "10.0.0.1:80"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"192.0.2.7:5000", "192.0.2.7:5000"},
      {"", ""},
      {"no-port", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    NetAddr a;
    component::http::Request req;
    req.remote_addr = c.remote;
    SetAddrFromRequest(a, req);
    EXPECT_EQ(a.RemoteAddr().String(), c.want);
    EXPECT_TRUE(a.LocalAddr().IsEmpty());
  }

  // A host that is not an address keeps only the port; a local address comes from the context.
  NetAddr a;
  component::http::Request req;
  req.remote_addr = "example.org:8080";
  auto local = net::Addr::Tcp(AddrPort(*IP::Parse("127.0.0.1"), 9));
  req.context = Context::WithValue(Context::Background(), &component::http::LocalAddrContextKey, local);
  SetAddrFromRequest(a, req);
  EXPECT_EQ(a.RemoteAddr().Network(), "tcp");
  EXPECT_FALSE(a.RemoteAddr().Endpoint().IsValid());
  EXPECT_EQ(a.RemoteAddr().Endpoint().port, 8080);
  EXPECT_EQ(a.LocalAddr(), local);

  // A context value of another type leaves the field as it was.
  req.context = Context::WithValue(Context::Background(), &component::http::LocalAddrContextKey, 5);
  SetAddrFromRequest(a, req);
  EXPECT_EQ(a.LocalAddr(), local);
}

}  // namespace
}  // namespace component::http
