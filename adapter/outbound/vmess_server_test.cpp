// The `vmess` outbound against the engine's own VMess server service on loopback, with the options
// no Debian peer speaks (authenticated length) beside the usual ones.
#include "transport/vmess/vmess_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/parser.h"
#include "common/structure/value.h"
#include "test/kit/run.h"
#include "test/kit/tcp_listener.h"

namespace adapter::outbound {
namespace {

namespace asio = boost::asio;
using adapter::testutil::ReadN;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

// Used both for the server's user and in the client entry; the two must match for the request to
// be accepted.
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// What the server end noticed, kept in a shared_ptr because EchoOnce runs detached. option stays 0
// when no request was accepted.
struct Seen {
  uint8_t option = 0;
  std::string error;
};

// Serves a single connection. The arguments are owning pointers passed by value, so the
// coroutine's frame keeps them alive on its own.
Task<void> EchoOnce(std::shared_ptr<transport::vmess::Server> server, common::net::ListenerPtr listener,
                    std::shared_ptr<Seen> seen) {
  auto carrier = co_await listener->Accept();
  if (!carrier) co_return;
  auto accepted = co_await server->Accept(*carrier);
  if (!accepted) {
    seen->error = accepted.error().Text();
    (void)(*carrier)->Close();
    co_return;
  }
  // Recorded before the first echo, so it is already set once the client has its bytes back.
  seen->option = accepted->request.option;
  std::vector<uint8_t> buf(16384);
  // A closed stream shows up as a failed read, which ends the loop.
  for (;;) {
    auto n = co_await accepted->conn->Read(buf);
    if (!n) break;
    auto w = co_await accepted->conn->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)accepted->conn->Close();
}

// Each row sends 40000 bytes through a fresh server and back, then compares the option bits the
// server saw. The data check shows that both ends agree on the chunk format, the bits that the
// option was really used.
TEST(VmessOutboundServer, OptionsTable) {
  struct Case {
    const char* rest;
    int alter_id;
    uint8_t want_option;  // beyond chunk stream and masking
  } cases[] = {
      {"cipher: aes-128-gcm, authenticated-length: true", 0, transport::vmess::kOptAuthenticatedLength},
      {"cipher: chacha20-poly1305, authenticated-length: true, global-padding: true", 0,
       transport::vmess::kOptAuthenticatedLength | transport::vmess::kOptGlobalPadding},
      {"cipher: auto, authenticated-length: true", 3, transport::vmess::kOptAuthenticatedLength},
      // Not an AEAD body: the option stays off.
      {"cipher: none, authenticated-length: true", 0, 0},
      {"cipher: aes-128-gcm", 0, 0},
  };
  std::string big(40000, 'o');
  // Every 11th byte is changed (index 0 to 'a', 11 to 'l', 22 to 'w', 33 to 'h'), so lost or
  // reordered chunks alter the text instead of hiding among equal letters.
  for (size_t i = 0; i < big.size(); i += 11) big[i] = static_cast<char>('a' + i % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    auto server = std::make_shared<transport::vmess::Server>(transport::vmess::ServerOptions{});
    ASSERT_TRUE(server->SetUsers({"u"}, {kUuid}, {c.alter_id}));
    auto seen = std::make_shared<Seen>();
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto listener = testkit::ListenLoopback();
      const uint16_t port = listener->ListenAddr().Endpoint().port;
      asio::co_spawn(ex, EchoOnce(server, listener, seen), asio::detached);
      // Going through the YAML parser also covers the option keys, not just the VmessOption
      // members.
      const std::string entry = "{name: vm, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) +
                                ", uuid: " + kUuid + ", alterId: " + std::to_string(c.alter_id) + ", " +
                                c.rest + "}";
      auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(entry));
      if (!proxy) ADD_FAILURE() << proxy.error().Text();
      // The ASSERT macros contain a plain return, which a coroutine may not have, hence the
      // reported failure followed by co_return.
      if (!proxy) co_return;
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::TCP;
      m->Host = "example.com";
      m->DstPort = 443;
      auto ctx = common::Context::Background();
      auto conn = co_await (*proxy)->DialContext(ctx, m);
      if (!conn) ADD_FAILURE() << conn.error().Text();
      if (!conn) co_return;
      auto w = co_await (*conn)->Write(testkit::Bytes(big));
      EXPECT_TRUE(w);
      auto back = co_await ReadN(*conn, big.size());
      if (!back) ADD_FAILURE() << back.error().Text() << " / " << seen->error;
      EXPECT_TRUE(back && *back == big);
      (void)(*conn)->Close();
      (void)listener->Close();
    });
    // Masks off the chunk stream and masking bits, which the table leaves out. A row wanting 0
    // thus says that neither of these two options was sent.
    const uint8_t extra = transport::vmess::kOptAuthenticatedLength | transport::vmess::kOptGlobalPadding;
    EXPECT_EQ(seen->option & extra, c.want_option);
  }
}

}  // namespace
}  // namespace adapter::outbound
