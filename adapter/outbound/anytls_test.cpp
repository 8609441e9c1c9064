// The AnyTLS outbound against the test-side AnyTLS server over TLS on loopback.
#include "adapter/outbound/anytls.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "adapter/outbound/outbound_testutil.h"
#include "test/kit/run.h"
#include "transport/anytls/server_testutil.h"
#include "transport/uot/codec.h"

namespace adapter::outbound {
namespace {

namespace asio = boost::asio;
using adapter::testutil::Await;
using namespace std::chrono_literals;

// The test server on a thread of its own.
struct Server {
  Server()
      : work(asio::make_work_guard(io)), server(io.get_executor(), "pass"), thread([this] { io.run(); }) {}
  ~Server() {
    work.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  transport::anytls::testutil::TestServer server;
  std::thread thread;
};

// Runs `task` on loop 0, where the outbound keeps one pool of sessions.
template <typename T>
T OnLoop0(asio::awaitable<T> task) {
  auto fut = asio::co_spawn(common::Loop(0).get_executor(), std::move(task), asio::use_future);
  if (fut.wait_for(30s) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return fut.get();
}

AnyTLSOption OptionFor(uint16_t port) {
  AnyTLSOption o;
  o.Name = "at";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "pass";
  o.SkipCertVerify = true;
  o.ClientFingerprint = "none";
  o.IdleSessionTimeout = 3;
  return o;
}

TEST(AnyTLSOutbound, StreamsThroughTheServer) {
  Server s;
  auto ob = NewAnyTLS(OptionFor(s.server.port));
  ASSERT_TRUE(ob) << ob.error().Text();
  // Without sni the server name is the server, an IP address here.
  EXPECT_EQ((*ob)->ClientConfig().tls_config.Host, "127.0.0.1");
  EXPECT_EQ((*ob)->ClientConfig().idle_session_timeout, 3s);
  EXPECT_EQ((*ob)->Addr(), "127.0.0.1:" + std::to_string(s.server.port));
  for (int i = 0; i < 3; ++i) {
    auto m = std::make_shared<Metadata>();
    m->Host = "example.com";
    m->DstPort = 8443;
    auto c = OnLoop0((*ob)->DialContext(Context::Background(), m));
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(OnLoop0((*c)->Write(testutil::Bytes("hello"))));
    auto back = OnLoop0(testutil::ReadN(*c, 5));
    EXPECT_EQ(back.value_or(""), "hello");
    (void)(*c)->Close();
  }
  // Sequential connections on one loop share one session.
  EXPECT_EQ(s.server.accepted.load(), 1);
  auto seen = s.server.Seen();
  ASSERT_EQ(seen.destinations.size(), 3u);
  EXPECT_EQ(seen.destinations[0], std::string("\x03\x0b"
                                              "example.com\x20\xfb",
                                              15));

  // UDP rides a stream to the UDP-over-TCP version 2 marker; the request leaves with the first packet.
  auto um = std::make_shared<Metadata>();
  um->NetWork = constant::NetWork::UDP;
  um->DstIP = *common::IP::Parse("192.0.2.53");
  um->DstPort = 53;
  auto udp = OnLoop0((*ob)->ListenPacketContext(Context::Background(), um));
  ASSERT_TRUE(udp) << udp.error().Text();
  const auto to = common::net::Socksaddr::From(um->AddrPort());
  ASSERT_TRUE(OnLoop0((*udp)->WriteTo(testutil::Bytes("query"), to)));
  ASSERT_TRUE(testkit::Eventually([&] { return s.server.Seen().destinations.size() == 4; }));
  const std::string marker(transport::uot::kMagicAddressV2);
  EXPECT_EQ(s.server.Seen().destinations[3],
            std::string("\x03") + char(marker.size()) + marker + std::string("\x00\x00", 2));
  EXPECT_EQ(s.server.accepted.load(), 1);
  (void)(*udp)->Close();

  // Another loop has a pool of its own: its streams never share a session with loop 0's.
  if (common::LoopCount() > 1) {
    auto m = std::make_shared<Metadata>();
    m->Host = "example.com";
    m->DstPort = 8443;
    auto fut = asio::co_spawn(common::Loop(1).get_executor(), (*ob)->DialContext(Context::Background(), m),
                              asio::use_future);
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    auto c = fut.get();
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(s.server.accepted.load(), 2);
    (void)(*c)->Close();
  }
  EXPECT_TRUE((*ob)->SupportUOT());
  EXPECT_TRUE((*ob)->Close());
}

TEST(AnyTLSOutbound, SniAndServerDown) {
  AnyTLSOption o = OptionFor(1);
  o.SNI = "front.example";
  auto ob = NewAnyTLS(o);
  ASSERT_TRUE(ob);
  EXPECT_EQ((*ob)->ClientConfig().tls_config.Host, "front.example");
  auto m = std::make_shared<Metadata>();
  m->DstIP = *common::IP::Parse("192.0.2.7");
  m->DstPort = 80;
  auto c = Await((*ob)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("failed to create session: ", 0), 0u) << c.error().Text();
}

}  // namespace
}  // namespace adapter::outbound
