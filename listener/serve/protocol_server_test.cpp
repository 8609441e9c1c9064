#include "listener/serve/protocol_server.h"

#include <gtest/gtest.h>

namespace listener::serve {
namespace {

// The protocol list the TLS socket offers for each combination of carriers.
TEST(ProtocolServerCarriers, AlpnByCarrier) {
  struct Case {
    bool ws, gun, xhttp;
    std::vector<std::string> want;
  } cases[] = {
      {false, false, false, {}},
      {true, false, false, {"http/1.1"}},
      {false, true, false, {"h2"}},
      {true, true, false, {"h2", "http/1.1"}},
      {false, false, true, {"h2", "http/1.1"}},
      {true, false, true, {"h2", "http/1.1"}},
      {false, true, true, {"http/1.1", "h2"}},
      {true, true, true, {"h2", "http/1.1"}},
  };
  ProtocolHandler none = [](common::net::ConnPtr, bool) -> common::net::Task<void> { co_return; };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ws << c.gun << c.xhttp);
    CarrierSettings s;
    if (c.ws) s.WsPath = "/ws";
    if (c.gun) s.GrpcServiceName = "gs";
    if (c.xhttp) {
      s.xhttp.emplace();
      s.xhttp->Path = "/x";
    }
    auto carriers = BuildCarriers(s, none);
    ASSERT_TRUE(carriers) << carriers.error().Text();
    EXPECT_EQ(carriers->alpn, c.want);
    EXPECT_EQ(static_cast<bool>(carriers->chain), c.ws || c.gun || c.xhttp);
  }
}

TEST(ProtocolServerCarriers, BadRoutesAndRangesFail) {
  ProtocolHandler none = [](common::net::ConnPtr, bool) -> common::net::Task<void> { co_return; };
  CarrierSettings ws;
  ws.WsPath = "ws";
  EXPECT_FALSE(BuildCarriers(ws, none));
  CarrierSettings x;
  x.xhttp.emplace();
  x.xhttp->ScMaxEachPostBytes = "abc";
  EXPECT_FALSE(BuildCarriers(x, none));
}

}  // namespace
}  // namespace listener::serve
