// The mieru inbound: its option checks, its port bindings, and what the dispatcher gets from a
// session (CONNECT metadata, the datagrams of a UDP association) when the engine's mieru client
// connects on loopback.
#include "listener/inbound/mieru.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "component/dialer/dialer.h"
#include "listener/inbound/parse.h"
#include "listener/mieru/handle.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/echo_server.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "transport/mieru/client.h"
#include "transport/mieru/udp_frame.h"
#include "transport/socks5/stream.h"

namespace listener::inbound {
namespace {

namespace net = common::net;
namespace tm = transport::mieru;
using net::Task;

// Dereferences the result unchecked, so it is only for literal texts that are known to parse.
common::structure::Value Yaml(const std::string& text) { return *common::structure::ParseYaml(text); }

// Errors of NewMieru must come through ParseListener unchanged. The case without a port lacks the
// "failed to validate" part because the ports are looked at after Validate has passed. In 'CA=E'
// the padding starts at byte 2, so the E at byte 3, where a second '=' belongs, is the one
// reported.
TEST(MieruInbound, OptionErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"{name: m, type: mieru, port: 8000, transport: tcp, users: {a: b}}",
       "failed to build mieru server config: failed to validate mieru option: transport must be TCP or UDP"},
      {"{name: m, type: mieru, port: 8000, transport: TCP, users: {}}",
       "failed to build mieru server config: failed to validate mieru option: users is empty"},
      {"{name: m, type: mieru, port: 8000, transport: TCP, users: {a: ''}}",
       "failed to build mieru server config: failed to validate mieru option: password is empty"},
      {"{name: m, type: mieru, port: 8000, transport: TCP, users: {'': b}}",
       "failed to build mieru server config: failed to validate mieru option: username is empty"},
      {"{name: m, type: mieru, transport: TCP, users: {a: b}}",
       "failed to build mieru server config: port is not set"},
      {"{name: m, type: mieru, port: 8000, transport: TCP, users: {a: b}, traffic-pattern: 'CA=E'}",
       "failed to build mieru server config: failed to validate mieru option: failed to decode traffic "
       "pattern "
       "\"CA=E\": illegal base64 data at input byte 3"},
  };
  for (const auto& [doc, error] : cases) {
    auto l = ParseListener(Yaml(doc));
    ASSERT_FALSE(l) << doc;
    EXPECT_EQ(l.error().Text(), error) << doc;
  }
  auto ok = ParseListener(
      Yaml("{name: m, type: mieru, listen: 127.0.0.1, port: 8000, transport: TCP, users: {a: b}}"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->RawAddress(), "127.0.0.1:8000");
  // Without a `listen` key the entry still parses, since NewBase fills in the address.
  auto udp = ParseListener(Yaml("{name: m, type: mieru, port: 8000, transport: UDP, users: {a: b}}"));
  EXPECT_TRUE(udp) << udp.error().Text();
}

// A slash separates the entries. The single port 8000 fills `port` and leaves the range text
// empty; 9000-9010 leaves `port` at 0 and is carried as text.
TEST(MieruInbound, PortBindings) {
  auto ranges = common::utils::NewUnsignedRanges<uint16_t>("8000/9000-9010");
  ASSERT_TRUE(ranges);
  const auto b = mieru::PortBindingsOf(*ranges, tm::TransportProtocol::TCP);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].port, 8000);
  EXPECT_EQ(b[0].port_range, "");
  EXPECT_EQ(b[1].port, 0);
  EXPECT_EQ(b[1].port_range, "9000-9010");
}

// Keeps the metadata it sees and passes everything to the direct dispatcher.
class Recorder final : public constant::Tunnel {
 public:
  // The metadata is recorded before it is moved on. The inner block releases the lock before the
  // co_await, because a std::mutex must not be held across a suspension that may resume on another
  // thread.
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    {
      std::lock_guard l(mu);
      tcp.push_back(m);
    }
    co_await testutil::DirectTunnel().HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    {
      std::lock_guard l(mu);
      udp.push_back(m);
    }
    testutil::DirectTunnel().HandleUDPPacket(std::move(p), std::move(m));
  }
  // Must be the table of the dispatcher that really handles the datagrams, so it is not one of the
  // recorder's own.
  constant::NatTable* NatTable() override { return testutil::DirectTunnel().NatTable(); }

  std::mutex mu;
  std::vector<constant::MetadataPtr> tcp, udp;
};

// The name and password have to match one of the users in the inbound's entry below.
tm::ClientConfig ClientFor(uint16_t port, tm::TransportProtocol protocol) {
  tm::ClientConfig cfg;
  cfg.profile.user_name = "alice";
  cfg.profile.password = "secret";
  cfg.profile.servers.push_back(tm::ServerEndpoint{"127.0.0.1", {}, {tm::PortBinding{port, {}, protocol}}});
  cfg.dialer = [](common::Context ctx, std::string network, std::string address) {
    return component::dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  cfg.packet_dialer = [](common::Context ctx, std::string network, std::string laddr,
                         std::string raddr) -> Task<common::Result<net::PacketConnPtr>> {
    // The remote address arrives as text while ListenPacket takes a parsed one; a text that does
    // not parse becomes the dial's error.
    auto remote = common::AddrPort::Parse(raddr);
    if (!remote) co_return common::Fail(remote.error());
    co_return co_await component::dialer::ListenPacket(std::move(ctx), std::move(network), std::move(laddr),
                                                       *remote);
  };
  return cfg;
}

// Each TEST_P of this suite runs once per transport.
class MieruInboundOver : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Transports, MieruInboundOver, ::testing::Values("TCP", "UDP"));

// One client opens a stream and then a UDP association against a listening inbound. What the
// recorder saw is checked only after both are finished, so the counts at the end cover the whole
// exchange.
TEST_P(MieruInboundOver, SessionsReachTheDispatcher) {
  (void)testutil::DirectTunnel();  // made here, not on a loop
  testkit::EchoServer echo;
  Recorder recorder;
  // Chosen up front because both the inbound's entry and the client's config need the number.
  const uint16_t port = testkit::FreeLoopbackPort();
  // Copied into a string so that the comparison below is by text; comparing the const char* itself
  // would compare pointers.
  const std::string transport = GetParam();
  const auto protocol = transport == "UDP" ? tm::TransportProtocol::UDP : tm::TransportProtocol::TCP;
  auto inbound =
      ParseListener(Yaml("{name: mi, type: mieru, listen: 127.0.0.1, port: " + std::to_string(port) +
                         ", transport: " + transport + ", users: {alice: secret, bob: other}}"));
  ASSERT_TRUE(inbound) << inbound.error().Text();
  // Listen has to finish before the client dials, or there may be no socket to reach.
  ASSERT_TRUE(testutil::RunTask((*inbound)->Listen(recorder)));
  // Inside the coroutine the checks are EXPECT with an explicit co_return, since ASSERT expands to
  // a plain return, which a coroutine does not allow.
  testkit::RunCo([&]() -> Task<void> {
    tm::Client client;
    EXPECT_TRUE(client.Store(ClientFor(port, protocol)));
    EXPECT_TRUE(client.Start());
    // CONNECT to an IPv4-mapped address reaches the echo server as IPv4.
    tm::NetAddrSpec dst;
    const auto mapped_ip = *common::IP::Parse("::ffff:127.0.0.1");
    const auto mapped = mapped_ip.Bytes();
    dst.ip.assign(mapped.begin(), mapped.end());
    dst.port = echo.Port();
    auto bg = common::Context::Background();
    auto conn = co_await client.DialContext(bg, dst);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Text());
    if (!conn) co_return;
    EXPECT_TRUE(co_await (*conn)->Write(testkit::Bytes("hello")));
    std::array<uint8_t, 5> back{};
    // A stream may deliver the five bytes in pieces, so the read goes on until the buffer is full.
    auto rf = co_await transport::socks5::ReadFull(**conn, back);
    EXPECT_TRUE(rf) << (rf ? "" : rf.error().Text());
    EXPECT_EQ(testkit::Str(back), "hello");
    (void)(*conn)->Close();

    // A UDP association: a datagram to the echo server comes back; one with a fragment number ends it.
    tm::NetAddrSpec udp_dst{{}, {127, 0, 0, 1}, echo.Port(), "udp"};
    auto stream = co_await client.DialContext(bg, udp_dst);
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    // Sends and receives datagrams over the stream, which stays usable directly for the raw write
    // below.
    auto pc = tm::NewAssociatePacketConn(*stream);
    const net::Socksaddr to{common::IP::V4(127, 0, 0, 1), {}, echo.Port()};
    EXPECT_TRUE(co_await pc->WriteTo(testkit::Bytes("dgram"), to));
    std::array<uint8_t, 64> buf{};
    auto got = co_await pc->ReadFrom(buf);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(testkit::Str(std::span(buf).first(got->n)), "dgram");
      // The sender reported for the reply must be the echo server's own address.
      EXPECT_EQ(got->from, to);
    }
    std::vector<uint8_t> fragmented;
    const std::vector<uint8_t> record{0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'x'};
    (void)tm::AppendFrame(record, fragmented);
    // Written to the stream beneath the packet connection, so that the hand-made record goes out
    // exactly as built.
    EXPECT_TRUE(co_await (*stream)->Write(fragmented));
    auto end = co_await pc->ReadFrom(buf);
    EXPECT_FALSE(end);
    (void)pc->Close();
    (void)client.Stop();
  });
  (void)(*inbound)->Close();
  // Handlers may still be finishing on their loops, so the vectors are read under the lock that
  // the recorder writes them with.
  std::lock_guard l(recorder.mu);
  // Exactly one: the UDP association must not show up as a TCP connection.
  ASSERT_EQ(recorder.tcp.size(), 1u);
  const auto& m = *recorder.tcp[0];
  EXPECT_EQ(m.Type, constant::Type::Mieru);
  EXPECT_EQ(m.DstIP.String(), "127.0.0.1");
  EXPECT_EQ(m.DstPort, echo.Port());
  EXPECT_EQ(m.InName, "mi");
  // The entry has two users, so this shows that the session is tied to the one who logged in.
  EXPECT_EQ(m.InUser, "alice");
  EXPECT_EQ(m.SrcIP.String(), "127.0.0.1");
  EXPECT_EQ(m.InPort, port);
  // Two datagrams were sent, but the fragmented one must end the association without reaching the
  // dispatcher.
  ASSERT_EQ(recorder.udp.size(), 1u);
  EXPECT_EQ(recorder.udp[0]->Type, constant::Type::Mieru);
  EXPECT_EQ(recorder.udp[0]->InName, "mi");
}

}  // namespace
}  // namespace listener::inbound
