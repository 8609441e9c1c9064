/*
 * Tests listening sockets end to end: address pre-resolution, TCP and UDP listeners including
 * their per-loop variants, inherited socket options, and named pipes with their descriptor-to-mode
 * mapping. Most cases open a real listener on a port the kernel picks, or on a path in a private
 * directory, connect a client and examine the accepted end. Coroutine bodies run to completion
 * through testkit::RunTask, while effects that arrive later are polled with testkit::Eventually.
 * Fast open, multipath, keep-alive and the descriptor environment setting are shared by the whole
 * process, so tests that change them put a neutral value back at the end.
 */
#include "listener/serve/listen_config.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/net/sharded_listener.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "component/keepalive/keepalive.h"
#include "listener/serve/named_pipe.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"

namespace listener::serve {
namespace {

namespace asio = boost::asio;

TEST(PreResolve, Table) {
  struct Case {
    std::string network, address, want;  // want "!" + text: the error
  } cases[] = {
      {"tcp", "localhost:7890", "127.0.0.1:7890"},
      {"tcp6", "localhost:7890", "[::1]:7890"},
      {"udp6", "localhost:53", "[::1]:53"},
      {"ip6", "localhost:0", "[::1]:0"},
      {"udp4", "localhost:53", "127.0.0.1:53"},
      {"tcp", ":7890", ":7890"},
      {"tcp", "[::1]:7890", "[::1]:7890"},
      {"tcp", "0.0.0.0:1", "0.0.0.0:1"},
      {"tcp", "example.com:7890", "!invalid network address: example.com:7890"},
      {"udp", "localhost.:53", "!invalid network address: localhost.:53"},
      {"tcp", "no-port", "no-port"},
      {"unix", "example.com:1", "example.com:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto r = PreResolve(c.network, c.address);
    if (c.want.starts_with('!')) {
      // An ASSERT returns from the whole test, so the first row that goes wrong also hides the
      // rows after it; the trace above names that row.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Both switches must start out false here, so any other test that turns them on has to turn them
// off again before it ends.
TEST(ListenSettings, TfoAndMultipath) {
  EXPECT_FALSE(Tfo());
  EXPECT_FALSE(MPTCP());
  SetTfo(true);
  EXPECT_TRUE(Tfo());
  SetTfo(false);
  EXPECT_FALSE(Tfo());
  SetMPTCP(true);
  EXPECT_TRUE(MPTCP());
  SetMPTCP(false);
  EXPECT_FALSE(MPTCP());
}

TEST(Listen, LocalhostAcceptsAndNamesFail) {
  testkit::RunTask([]() -> asio::awaitable<void> {
    auto l = co_await Listen("tcp", "localhost:0");
    // Inside a coroutine only EXPECT can be used, because the ASSERT macros expand to a plain
    // return, which does not compile there. Hence the separate check with co_return.
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) co_return;
    auto addr = (*l)->ListenAddr().ToAddrPort();
    EXPECT_EQ(addr->Addr().String(), "127.0.0.1");
    // Port 0 asks the kernel for a free port, so ListenAddr must report the port actually bound
    // rather than the one requested.
    EXPECT_NE(addr->Port(), 0);

    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket client(ex);
    const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), addr->Port());
    // The kernel completes the handshake from the listen backlog, so connecting before Accept is
    // called does not deadlock this single coroutine.
    co_await client.async_connect(to, asio::use_awaitable);
    auto conn = co_await (*l)->Accept();
    EXPECT_TRUE(conn);
    if (conn) {
      // Comparing ports proves that the accepted connection is this client's and that RemoteAddr
      // names the peer, not the listener.
      EXPECT_EQ((*conn)->RemoteAddr().ToAddrPort()->Port(), client.local_endpoint().port());
    }
    EXPECT_TRUE((*l)->Close());
    // Accept on a closed listener has to fail rather than wait; a hang here would block the test.
    EXPECT_FALSE(co_await (*l)->Accept());

    auto l6 = co_await Listen("tcp6", "localhost:0");
    EXPECT_TRUE(l6);
    if (l6) {
      EXPECT_EQ((*l6)->ListenAddr().ToAddrPort()->Addr().String(), "::1");
      (void)(*l6)->Close();
    }

    auto bad = co_await Listen("tcp", "example.com:7890");
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().Text(), "invalid network address: example.com:7890");
    }
    // The address family must match the network, so an IPv6 literal is refused for tcp4. Listen
    // serves stream networks only, so udp is refused on the next line too.
    EXPECT_FALSE(co_await Listen("tcp4", "[::1]:0"));
    EXPECT_FALSE(co_await Listen("udp", "127.0.0.1:0"));

    auto any = co_await Listen("tcp", ":0");
    EXPECT_TRUE(any);
    if (any) {
      EXPECT_EQ((*any)->ListenAddr().ToAddrPort()->Addr().String(), "::");
      (void)(*any)->Close();
    }
  }());
}

// The switches are set before Listen because they are meant to shape the socket as it is opened,
// and they are reset only after RunTask has finished with the listener.
TEST(Listen, FastOpenAndMultipathListenersAcceptAndCloseWakesAccept) {
  SetTfo(true);
  SetMPTCP(true);
  testkit::RunTask([]() -> asio::awaitable<void> {
    auto l = co_await Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket client(ex);
    const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"),
                                     (*l)->ListenAddr().ToAddrPort()->Port());
    co_await client.async_connect(to, asio::use_awaitable);
    EXPECT_TRUE(co_await (*l)->Accept());
    // A pending accept ends when the listener closes.
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    // The handler holds its own reference to the listener. The timer normally fires while the
    // Accept below is suspended; if it fired earlier, Accept would still have to fail, so the
    // expectation does not depend on timing.
    t.async_wait([l = *l](boost::system::error_code) { (void)l->Close(); });
    EXPECT_FALSE(co_await (*l)->Accept());
  }());
  // Put back for the tests that expect both switches to be off by default.
  SetTfo(false);
  SetMPTCP(false);
}

// One connection at a time from one client, each from a fresh port of the client's range.
void ConnectMany(uint16_t port, int n) {
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This ASSERT leaves only ConnectMany; the calling test carries on and then fails when its
    // count never reaches n.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    char c;
    (void)::recv(fd, &c, 1, 0);  // the server closes once it has counted the connection
    ::close(fd);
  }
}

// The port is listened on from every loop; the kernel spreads connections over them, and each is
// served on the loop that accepted it.
TEST(ListenPerLoop, ConnectionsSpreadOverTheLoopsAndStayOnTheirs) {
  const unsigned loops = common::LoopCount();
  auto l = testkit::RunTask(Listen("tcp4", "127.0.0.1:0"));
  ASSERT_TRUE(l) << l.error().Text();
  if (loops > 1) {
    // With a single loop the number of shards is left unchecked; with more there must be exactly
    // one per loop, or some loop could never accept.
    ASSERT_EQ((*l)->Shards().size(), loops);
  }
  // Shared with the accept loops, which may still be ending when the test returns.
  struct Counts {
    explicit Counts(unsigned loops) : per_loop(loops) {}
    // Atomics can be neither copied nor moved, so the vector gets its full size in the
    // constructor, with each counter at zero, and never grows.
    std::vector<std::atomic<int>> per_loop;
    std::atomic<int> moved{0};
  };
  auto counts_ptr = std::make_shared<Counts>(loops);
  auto& per_loop = counts_ptr->per_loop;
  auto& moved = counts_ptr->moved;
  auto each = [counts_ptr](common::net::ListenerPtr shard) -> common::net::Task<void> {
    auto& per_loop = counts_ptr->per_loop;
    auto& moved = counts_ptr->moved;
    // Read once, before the first Accept, as the loop this shard belongs to. It indexes per_loop
    // and is later compared with the loop that serves each connection.
    const int here = common::CurrentLoopIndex();
    for (;;) {
      auto c = co_await shard->Accept();
      if (!c) co_return;
      // Counted before the serving task is spawned, and so before the close the client waits for.
      // Once a client has seen that close, its connection is in the sum.
      per_loop[here].fetch_add(1);
      common::Spawn(
          [](common::net::ConnPtr c, int accepted_on, std::atomic<int>* moved) -> common::net::Task<void> {
            // The lambda captures nothing and takes everything as parameters, since parameters are
            // copied into the coroutine frame while captures would die with the temporary lambda.
            // The loop is compared before Close, so the result is recorded by the time the client
            // moves on.
            if (common::CurrentLoopIndex() != accepted_on) moved->fetch_add(1);
            (void)c->Close();
            co_return;
          }(*c, here, &moved));
    }
  };
  common::Spawn(common::net::AcceptOnEach(*l, each));
  // Large enough that an empty loop means broken spreading and not bad luck: with 64 loops and an
  // even spread, the chance that a given loop gets nothing is (63/64)^10000, about e^-157.
  const int n = 10000;
  ConnectMany((*l)->ListenAddr().ToAddrPort()->Port(), n);
  // Waits for the sum instead of reading it once, because the counters are updated on other
  // threads.
  ASSERT_TRUE(testkit::Eventually([&] {
    int sum = 0;
    for (auto& c : per_loop) sum += c.load();
    return sum == n;
  }));
  std::string counts;
  for (unsigned k = 0; k < loops; ++k) {
    counts += (k ? " " : "") + std::to_string(per_loop[k].load());
    // Only emptiness is a failure. The shares may be uneven, as the kernel picks a loop by hashing
    // addresses and ports, and the printed line shows how they came out.
    EXPECT_GT(per_loop[k].load(), 0) << "loop " << k << " took no connection";
  }
  std::printf("connections per loop (%d over %u loops): %s\n", n, loops, counts.c_str());
  EXPECT_EQ(moved.load(), 0);
  (void)(*l)->Close();
}

// Sharing the port with SO_REUSEPORT must not let a second listener join a port in use, and a closed
// listener's port can be listened on again at once.
TEST(ListenPerLoop, APortInUseIsRefusedAndAClosedOneIsFreeAtOnce) {
  auto first = testkit::RunTask(Listen("tcp4", "127.0.0.1:0"));
  ASSERT_TRUE(first) << first.error().Text();
  // The first listener takes whatever port is free, and the rest of the test uses that number
  // explicitly, so a refusal can only come from a socket of this test or an unrelated process.
  const std::string addr = "127.0.0.1:" + std::to_string((*first)->ListenAddr().ToAddrPort()->Port());
  auto again = testkit::RunTask(Listen("tcp4", addr));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("address already in use"), std::string::npos) << again.error().Text();
  // UDP has a port space of its own, so the same number can be bound while the TCP listener holds
  // it. The second UDP attempt must then fail just as the second TCP one did.
  auto udp = testkit::RunTask(ListenPacketPerLoop(common::Context::Background(), "udp4", addr));
  ASSERT_TRUE(udp) << udp.error().Text();
  auto udp_again = testkit::RunTask(ListenPacketPerLoop(common::Context::Background(), "udp4", addr));
  EXPECT_FALSE(udp_again);
  for (unsigned k = 0; k < udp->size(); ++k) {
    auto ex = (*udp)[k]->LocalAddr();
    EXPECT_EQ(ex.String(), "127.0.0.1:" + addr.substr(addr.rfind(':') + 1));
  }
  common::net::ListenerPtr current = *first;
  // Repeated without any pause, so that a port which is sometimes released late after Close shows
  // up as a failed Listen in one of the rounds.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(current->Close());
    auto next = testkit::RunTask(Listen("tcp4", addr));
    ASSERT_TRUE(next) << i << ": " << next.error().Text();
    current = *next;
  }
  (void)current->Close();
  // All sockets of the group have to be closed before the port counts as free; a single one left
  // open would make the next call fail.
  for (auto& c : *udp) (void)c->Close();
  auto udp_free = testkit::RunTask(ListenPacketPerLoop(common::Context::Background(), "udp4", addr));
  EXPECT_TRUE(udp_free) << udp_free.error().Text();
  if (udp_free) {
    for (auto& c : *udp_free) (void)c->Close();
  }
}

TEST(ListenPacket, BindsLoopback) {
  testkit::RunTask([]() -> asio::awaitable<void> {
    auto p = co_await ListenPacket("udp", "localhost:0");
    EXPECT_TRUE(p) << p.error().Text();
    if (p) {
      EXPECT_EQ((*p)->LocalAddr().ToAddrPort()->Addr().String(), "127.0.0.1");
      (void)(*p)->Close();
    }
    // Packet sockets follow the same name rule as Listen: a host name other than localhost is
    // refused, not looked up.
    EXPECT_FALSE(co_await ListenPacket("udp", "example.com:53"));
  }());
}

using SocketOptions = std::vector<std::pair<int, int>>;  // (level, name) of integer options

// Takes the listener by reference, so the caller must keep it alive until the task ends. Both ends
// of the connection are closed when the coroutine returns, and only the option values survive.
asio::awaitable<std::vector<int>> AcceptAndGet(common::net::Listener& l, SocketOptions options) {
  asio::ip::tcp::socket client(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), l.ListenAddr().ToAddrPort()->Port());
  co_await client.async_connect(to, asio::use_awaitable);
  auto conn = co_await l.Accept();
  // Prefilled with -1, which also stays in place for an option getsockopt cannot read, so a
  // failure is not mistaken for an option that is off.
  std::vector<int> values(options.size(), -1);
  // The native socket is reachable only through the concrete TCP type; a failed accept or another
  // kind of connection both give nullptr and leave every value at -1.
  auto* tcp = conn ? dynamic_cast<common::net::TcpConn*>(conn->get()) : nullptr;
  if (!tcp) co_return values;
  for (size_t i = 0; i < options.size(); ++i) {
    socklen_t len = sizeof values[i];
    ::getsockopt(tcp->Socket().native_handle(), options[i].first, options[i].second, &values[i], &len);
  }
  co_return values;
}

// The options of the socket under a connection that `l` accepts; -1 for each when nothing was
// accepted.
std::vector<int> AcceptedOptions(asio::io_context& io, common::net::Listener& l, SocketOptions options) {
  return testkit::RunTask(io, AcceptAndGet(l, std::move(options)));
}

// The keep-alive options of the socket under a connection that `l` accepts.
struct KeepAlive {
  // The durations are in seconds, the unit of TCP_KEEPIDLE and TCP_KEEPINTVL.
  int on, idle, interval;
  bool operator==(const KeepAlive&) const = default;
};

KeepAlive AcceptedKeepAlive(asio::io_context& io, common::net::Listener& l) {
  // The order of this list must match the order of the fields in KeepAlive, as the values are
  // copied by position.
  const auto v = AcceptedOptions(
      io, l, {{SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_KEEPIDLE}, {IPPROTO_TCP, TCP_KEEPINTVL}});
  return {v[0], v[1], v[2]};
}

// Small writes of an accepted connection go out at once (TCP_NODELAY, set on the listening socket and
// inherited, or set after the accept).
TEST(Listen, AcceptedConnectionsHaveNoDelay) {
  // One explicit context runs both the opening and the accepting, as the listener's socket stays
  // tied to the executor it was opened on. Declared first, it is destroyed after the listener.
  asio::io_context io;
  auto l = testkit::RunTask(io, Listen("tcp4", "127.0.0.1:0"));
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(AcceptedOptions(io, **l, {{IPPROTO_TCP, TCP_NODELAY}}).front(), 1);
  (void)(*l)->Close();
}

TEST(Listen, ChangedKeepAliveSettingsReachSocketsOfListenersOpenedAfterwards) {
  namespace keepalive = component::keepalive;
  using namespace std::chrono_literals;
  asio::io_context io;
  auto open = [&io] {
    auto l = testkit::RunTask(io, Listen("tcp4", "127.0.0.1:0"));
    EXPECT_TRUE(l) << l.error().Text();
    return l ? *l : nullptr;
  };
  // Each change is applied by a task of its own, so a new listener shows it after a while.
  auto eventually = [&](KeepAlive want) {
    KeepAlive got{};
    // Each attempt opens a new listener, because one that is already open would never show the
    // change.
    bool ok = testkit::Eventually([&] {
      auto l = open();
      // Returning true ends the polling: the failed Listen is already recorded in open, and
      // retrying would only repeat it.
      if (!l) return true;
      got = AcceptedKeepAlive(io, *l);
      (void)l->Close();
      return got == want;
    });
    EXPECT_TRUE(ok) << "accepted socket has on=" << got.on << " idle=" << got.idle
                    << " interval=" << got.interval;
  };
  (void)Tfo();  // the listen configuration exists, so only the change notification can update it

  // Two different values, neither of them the 15 seconds expected for unset durations, so a mix-up
  // of idle and interval or a fallback to the default would be noticed. All three settings are
  // assigned before Emit, so whatever reacts to the notification finds them complete.
  keepalive::KeepAliveIdle = 37s;
  keepalive::KeepAliveInterval = 11s;
  keepalive::DisableKeepAlive = false;
  keepalive::DisableKeepAliveChanged.Emit(false);
  eventually({1, 37, 11});
  // Kept open across the next change to show that a listener's settings are fixed when it is
  // opened.
  auto before = open();
  ASSERT_TRUE(before);

  keepalive::DisableKeepAlive = true;
  keepalive::DisableKeepAliveChanged.Emit(true);
  KeepAlive off = {0, -1, -1};
  {
    bool ok = testkit::Eventually([&] {
      auto l = open();
      if (!l) return true;
      off = AcceptedKeepAlive(io, *l);
      (void)l->Close();
      // Only the switch is compared; with keep-alive off the idle and interval values have no
      // effect.
      return off.on == 0;
    });
    EXPECT_TRUE(ok);
  }
  // An open listener keeps the settings it was opened with.
  EXPECT_EQ(AcceptedKeepAlive(io, *before), (KeepAlive{1, 37, 11}));
  (void)before->Close();

  // Zero durations stand for the default, so accepted sockets must show 15 and 15. This also takes
  // the test's own values out of the shared settings.
  keepalive::KeepAliveIdle = 0s;
  keepalive::KeepAliveInterval = 0s;
  keepalive::DisableKeepAlive = false;
  keepalive::DisableKeepAliveChanged.Emit(false);
  eventually({1, 15, 15});
}

// A private directory for socket files, removed with what is in it.
struct PipeDir {
  PipeDir() {
    // mkdtemp writes the generated name over the six X characters, so it needs a mutable buffer,
    // and path is taken from what it returns.
    std::string t = (std::filesystem::temp_directory_path() / "pipe-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~PipeDir() { std::filesystem::remove_all(path); }
  std::string At(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// Sets (or, with nullptr, unsets) the descriptor setting for a scope.
struct SddlEnv {
  explicit SddlEnv(const char* v) {
    if (v) {
      ::setenv("LISTEN_NAMEDPIPE_SDDL", v, 1);
    } else {
      ::unsetenv("LISTEN_NAMEDPIPE_SDDL");
    }
  }
  // Unsets the variable and does not restore an earlier value, so two of these must not overlap in
  // nested scopes.
  ~SddlEnv() { ::unsetenv("LISTEN_NAMEDPIPE_SDDL"); }
};

// One bit above everything st_mode uses for type and permissions, so no real mode can equal it.
constexpr uint32_t kNoSocket = 01000000;

// The permission bits of the socket file at `path`, or kNoSocket.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink that points to a socket still counts as no socket.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return kNoSocket;
  return st.st_mode & 07777;
}

// Rights are combined per entry and land in the group and others digits: GR alone gives 0600 | 044
// = 0644, FW gives 0622, GW with GR gives 0666. Entries for the owner, SY or BA leave 0600 as it
// is.
TEST(NamedPipeMode, Table) {
  struct Case {
    std::string sddl;
    uint32_t want;  // 0: an error
  } cases[] = {
      {"", 0600},
      {"D:PAI(A;OICI;GWGR;;;BU)(A;OICI;GWGR;;;SY)", 0666},
      {"D:", 0600},
      {"D:P(A;;GA;;;OW)(A;;FA;;;SY)(A;;GA;;;BA)", 0600},
      {"D:(A;;GR;;;WD)", 0644},
      {"D:AR(A;;FW;;;AU)", 0622},
      {"D:(A;OICIIO;GA;;;WD)", 0600},  // inherit-only: not for the file itself
      {"O:BAD:(A;;GA;;;WD)", 0},
      {"D:(D;;GA;;;WD)", 0},
      {"D:(A;;GA;;;S-1-5-32-545)", 0},
      {"D:(A;;0x1f01ff;;;WD)", 0},
      {"D:(A;;;;;WD)", 0},
      {"D:(A;;GA;;;WD", 0},
      {"D:(A;;GA;;;WD)x", 0},
      {"D:(OA;;GA;4c164200-20c0-11d0-a768-00aa006e0529;;WD)", 0},
      {"D:(A;XX;GA;;;WD)", 0},
      {"D:NO_ACCESS_CONTROL", 0},
      {"garbage", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    auto m = NamedPipeMode(c.sddl);
    // Zero can stand for an error because every successful mapping contains at least the owner's
    // 0600.
    if (c.want == 0) {
      ASSERT_FALSE(m) << std::oct << *m;
      EXPECT_TRUE(m.error().Text().starts_with("invalid security descriptor \"")) << m.error().Text();
    } else {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(*m, c.want) << std::oct << *m;
    }
  }
}

TEST(NamedPipe, ExchangesBytesThroughASocketWithTheDescribedMode) {
  PipeDir dir;
  const std::string path = dir.At("core.sock");
  struct Case {
    const char* sddl;  // nullptr: unset
    uint32_t mode;
  } cases[] = {
      {nullptr, 0600},
      {"", 0600},
      {"D:(A;;GRGW;;;BU)", 0666},
      {"D:(A;;GR;;;WD)", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl ? c.sddl : "(unset)");
    // Has to exist before ListenNamedPipe runs, which reads the variable on each call. A null
    // pointer and an empty string are separate rows, as unset and empty must both give 0600.
    SddlEnv env(c.sddl);
    testkit::RunTask([&]() -> asio::awaitable<void> {
      auto l = co_await ListenNamedPipe(path);
      EXPECT_TRUE(l) << l.error().Text();
      if (!l) co_return;
      EXPECT_EQ(ModeOf(path), c.mode) << std::oct << ModeOf(path);
      EXPECT_EQ((*l)->ListenAddr().String(), path);
      // Completes from the listen backlog, before Accept is called, so one coroutine can play both
      // sides.
      auto client = co_await DialNamedPipe(path);
      EXPECT_TRUE(client) << client.error().Text();
      auto server = co_await (*l)->Accept();
      EXPECT_TRUE(server) << server.error().Text();
      if (client && server) {
        EXPECT_TRUE(co_await testkit::WriteText(*client, "ping"));
        auto ping = co_await testkit::ReadText(*server, 16);
        EXPECT_EQ(ping.value_or("(failed)"), "ping");
        EXPECT_TRUE(co_await testkit::WriteText(*server, "pong"));
        auto pong = co_await testkit::ReadText(*client, 16);
        EXPECT_EQ(pong.value_or("(failed)"), "pong");
        // The accepted side calls the socket path its local address; it is the client that has no
        // name.
        EXPECT_EQ((*server)->LocalAddr().String(), path);
      }
      // Closing removes the socket file; a new client is refused.
      EXPECT_TRUE((*l)->Close());
      EXPECT_FALSE(co_await (*l)->Accept());
      EXPECT_EQ(ModeOf(path), kNoSocket);
      EXPECT_FALSE(co_await DialNamedPipe(path));
    }());
  }

  // A descriptor that cannot be mapped fails before anything is made.
  SddlEnv env("D:(A;;GA;;;S-1-1-0)");
  auto bad = testkit::RunTask(ListenNamedPipe(path));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "invalid security descriptor \"D:(A;;GA;;;S-1-1-0)\": trustee cannot be mapped");
  // symlink_status does not follow links, so even a dangling link left at the path would be
  // noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

// A Unix socket bound at `path`; listening when asked, else left as a dead socket file.
int BoundSocket(const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure is zeroed first, so the copied path is terminated as long as it is shorter than
  // sun_path. The callers use short names in a temporary directory.
  std::memcpy(a.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  // The caller owns the descriptor. Closing it does not remove the file, and that is how the dead
  // socket of the next test is made.
  return fd;
}

TEST(NamedPipe, ReplacesOnlyADeadSocketAtItsPath) {
  PipeDir dir;
  auto write_file = [](const std::string& p, const std::string& text) { std::ofstream(p) << text; };
  auto read_file = [](const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string target = dir.At("target.txt");
  write_file(target, "keep me");

  struct Case {
    std::string name;
    // make sets up the path before listening and check looks at it afterwards. A null check, as
    // for the dead socket, leaves only the outcome and the mode to be verified.
    std::function<void(const std::string&)> make;  // what is at the path beforehand
    bool ok;
    std::function<void(const std::string&)> check;  // what must hold afterwards
  } cases[] = {
      {"dead socket", [](const std::string& p) { ::close(BoundSocket(p, false)); }, true, nullptr},
      {"regular file", [&](const std::string& p) { write_file(p, "data"); }, false,
       [&](const std::string& p) { EXPECT_EQ(read_file(p), "data"); }},
      {"symlink to a file", [&](const std::string& p) { std::filesystem::create_symlink(target, p); }, false,
       [&](const std::string& p) {
         EXPECT_TRUE(std::filesystem::is_symlink(p));
         EXPECT_EQ(read_file(target), "keep me");
       }},
      {"dangling symlink",
       [&](const std::string& p) { std::filesystem::create_symlink(dir.At("nowhere"), p); }, false,
       [&](const std::string& p) {
         EXPECT_TRUE(std::filesystem::is_symlink(p));
         EXPECT_FALSE(std::filesystem::exists(dir.At("nowhere")));
       }},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, false,
       [](const std::string& p) { EXPECT_TRUE(std::filesystem::is_directory(p)); }},
  };
  SddlEnv env(nullptr);
  // The listeners' executor outlives them.
  asio::io_context io;
  auto listen = [&io](const std::string& p) { return testkit::RunTask(io, ListenNamedPipe(p)); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.At("p");
    c.make(path);
    auto l = listen(path);
    EXPECT_EQ(static_cast<bool>(l), c.ok) << (l ? "" : l.error().Text());
    if (l) {
      // No descriptor is set, so the replacement socket has the owner-only mode whatever the dead
      // one had.
      EXPECT_EQ(ModeOf(path), 0600u);
      (void)(*l)->Close();
    } else {
      EXPECT_EQ(l.error().Text(), "named pipe \"" + path + "\": exists and is not a socket");
    }
    if (c.check) c.check(path);
    // Every row uses the same path, so it is cleared for the next one. For a symlink this removes
    // the link and leaves its target, which later rows may still need.
    std::filesystem::remove_all(path);
  }

  // A socket somebody listens on is left to them.
  const std::string path = dir.At("live");
  // Kept open during the attempt, so the probe made by ListenNamedPipe finds a live listener and
  // must leave the file in place.
  int live = BoundSocket(path, true);
  auto l = listen(path);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "named pipe \"" + path + "\": in use by another listener");
  EXPECT_NE(ModeOf(path), kNoSocket);
  ::close(live);

  // A path the socket address cannot hold.
  auto long_path = listen(dir.At(std::string(120, 'x')));
  ASSERT_FALSE(long_path);
  EXPECT_TRUE(long_path.error().Text().ends_with(": path too long")) << long_path.error().Text();
}

// The accepted end of a named pipe under the stream contract, the dialled end as its peer.
struct NamedPipeStreams : testkit::SocketTraits {
  static testkit::StreamPair Make(const asio::any_io_executor& ex) {
    // Shared by all pairs and removed at program exit; the counter gives each pair its own path,
    // so pairs never meet at the same socket file.
    static PipeDir dir;
    static std::atomic<int> n{0};
    const std::string path = dir.At("s" + std::to_string(n++));
    auto make = [path]() -> asio::awaitable<testkit::StreamPair> {
      auto l = co_await ListenNamedPipe(path);
      if (!l) throw std::runtime_error(l.error().Text());
      auto client = co_await DialNamedPipe(path);
      auto server = co_await (*l)->Accept();
      (void)(*l)->Close();
      if (!client || !server) throw std::runtime_error("named pipe pair");
      co_return testkit::StreamPair{*server, *client};
    };
    // Blocks until the pair is ready, so some other thread must be running ex. The coroutine runs
    // on a strand, which the sockets take as their executor, and an exception thrown in make comes
    // out of get() here.
    return asio::co_spawn(asio::make_strand(ex), make(), asio::use_future).get();
  }
};

}  // namespace
}  // namespace listener::serve

namespace testkit {
namespace {

// The macro looks the suite up in the enclosing namespace, which is why this stands in testkit and
// not beside the traits type.
INSTANTIATE_TYPED_TEST_SUITE_P(NamedPipe, ConnContract, ::testing::Types<listener::serve::NamedPipeStreams>);

}  // namespace
}  // namespace testkit
