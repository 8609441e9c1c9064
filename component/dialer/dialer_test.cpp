/*
 * Exercises the dialer with real sockets: the tests open loopback listeners, run dials on the
 * fixture's io_context and check addresses, data and errors. A hosts entry gives one name both an
 * IPv4 and an IPv6 address, so family choice can be tested without a DNS server. Settings that do
 * not show in the traffic, such as the bound device or the mark, are read back from the
 * descriptor. Interface binding needs links of its own and runs in a forked child inside a new
 * network namespace, which reports through its exit code.
 */
#include "component/dialer/dialer.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "component/iface/iface.h"
#include "test/kit/run.h"

namespace component::dialer {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;

using testkit::RunTask;

// An empty result means the socket is bound to no device, while "?" means the question failed, so
// a test for "unbound" cannot pass by mistake.
std::string DeviceOf(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  // strnlen stops at the terminating zero, which the returned length may include.
  return std::string(name, strnlen(name, len));
}

std::string BoundDevice(const ConnPtr& c) {
  // Needs the plain TCP connection type; a wrapper around it would yield "?".
  auto* tcp = dynamic_cast<common::net::TcpConn*>(c.get());
  return tcp ? DeviceOf(tcp->Socket().native_handle()) : "?";
}

std::string BoundDevice(const common::net::PacketConnPtr& c) {
  auto* udp = dynamic_cast<common::net::UDPConn*>(c.get());
  return udp ? DeviceOf(udp->Socket().native_handle()) : "?";
}

class DialerTest : public ::testing::Test {
 protected:
  // Hosts and the IPv6 switch are global to the process. The switch has to be turned on here, or
  // the ::1 half of the entry could not be tested.
  void SetUp() override {
    resolver::Hosts hosts;
    auto v = resolver::NewHostValue({"127.0.0.1", "::1"});
    ASSERT_TRUE(v);
    ASSERT_TRUE(hosts.Insert("dualstack.test", *v));
    resolver::DefaultHosts.store(std::make_shared<const resolver::Hosts>(std::move(hosts)));
    resolver::DisableIPv6.store(false);
  }
  // Puts in an empty hosts table and turns IPv6 off again, so tests that follow in the same
  // process do not see this fixture's settings.
  void TearDown() override {
    resolver::DefaultHosts.store(std::make_shared<const resolver::Hosts>());
    resolver::DisableIPv6.store(true);
  }
  asio::io_context ioc;
};

TEST_F(DialerTest, DualStackThroughHostsEntry) {
  asio::ip::tcp::acceptor v4(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // Both listeners must share one port, since the dial gives a single "host:port" for both
  // families.
  uint16_t port = v4.local_endpoint().port();
  boost::system::error_code ec;
  asio::ip::tcp::acceptor v6(ioc);
  v6.open(asio::ip::tcp::v6());
  v6.set_option(asio::ip::v6_only(true));
  // The port was chosen for IPv4 and may be taken, or ::1 may not exist; the error code lets the
  // test skip instead of throwing.
  v6.bind({asio::ip::make_address("::1"), port}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  v6.listen();

  std::string addr = "dualstack.test:" + std::to_string(port);
  auto prefer6 = RunTask(ioc, DialContext(common::Context::Background(), "tcp", addr, {WithPreferIPv6()}));
  ASSERT_TRUE(prefer6) << prefer6.error().Text();
  // The IPv4 listener would have accepted too, so this remote address shows that the preference
  // decided.
  EXPECT_EQ((*prefer6)->RemoteAddr().String(), "[::1]:" + std::to_string(port));

  {
    auto l4 = RunTask(
        ioc, resolver::LookupIPv4WithResolver(common::Context::Background(), "dualstack.test", nullptr));
    ASSERT_TRUE(l4) << l4.error().Text();
    // The entry holds two addresses; an IPv4 lookup must return just one of them.
    EXPECT_EQ(l4->size(), 1u);
  }
  auto only4 =
      RunTask(ioc, DialContext(common::Context::Background(), "tcp", addr, {WithOnlySingleStack(true)}));
  ASSERT_TRUE(only4) << only4.error().Text();
  EXPECT_EQ((*only4)->RemoteAddr().String(), "127.0.0.1:" + std::to_string(port));
  // The data path works end to end.
  // The IPv4 racer of the first dial lost and closed itself; find the connection of this one.
  asio::ip::tcp::socket peer(ioc);
  // Accepts until the peer's port equals the local port of the new connection, passing over what
  // the first dial left in the queue. Each round starts with a new socket because accept needs one
  // that is not open.
  do {
    peer = asio::ip::tcp::socket(ioc);
    v4.accept(peer);
  } while (peer.remote_endpoint().port() != (*only4)->LocalAddr().Endpoint().port);
  uint8_t hello[] = {'h', 'i'};
  auto w = RunTask(ioc, (*only4)->Write(hello));
  ASSERT_TRUE(w) << w.error().Text();
  uint8_t got[2];
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(got[1], 'i');

  // With concurrency on and no preference, both addresses enter one race. Either may win, so only
  // success is checked. The flag is reset before the check, so a failure cannot leave it on.
  TCPConcurrent.Store(true);
  auto concurrent = RunTask(ioc, DialContext(common::Context::Background(), "tcp", addr));
  TCPConcurrent.Store(false);
  EXPECT_TRUE(concurrent) << concurrent.error().Text();
}

TEST_F(DialerTest, Errors) {
  auto bg = common::Context::Background();
  // The first case fails on splitting the address, before any lookup. In the second the host
  // resolves and the network name is refused afterwards.
  struct Case {
    std::string network, address, want;
  } cases[] = {
      {"tcp", "dualstack.test", "address dualstack.test: missing port in address"},
      {"ip4", "dualstack.test:80", "invalided network stack"},
  };
  for (const auto& c : cases) {
    auto r = RunTask(ioc, DialContext(bg, c.network, c.address));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Names under .invalid are reserved and never resolve. Only the prefix is compared, because the
  // rest depends on the resolver.
  auto unknown = RunTask(ioc, DialContext(bg, "tcp", "nothing.invalid:80"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Text().starts_with("dns resolve failed: ")) << unknown.error().Text();

  // A refused connect names the address.
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // A port that was just bound and then closed has no listener, so the connect is refused at once.
  uint16_t closed_port = a.local_endpoint().port();
  a.close();
  auto refused = RunTask(ioc, DialContext(bg, "tcp4", "127.0.0.1:" + std::to_string(closed_port)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos) << refused.error().Text();
}

// A connect still in progress ends with its context: a listener whose accept queue is full drops
// the handshake, so the dial waits until the deadline and fails as a time-out.
TEST_F(DialerTest, PendingConnectEndsWithContext) {
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // The constructor already listens with a default backlog; this second call shrinks it to the
  // minimum.
  a.listen(0);
  const auto ep = a.local_endpoint();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(ep.port());
  std::vector<int> filling;
  // Nothing accepts these connections, so they use up the queue. They are non-blocking because
  // those that find it full would otherwise hang here.
  for (int i = 0; i < 3; ++i) {
    filling.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    (void)::connect(filling.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  auto [ctx, cancel] =
      common::Context::WithTimeout(common::Context::Background(), std::chrono::milliseconds(200));
  auto r = RunTask(ioc, DialContext(ctx, "tcp4", "127.0.0.1:" + std::to_string(ep.port())));
  cancel();
  // The fillers must stay open until the dial has ended, or the queue might gain room.
  for (int fd : filling) ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::errors::ErrDeadlineExceeded)) << r.error().Text();
}

TEST_F(DialerTest, ListenPacketExchangesDatagrams) {
  auto bg = common::Context::Background();
  // With an empty local address and no remote address the kernel chooses the port.
  auto pc = RunTask(ioc, ListenPacket(bg, "udp", "", {}));
  ASSERT_TRUE(pc) << pc.error().Text();
  asio::ip::udp::socket peer(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto to = common::net::Socksaddr::Parse("127.0.0.1", peer.local_endpoint().port());
  uint8_t ping[] = {'p'};
  ASSERT_TRUE(RunTask(ioc, (*pc)->WriteTo(ping, to)));
  uint8_t got[4];
  // The peer learns the sender's port from this datagram and replies to it, which tests both
  // directions on the same socket.
  asio::ip::udp::endpoint from;
  EXPECT_EQ(peer.receive_from(asio::buffer(got), from), 1u);
  peer.send_to(asio::buffer(got, 1), from);
  uint8_t back[4];
  auto r = RunTask(ioc, (*pc)->ReadFrom(back));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 1u);
  // Without a port the text is not a valid local address, and the listen has to fail.
  auto bad = RunTask(ioc, ListenPacket(bg, "udp", "nonsense", {}));
  EXPECT_FALSE(bad);
}

TEST_F(DialerTest, MultipathAndRoutingMark) {
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  auto bg = common::Context::Background();
  // Multipath falls back to plain TCP where the kernel refuses it; either way the dial connects.
  auto mp = RunTask(ioc, DialContext(bg, "tcp", addr, {WithMPTCP(true)}));
  ASSERT_TRUE(mp) << mp.error().Text();

  auto marked = RunTask(ioc, DialContext(bg, "tcp", addr, {WithRoutingMark(42)}));
  ASSERT_TRUE(marked) << marked.error().Text();
  int mark = 0;
  socklen_t len = sizeof mark;
  // The mark is read from the kernel, because a refused mark does not fail the dial and would go
  // unnoticed.
  int fd = dynamic_cast<common::net::TcpConn*>(marked->get())->Socket().native_handle();
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len), 0);
  // Without the right to set marks the dial goes on unmarked.
  EXPECT_EQ(mark, geteuid() == 0 ? 42 : 0);
}

TEST_F(DialerTest, UdpDialIsAConnectedDatagramSocket) {
  asio::ip::udp::socket peer(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(peer.local_endpoint().port());
  // Fast open is a TCP matter: a UDP dial ignores it.
  auto c = RunTask(ioc, DialContext(common::Context::Background(), "udp", addr, {WithTFO(true)}));
  ASSERT_TRUE(c) << c.error().Text();
  // A fast open connection would report true here until its first write.
  EXPECT_FALSE((*c)->NeedHandshake());
  EXPECT_EQ((*c)->RemoteAddr().String(), addr);
  uint8_t ping[] = {'p', 'i', 'n', 'g'};
  auto w = RunTask(ioc, (*c)->Write(ping));
  ASSERT_TRUE(w) << w.error().Text();
  uint8_t got[16];
  asio::ip::udp::endpoint from;
  ASSERT_EQ(peer.receive_from(asio::buffer(got), from), 4u);
  // The source port seen by the peer must be the one the connection reports as its own.
  EXPECT_EQ(from.port(), (*c)->LocalAddr().Endpoint().port);
  // The reply is read with plain Read: on a connected socket no sender address is needed.
  peer.send_to(asio::buffer("pong", 4), from);
  uint8_t back[16];
  auto r = RunTask(ioc, (*c)->Read(back));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::string(back, back + *r), "pong");
  EXPECT_TRUE((*c)->Close());
}

// Stands in for a replacement net dialer: it records what it was asked to dial, then fails, so no
// socket is opened. A further call would overwrite seen.
class FakeNetDialer : public NetDialer {
 public:
  common::net::Task<Result<ConnPtr>> DialContext(common::Context, std::string network,
                                                 std::string address) override {
    seen = network + " " + address;
    co_return common::Fail("fake");
  }
  std::string seen;
};

TEST_F(DialerTest, NetDialerGetsResolvedAddress) {
  auto nd = std::make_shared<FakeNetDialer>();
  auto r = RunTask(ioc, DialContext(common::Context::Background(), "udp", "dualstack.test:53",
                                    {WithOnlySingleStack(false), WithNetDialer(nd)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(nd->seen, "udp6 [::1]:53");
}

TEST_F(DialerTest, FastOpenConnectsAtFirstWrite) {
  if (DisableTFO()) GTEST_SKIP() << "client fast open is off in this kernel";
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  auto c = RunTask(ioc, DialContext(common::Context::Background(), "tcp", addr, {WithTFO(true)}));
  ASSERT_TRUE(c);
  // No connection exists yet, which is also why the remote address below prints as ":0".
  EXPECT_TRUE((*c)->NeedHandshake());
  EXPECT_EQ((*c)->RemoteAddr().String(), ":0");
  uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  // The first write makes the connection and carries the data; all five bytes must be counted as
  // written.
  auto w = RunTask(ioc, (*c)->Write(hello));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, 5u);
  EXPECT_FALSE((*c)->NeedHandshake());
  asio::ip::tcp::socket peer(ioc);
  // Accepting is possible only after the write, since nothing was sent to the listener before it.
  a.accept(peer);
  uint8_t got[5];
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(std::string(got, got + 5), "hello");
  EXPECT_TRUE((*c)->Close());
  uint8_t buf[1];
  auto after = RunTask(ioc, (*c)->Read(buf));
  // A read after a local close must report the closed pipe, not an end of stream.
  EXPECT_TRUE(!after && after.error().Is(common::errors::ErrClosedPipe));

  // Closing before any write touches no socket.
  auto fresh = RunTask(ioc, DialContext(common::Context::Background(), "tcp", addr, {WithTFO(true)}));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->Close());
}

// Runs in a network namespace of its own with a veth pair: binding by interface name.
void BindingInNamespace() {
  if (unshare(CLONE_NEWNET) != 0) _exit(77);
  if (system(
          "ip link set lo up && ip link add d0 type veth peer name d1 && ip addr add 10.9.0.1/24 dev d0 && "
          "ip link set d0 up && ip link set d1 up") != 0)
    _exit(78);
  // Interfaces cached before unshare belong to the old namespace; with them d0 would not be found.
  iface::ResetCache();
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("10.9.0.1"), 0});
  std::string addr = "10.9.0.1:" + std::to_string(a.local_endpoint().port());
  auto bg = common::Context::Background();
  auto bound = RunTask(ioc, DialContext(bg, "tcp", addr, {WithInterface("d0")}));
  // Step 1: binding by index shows up as the socket's device.
  if (!bound || BoundDevice(*bound) != "d0") _exit(1);
  auto fallback = RunTask(ioc, DialContext(bg, "tcp", addr, {WithInterface("d0"), WithFallbackBind(true)}));
  if (!fallback || (*fallback)->LocalAddr().Endpoint().addr.String() != "10.9.0.1") _exit(2);
  auto missing = RunTask(ioc, DialContext(bg, "tcp", addr, {WithInterface("nope0")}));
  // Step 3: an unknown interface fails the dial, and the wrapped error must still match the
  // original.
  if (missing || missing.error().Text() != "connect failed: interface not found" ||
      !missing.error().Is(iface::ErrIfaceNotFound))
    _exit(3);
  asio::ip::tcp::acceptor lo(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto loopback =
      RunTask(ioc, DialContext(bg, "tcp", "127.0.0.1:" + std::to_string(lo.local_endpoint().port()),
                               {WithInterface("d0")}));
  if (!loopback || !BoundDevice(*loopback).empty()) _exit(4);
  auto udp = RunTask(
      ioc, ListenPacket(bg, "udp", "", *common::AddrPort::Parse("10.9.0.1:53"), {WithInterface("d0")}));
  // Step 5: the local address is empty and does not parse, so the binding is applied.
  if (!udp || BoundDevice(*udp) != "d0") _exit(5);
  auto udp_lo = RunTask(
      ioc, ListenPacket(bg, "udp", "", *common::AddrPort::Parse("127.0.0.1:53"), {WithInterface("d0")}));
  // Step 6: same as step 5 with a loopback peer, for which ListenPacket drops the interface name.
  if (!udp_lo || !BoundDevice(*udp_lo).empty()) _exit(6);
  _exit(0);
}

TEST(DialerNamespace, InterfaceBinding) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child never gets past this call, as its function ends in _exit; only the parent runs the
  // lines below.
  if (pid == 0) BindingInNamespace();
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code to read, so that case fails here.
  ASSERT_TRUE(WIFEXITED(status));
  // Lacking rights or tools for the namespace is a reason to skip, not a failure of the dialer.
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)
    GTEST_SKIP() << "cannot create a network namespace with a veth pair here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed";
}

}  // namespace
}  // namespace component::dialer
