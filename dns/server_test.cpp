/*
 * Drives the local DNS server over real loopback sockets, with kdig or hand-built messages as the
 * client. SetUp installs Asio-based listen functions, and Apply publishes a fake-IP service
 * process-wide before handing it to the server. A new pool's first name gets the address ending in
 * .4 and its second .5, so an answer shows which service gave it. Apply also notes the ports,
 * which TearDown waits on after stopping the server and before shutting the runtime down.
 */
#include "dns/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/system_error.h"
#include "dns/service.h"
#include "log/log.h"
#include "test/kit/fds.h"
#include "test/kit/log_capture.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"

namespace dns {
namespace {

namespace asio = boost::asio;
using common::IP;
using common::Result;
using lib::dns::Msg;

// A plain loopback TCP listener standing in for the engine's listen configuration.
class TestListener final : public common::net::Listener, public std::enable_shared_from_this<TestListener> {
 public:
  // Takes an acceptor that is already bound and listening. The object must live in a shared_ptr,
  // because Close calls shared_from_this.
  explicit TestListener(asio::ip::tcp::acceptor a) : acceptor_(std::move(a)) {}
  common::net::Task<Result<common::net::ConnPtr>> Accept() override {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // Checked before ec: Close aborts the pending accept, and that abort has to come out as
    // ErrClosed, not as an accept failure. A connection that arrives during the close is dropped
    // here too.
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    if (ec) co_return common::Fail(common::FromSystemError(ec, "accept"));
    co_return common::net::ConnPtr(common::net::TcpConn::New(common::net::TcpSocket(std::move(socket))));
  }
  Result<void> Close() override {
    // Set before the post, so the accept that the close aborts already finds it true.
    closed_ = true;
    // The acceptor is closed on its own executor, since Asio sockets must not be used from two
    // threads at once. The captured pointer keeps the listener alive until then.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
    return {};
  }
  // Needs an open acceptor: local_endpoint throws once it is closed.
  common::net::Addr ListenAddr() const override {
    auto ep = acceptor_.local_endpoint();
    return common::net::Addr::Tcp(common::AddrPort(*IP::Parse(ep.address().to_string()), ep.port()));
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> closed_{false};
};

// Leaves udp_per_loop empty, so the UDP side opens its one socket through udp.
ListenFuncs TestListenFuncs() {
  ListenFuncs f;
  f.tcp = [](common::Context, std::string,
             std::string address) -> common::net::Task<Result<common::net::ListenerPtr>> {
    auto ap = common::AddrPort::Parse(address);
    if (!ap) co_return common::Fail(ap.error());
    // The acceptor joins the executor this coroutine runs on, which is also where Close later
    // posts.
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor a(ex);
    asio::ip::tcp::endpoint ep(asio::ip::make_address(ap->Addr().String()), ap->Port());
    boost::system::error_code ec;
    // Each step runs only if the one before succeeded, so ec still holds the first failure at the
    // end.
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(64, ec);
    if (ec) co_return common::Fail(common::Error(ec.message()));
    co_return common::net::ListenerPtr(std::make_shared<TestListener>(std::move(a)));
  };
  f.udp = [](common::Context, std::string,
             std::string address) -> common::net::Task<Result<common::net::PacketConnPtr>> {
    auto ap = common::AddrPort::Parse(address);
    if (!ap) co_return common::Fail(ap.error());
    auto ex = co_await asio::this_coro::executor;
    auto c = common::net::UDPConn::Listen(ex, *ap);
    if (!c) co_return common::Fail(c.error());
    co_return common::net::PacketConnPtr(*c);
  };
  return f;
}

// The port counts as free only when both a TCP and a UDP bind succeed. No reuse option is set, so
// a listener still open makes the bind fail. Both sockets close on return.
bool PortFree(uint16_t port) {
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor a(io);
  a.open(asio::ip::tcp::v4());
  a.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  asio::ip::udp::socket u(io);
  u.open(asio::ip::udp::v4());
  u.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// kdig's short answer, "" when it got none.
std::string Kdig(uint16_t port, bool tcp, std::string_view name) {
  // One attempt of at most two seconds, without retries; callers that must wait for the server
  // repeat the whole call. Errors go to /dev/null, so a failed run also reads as "".
  std::string cmd = fmt::format("kdig @127.0.0.1 -p {} {} +short +timeout=2 +retry=0 {} A 2>/dev/null", port,
                                tcp ? "+tcp" : "+notcp", name);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A service whose fake-IP pool answers every A question.
component::resolver::ServicePtr FakeIPService(std::string_view range) {
  // Each upstream exchange fails, so an address in an answer can only have come from the pool.
  struct NoUpstream : ChainResolver {
    bool IPv6() const override { return false; }
    Task<Result<Msg>> ExchangeContext(common::Context, Msg) override {
      co_return common::Fail(common::Error("no upstream"));
    }
  };
  auto pool = *component::fakeip::Pool::New(*common::Prefix::Parse(range), 1000, false);
  // IPv4 pool only, no skipper, a TTL of 1 and no hosts lookup.
  auto e = NewEnhancer(false, constant::DNSMode::FakeIP, pool, nullptr, nullptr, 1, false);
  return NewService(std::make_shared<NoUpstream>(), e);
}

class ServerTest : public ::testing::Test {
 protected:
  // Has to come before the first ReCreateServer, which opens its sockets through these functions.
  void SetUp() override { SetListenFuncs(TestListenFuncs()); }
  // The server's tasks end before the runtime stops, so none outlives the test.
  void TearDown() override {
    ReCreateServer("", nullptr);
    // The acceptor's close is posted, so a port can still be bound after ReCreateServer returns;
    // being able to bind it again shows that the sockets are gone.
    for (uint16_t port : ports_) EXPECT_TRUE(testkit::Eventually([&] { return PortFree(port); })) << port;
    common::Shutdown();
    component::resolver::DefaultService.store(nullptr);
  }
  // As the configuration applier does: the service goes process-wide, then to the server.
  void Apply(const std::string& addr, component::resolver::ServicePtr s) {
    // An address without a port does not parse and leaves nothing to wait for. Port 0 is noted
    // too, but binding it just picks a free port.
    if (auto ap = common::AddrPort::Parse(addr)) ports_.push_back(ap->Port());
    // Stored first, because queries are answered through the process-wide service; the other way
    // round, a new server could briefly answer from the old one.
    component::resolver::DefaultService.store(s);
    ReCreateServer(addr, s);
  }
  std::vector<uint16_t> ports_;
};

TEST_F(ServerTest, AnswersOverUDPAndTCPAndSwapsServiceOnTheSameAddress) {
  uint16_t port = testkit::FreeLoopbackPort();
  std::string addr = fmt::format("127.0.0.1:{}", port);
  Apply(addr, FakeIPService("198.18.0.0/16"));
  EXPECT_EQ(ServerAddress(), addr);
  // Retrying is harmless: a name keeps its pool address, so a.test is still .4 if an earlier
  // answer was lost.
  ASSERT_TRUE(testkit::Eventually([&] { return Kdig(port, false, "a.test") == "198.18.0.4"; }));
  // The second name gets .5, which shows that TCP and UDP draw on the same pool.
  ASSERT_TRUE(testkit::Eventually([&] { return Kdig(port, true, "b.test") == "198.18.0.5"; }));

  // The same address with a new chain: the sockets stay and the new chain answers at once.
  Apply(addr, FakeIPService("10.20.0.0/16"));
  // Asked once, without Eventually: had the sockets been reopened, this query could find nobody
  // listening. The new pool starts again at .4.
  EXPECT_EQ(Kdig(port, false, "a.test"), "10.20.0.4");
  EXPECT_EQ(Kdig(port, true, "a.test"), "10.20.0.4");

  // Another port: the old sockets close, the new ones answer.
  uint16_t next = testkit::FreeLoopbackPort();
  Apply(fmt::format("127.0.0.1:{}", next), FakeIPService("10.30.0.0/16"));
  ASSERT_TRUE(testkit::Eventually([&] { return Kdig(next, false, "c.test") == "10.30.0.4"; }));
  // A refused connection, rather than a timeout, proves that no TCP listener is left on the old
  // port.
  ASSERT_TRUE(testkit::Eventually([&] {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return ec == asio::error::connection_refused;
  }));
}

// Out of descriptors, the TCP accepts fail; once descriptors are free the waiting client is answered.
TEST_F(ServerTest, TCPAcceptsGoOnAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks take a descriptor (a pipe to probe memory), so under them a full
  // descriptor table breaks the checker rather than the code.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes for itself";
#endif
  testkit::LogCapture logs;
  uint16_t port = testkit::FreeLoopbackPort();
  Apply(fmt::format("127.0.0.1:{}", port), FakeIPService("198.18.0.0/16"));
  // The server has to be up before the descriptors run out, as its own sockets need some.
  ASSERT_TRUE(testkit::Eventually([&] { return Kdig(port, true, "a.test") == "198.18.0.4"; }));
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  // Opened ahead of the fill, so that connect needs no new descriptor.
  client.open(asio::ip::tcp::v4());
  {
    testkit::DescriptorFill fill;
    // Succeeds although the server cannot accept: the kernel completes the handshake and queues
    // the connection in the listen backlog.
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    ASSERT_TRUE(testkit::Eventually([&] { return logs.Count("accept error") > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few more failed accepts
  }
  Msg q;
  q.SetQuestion("b.test.", lib::dns::TypeA);
  auto wire = q.Pack();
  ASSERT_TRUE(wire);
  // DNS over TCP puts a two-byte big-endian length before the message: 24 bytes are framed as 0,
  // 24.
  std::vector<uint8_t> framed{static_cast<uint8_t>(wire->size() >> 8), static_cast<uint8_t>(wire->size())};
  framed.insert(framed.end(), wire->begin(), wire->end());
  asio::write(client, asio::buffer(framed));
  // The blocking reads below have no deadline of their own, so poll limits the wait to ten
  // seconds.
  pollfd p{client.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer";
  std::array<uint8_t, 2> len;
  asio::read(client, asio::buffer(len));
  // Length bytes 1 and 4 give (1 << 8) | 4 = 260 bytes to read.
  std::vector<uint8_t> answer((len[0] << 8) | len[1]);
  asio::read(client, asio::buffer(answer));
  auto m = Msg::Unpack(answer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->answer.size(), 1u);
  // Accepts kept failing during the sleep, yet one line was logged: a run of failures is reported
  // once.
  EXPECT_EQ(logs.Count("accept error"), 1);
}

// The receive loops share one socket: a burst is answered whole, each query once.
TEST_F(ServerTest, BurstOfDatagramsIsAnsweredOnceEach) {
  uint16_t port = testkit::FreeLoopbackPort();
  Apply(fmt::format("127.0.0.1:{}", port), FakeIPService("198.18.0.0/16"));
  // Datagrams sent before the socket is bound would be lost, so the burst waits for a first
  // answer.
  ASSERT_TRUE(testkit::Eventually([&] { return Kdig(port, false, "a.test") == "198.18.0.4"; }));

  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  // Few enough that the queries and the answers fit the sockets' default buffers.
  constexpr int kQueries = 96;
  for (int i = 0; i < kQueries; ++i) {
    Msg q;
    q.SetQuestion(fmt::format("n{}.test.", i), lib::dns::TypeA);
    // The id repeats the number in the name, so answers can arrive in any order and still be
    // matched to their query.
    q.id = static_cast<uint16_t>(i);
    auto wire = q.Pack();
    ASSERT_TRUE(wire);
    sock.send_to(asio::buffer(wire->data(), wire->size()), server);
  }
  timeval tv{10, 0};  // only a lost answer waits this long
  // On a timeout recv returns -1, which fails the ASSERT_GT below instead of hanging the test.
  ASSERT_EQ(::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  std::vector<int> seen(kQueries);
  std::array<uint8_t, 2048> buf;
  for (int got = 0; got < kQueries; ++got) {
    ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "answers received: " << got;
    auto m = Msg::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    ASSERT_TRUE(m);
    // Guards the index into seen below.
    ASSERT_LT(m->id, kQueries);
    ASSERT_EQ(m->question.at(0).name, fmt::format("n{}.test.", m->id));
    ++seen[m->id];
  }
  // Exactly 96 answers were read, so one query answered twice leaves another at 0, and only 94
  // entries would equal 1.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kQueries);
}

TEST_F(ServerTest, AddressesThatStopTheServer) {
  testkit::LogCapture log;
  Apply("127.0.0.1:0", FakeIPService("198.18.0.0/16"));
  EXPECT_EQ(ServerAddress(), "");
  Apply("127.0.0.1", FakeIPService("198.18.0.0/16"));
  EXPECT_EQ(ServerAddress(), "");
  // The address is valid here, so the missing service is the only reason not to start.
  Apply(fmt::format("127.0.0.1:{}", testkit::FreeLoopbackPort()), nullptr);
  EXPECT_EQ(ServerAddress(), "");
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);  // port 0 and a missing service stop silently
  EXPECT_EQ(lines[0], "Start DNS server error: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace dns
