// mieru sessions over UDP: two underlays over an in-memory link that drops, reorders and repeats
// datagrams; the client against the server on loopback sockets at each multiplexing level and
// handshake mode; and datagrams the server must not answer (a wrong password, a replayed open).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <set>

#include "common/net/udp_conn.h"
#include "common/sync/event.h"
#include "common/sync/parker.h"
#include "test/kit/run.h"
#include "transport/mieru/client.h"
#include "transport/mieru/server.h"
#include "transport/mieru/udp_underlay.h"
#include "transport/socks5/stream.h"

namespace transport::mieru {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::Task;

// A whole number of minutes, 28333334 * 60, so the kNow / 60 used as a timestamp below loses
// nothing. Keys and clocks on both sides come from this one value, so the ends agree whatever the
// real time is.
constexpr int64_t kNow = 1700000040;

// Freezes the time used for timestamps; resends, idle times and deadlines still run on the steady
// clock.
Clock FixedClock(int64_t t) {
  return [t] { return t; };
}

// What a link does with the n-th datagram written on it (from 0).
enum class Fate { Pass, Drop, Twice, Late };  // Late: after the next one
using FateFunc = std::function<Fate(uint64_t n)>;

// One end of an in-memory datagram link; the fate function of the writing end decides each datagram.
class LinkEnd final : public net::PacketConn {
 public:
  // The parker is what a suspended ReadFrom waits on; Deliver and Close notify it.
  LinkEnd(net::Socksaddr self, const asio::any_io_executor& ex)
      : self_(std::move(self)), parker_(std::make_shared<common::sync::Parker>(ex)) {}

  // Each end refers to the other weakly, so the two form no ownership cycle and the caller has to
  // hold both. The fate function is copied into both ends and each counts its own writes, so a
  // stateless function gives both directions the same pattern.
  static std::pair<std::shared_ptr<LinkEnd>, std::shared_ptr<LinkEnd>> Pair(const asio::any_io_executor& ex,
                                                                            net::Socksaddr a,
                                                                            net::Socksaddr b, FateFunc fate) {
    auto x = std::make_shared<LinkEnd>(std::move(a), ex);
    auto y = std::make_shared<LinkEnd>(std::move(b), ex);
    x->other_ = y;
    y->other_ = x;
    x->fate_ = fate;
    y->fate_ = fate;
    return {x, y};
  }

  // Looks at the inbox again after every wake-up and releases the lock before it waits. Closed is
  // tested first, so datagrams still queued at Close are not handed out.
  Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto parker = parker_;
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (closed_) co_return common::Fail(common::errors::ErrClosed);
        if (!inbox_.empty()) {
          auto d = std::move(inbox_.front());
          inbox_.pop_front();
          // A datagram longer than the buffer is cut and its tail is lost, as on a real UDP
          // socket.
          const size_t n = std::min(buf.size(), d.size());
          std::copy_n(d.begin(), n, buf.begin());
          // One stored source address is enough, because only the paired end delivers here.
          co_return ReadResult{n, from_};
        }
      }
      (void)co_await parker->Wait();
    }
  }

  // Reports the full size for every fate, even a drop, so the sender learns of a loss only through
  // missing answers. The destination is ignored: a link has one other end.
  Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::Socksaddr&) override {
    auto other = other_.lock();
    if (!other) co_return buf.size();
    std::vector<uint8_t> d(buf.begin(), buf.end());
    std::vector<std::vector<uint8_t>> out;
    {
      std::lock_guard l(mu_);
      // Without a fate function every datagram passes and nothing is counted.
      switch (fate_ ? fate_(written_++) : Fate::Pass) {
        case Fate::Pass:
          out.push_back(std::move(d));
          break;
        case Fate::Drop:
          break;
        case Fate::Twice:
          out.push_back(d);
          out.push_back(std::move(d));
          break;
        // Nothing is delivered now. A held datagram waits for a later write that is not itself
        // Late; the resends of the sessions under test supply one.
        case Fate::Late:
          held_.push_back(std::move(d));
          co_return buf.size();
      }
      // Held datagrams follow the current one: with Late, Late, Pass for datagrams 0, 1 and 2 the
      // peer gets 2, 0, 1. A dropped datagram releases them too.
      for (auto& h : held_) out.push_back(std::move(h));
      held_.clear();
    }
    // Called after mu_ is released: Deliver takes the other end's lock, and two ends writing at
    // once while holding their own would deadlock.
    other->Deliver(std::move(out), self_);
    co_return buf.size();
  }

  // Wakes a waiting reader, which then fails with ErrClosed; this is how the read loops in the
  // tests end.
  common::Result<void> Close() override {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    parker_->Notify();
    return {};
  }
  net::Addr LocalAddr() const override { return net::Addr("udp", self_); }
  // Deadlines are accepted and ignored, so a read on a link ends only with a datagram or Close.
  common::Result<void> SetDeadline(net::Deadline) override { return {}; }
  common::Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  common::Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  // Runs on the receiving end, called by the writing one. An empty batch after a drop still
  // notifies, which is harmless since ReadFrom checks the inbox again.
  void Deliver(std::vector<std::vector<uint8_t>> ds, const net::Socksaddr& from) {
    {
      std::lock_guard l(mu_);
      for (auto& d : ds) inbox_.push_back(std::move(d));
      from_ = from;
    }
    parker_->Notify();
  }

  const net::Socksaddr self_;
  std::shared_ptr<common::sync::Parker> parker_;
  std::weak_ptr<LinkEnd> other_;
  FateFunc fate_;
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> inbox_;
  std::vector<std::vector<uint8_t>> held_;
  net::Socksaddr from_;
  uint64_t written_ = 0;
  bool closed_ = false;
};

// Gives either all n bytes or the error, with no partial result. The string lives in the
// coroutine's frame, so the span into it stays valid while the read is suspended.
Task<common::Result<std::string>> ReadExactly(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = socks5::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(s.data()), n));
  auto got = co_await std::move(r);
  if (!got) co_return common::Fail(got.error());
  co_return s;
}

// Takes the connection and the bytes by value, because it is spawned detached and must own both
// while it runs. A failed write is not reported here; the test sees it as a read that comes up
// short.
Task<void> WriteAll(net::ConnPtr c, std::string s) { (void)co_await c->Write(testkit::Bytes(s)); }

// Ends at the first failed read or write, so the peer's close, seen here as the end of the stream,
// also closes this side. Holding the pointer by value keeps the session alive until then.
Task<void> Echo(SessionConnPtr s) {
  std::vector<uint8_t> buf(5000);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    auto w = co_await s->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)s->Close();
}

// Waits in small real steps until `cond` holds; false after a generous bound.
Task<bool> Until(std::function<bool()> cond) {
  // 20000 sleeps of at least 1 ms allow 20 seconds or more. The condition is evaluated once more
  // at the end, so success during the last sleep still counts.
  for (int i = 0; i < 20000 && !cond(); ++i) co_await testkit::Sleep(std::chrono::milliseconds(1));
  co_return cond();
}

// A fixed, aperiodic sequence in 0-99: a periodic pattern could lose every resend of one segment.
uint64_t Percent(uint64_t n) {
  // With n alone, n = 0 would hash to 0, and the lossy cases below would always hit the very first
  // datagram.
  uint64_t h = (n + 1) * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  return h % 100;
}

// Runs a real client underlay against a server peer wired by hand: one loop reads the link, opens
// each datagram and passes it to Handle. Each case must give the same bytes back and a single
// accepted session, whatever the link does.
TEST(MieruUdpSession, EchoOverAnUnreliableLink) {
  struct Case {
    const char* name;
    FateFunc fate;
  } cases[] = {
      {"clean", nullptr},
      {"one in five lost", [](uint64_t n) { return Percent(n) < 20 ? Fate::Drop : Fate::Pass; }},
      {"one in three late", [](uint64_t n) { return Percent(n) < 33 ? Fate::Late : Fate::Pass; }},
      {"one in four twice", [](uint64_t n) { return Percent(n) < 25 ? Fate::Twice : Fate::Pass; }},
      {"all of it",
       [](uint64_t n) {
         // Splits 0-99 into bands: 0-14 dropped, 15-29 late, 30-44 twice, and the remaining 55
         // pass.
         const uint64_t k = Percent(n);
         return k < 15 ? Fate::Drop : k < 30 ? Fate::Late : k < 45 ? Fate::Twice : Fate::Pass;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      const net::Socksaddr client_addr{common::IP::V4(127, 0, 0, 1), {}, 40000};
      // The client's Run ignores datagrams whose source is not the server address it was given, so
      // the link's far end has to carry exactly this one.
      const net::Socksaddr server_addr{common::IP::V4(127, 0, 0, 2), {}, 2000};
      auto [a, b] = LinkEnd::Pair(ex, client_addr, server_addr, c.fate);
      const Key key = DeriveKey(HashPassword("alice", "secret"), RoundToSlot(kNow));
      UdpOptions opts;
      // Short, so that losses are repaired quickly: the resend timer then ticks every 4 / 4 = 1
      // ms.
      opts.rto = std::chrono::milliseconds(4);
      opts.idle_timeout = std::chrono::milliseconds(20);
      auto client = UdpUnderlay::NewClient(a, server_addr, key, "alice", FixedClock(kNow), opts);
      client->Start(ex);
      auto client_done = std::make_shared<common::sync::Event>();
      // The lambda captures nothing and takes its values as parameters, which are copied into the
      // coroutine's frame. Captures would live in the temporary lambda and be gone once this
      // statement ends.
      asio::co_spawn(
          ex,
          [](UdpUnderlayPtr u, std::shared_ptr<common::sync::Event> done) -> Task<void> {
            (void)co_await u->Run();
            done->Set();
          }(client, client_done),
          asio::detached);
      auto users = std::make_shared<std::vector<std::string>>();
      // Success is reported whatever the link did with the datagram, so the peer has to notice
      // losses by itself.
      auto send = [b = b, client_addr](std::vector<uint8_t> d) -> Task<common::Result<void>> {
        (void)co_await b->WriteTo(d, client_addr);
        co_return common::Result<void>{};
      };
      // The peer exists before the first open arrives, so it gets no idle time.
      UdpOptions peer_opts = opts;
      peer_opts.idle_timeout = {};
      auto peer = UdpUnderlay::NewServerPeer(send, key, "alice", b->LocalAddr(), a->LocalAddr(),
                                             FixedClock(kNow), peer_opts, [ex, users](SessionConnPtr s) {
                                               // The name is read before s is moved into Echo on
                                               // the next line.
                                               users->push_back(s->User());
                                               asio::co_spawn(ex, Echo(std::move(s)), asio::detached);
                                             });
      // Needed before the first datagram: Handle spawns the pump of a new session on the executor
      // stored here, and no resend happens without the timer.
      peer->Start(ex);
      asio::co_spawn(
          ex,
          [](std::shared_ptr<LinkEnd> b, UdpUnderlayPtr peer, Key key) -> Task<void> {
            std::vector<uint8_t> buf(2048);
            for (;;) {
              // The loop ends when b is closed. Handle is awaited, so the peer deals with one
              // datagram at a time.
              auto r = co_await b->ReadFrom(buf);
              if (!r) co_return;
              auto seg = OpenDatagram(key, std::span<const uint8_t>(buf.data(), r->n));
              if (seg) co_await peer->Handle(std::move(*seg));
            }
          }(b, peer, key),
          asio::detached);

      const NetAddrSpec dst{"echo.test", {}, 80, "tcp"};
      auto request = *EncodeRequest(1, dst);
      auto s = co_await client->OpenSession(std::move(request));
      EXPECT_TRUE(s);
      if (!s) co_return;
      auto bg = common::Context::Background();
      // On a lossy link the open or its response may be lost, so this also depends on the open
      // being resent.
      EXPECT_TRUE(co_await (*s)->WaitOpened(bg));
      // Many datagrams each way, more than one window of them.
      std::string big(300000, '\0');
      // i * 31 alone repeats every 256 bytes; the i / 1000 term breaks that. Bytes 0 and 256 are
      // both 0 but byte 1024 is 1, so a misplaced, lost or doubled segment shows up in the
      // comparison.
      for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 1000);
      // Written in the background while this coroutine reads. Writing it all first would stall:
      // the unread echo fills the client's window, the echo loop blocks on its write and stops
      // reading, and the client's own window never reopens.
      asio::co_spawn(ex, WriteAll(*s, big), asio::detached);
      auto back = co_await ReadExactly(**s, big.size());
      EXPECT_TRUE(back && *back == big);
      // Exactly one entry: copies of the open, whether resent or doubled by the link, made no
      // second session.
      EXPECT_EQ(*users, std::vector<std::string>{"alice"});
      (void)(*s)->Close();
      // The close reaches the server's session, whose echo then ends too; the client goes idle and
      // closes.
      (void)co_await client_done->Wait();
      auto peer_idle = [&] { return peer->ActiveSessions() == 0; };
      // The peer's session leaves the table when the close request arrives, which may take
      // resends, hence the polling.
      EXPECT_TRUE(co_await Until(peer_idle));
      (void)peer->Close();
      (void)a->Close();
      (void)b->Close();
    });
  }
}

// With no answer at all, the open must run out of resends, and the waiter and the reader must both
// be told.
TEST(MieruUdpSession, SilentPeerEndsTheSession) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const net::Socksaddr client_addr{common::IP::V4(127, 0, 0, 1), {}, 40000};
    const net::Socksaddr server_addr{common::IP::V4(127, 0, 0, 2), {}, 2000};
    // Every datagram is lost.
    auto [a, b] = LinkEnd::Pair(ex, client_addr, server_addr, [](uint64_t) { return Fate::Drop; });
    UdpOptions opts;
    // The waits between sends double up to the cap, 1, 2, 4, 4 ms and so on, so the allowed number
    // of resends is used up quickly.
    opts.rto = std::chrono::milliseconds(1);
    opts.max_rto = std::chrono::milliseconds(4);
    auto client = UdpUnderlay::NewClient(a, server_addr, Key{}, "alice", FixedClock(kNow), opts);
    client->Start(ex);
    asio::co_spawn(
        ex, [](UdpUnderlayPtr u) -> Task<void> { (void)co_await u->Run(); }(client), asio::detached);
    const NetAddrSpec dst{"a.test", {}, 80, "tcp"};
    auto request = *EncodeRequest(1, dst);
    auto s = co_await client->OpenSession(std::move(request));
    // Opening succeeds although the datagram was lost, because it means sent and not answered. The
    // failure appears in WaitOpened.
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto bg = common::Context::Background();
    // Removing the session sets the opened event without marking it opened, so the wait ends with
    // an error instead of hanging.
    auto opened = co_await (*s)->WaitOpened(bg);
    EXPECT_FALSE(opened);
    uint8_t buf[8];
    // The pump passes the reason for the removal on to the pipe, so the reader gets the timeout
    // itself and not a plain end of stream.
    auto r = co_await (*s)->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrUdpSessionTimedOut)) << r.error().Text();
    }
    EXPECT_EQ(client->ActiveSessions(), 0u);
    (void)client->Close();
    (void)b->Close();
  });
}

// What the server's accept loop saw. The ports are a set, so its size is the number of distinct
// client sockets, which is the number of underlays; the two vectors keep the order of acceptance.
struct Served {
  std::set<uint16_t> client_ports;
  std::vector<std::string> users;
  std::vector<std::string> domains;
};

// Ends at the first failed Accept. The server is borrowed, so it has to outlive this loop.
Task<void> EchoSessions(Server* server, std::shared_ptr<Served> served) {
  for (;;) {
    auto a = co_await server->Accept();
    if (!a) co_return;
    served->users.push_back(a->stream->User());
    served->domains.push_back(a->request.domain);
    if (auto ap = a->stream->RemoteAddr().ToAddrPort()) served->client_ports.insert(ap->Port());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](SessionConnPtr s) -> Task<void> {
          const net::Socksaddr bound{common::IP::V4(0, 0, 0, 0), {}, 0};
          // The reply must come before any echoed byte, since both travel in the same stream.
          auto w = co_await WriteSocks5Reply(*s, 0, bound);
          if (w) co_await Echo(s);
        }(a->stream),
        asio::detached);
  }
}

// Port 0 lets the system choose a free one, so tests running side by side do not collide.
Task<common::Result<net::PacketConnPtr>> LoopbackUdp() {
  auto ex = co_await asio::this_coro::executor;
  auto pc = net::UDPConn::Listen(ex, common::AddrPort(common::IP::V4(127, 0, 0, 1), 0));
  if (!pc) co_return common::Fail(pc.error());
  co_return net::PacketConnPtr(std::move(*pc));
}

ServerConfig UdpServerConfig() {
  ServerConfig cfg;
  cfg.bindings.push_back(PortBinding{1, {}, TransportProtocol::UDP});  // the socket picks its own port
  cfg.users = {{"alice", "secret"}, {"bob", "hunter2"}};
  // The requested address is ignored, so port 1 of the binding is not what gets bound; the tests
  // take the real port from PortOf.
  cfg.listen_packet = [](common::Context, std::string, std::string) { return LoopbackUdp(); };
  cfg.now = FixedClock(kNow);
  return cfg;
}

ClientConfig UdpClientConfig(uint16_t port, std::string user, std::string password, MultiplexingLevel level,
                             HandshakeMode mode) {
  ClientConfig cfg;
  cfg.profile.user_name = std::move(user);
  cfg.profile.password = std::move(password);
  cfg.profile.servers.push_back(
      ServerEndpoint{"127.0.0.1", {}, {PortBinding{port, {}, TransportProtocol::UDP}}});
  cfg.profile.multiplexing = level;
  cfg.profile.handshake = mode;
  // Fails on purpose: a client that fell back to TCP would break the test instead of passing
  // unnoticed.
  cfg.dialer = [](common::Context, std::string, std::string) -> Task<common::Result<net::ConnPtr>> {
    co_return common::Fail("no TCP here");
  };
  // Every call makes a new socket with its own port, and this is what lets the server side tell
  // underlays apart by port.
  cfg.packet_dialer = [](common::Context, std::string, std::string, std::string) { return LoopbackUdp(); };
  cfg.now = FixedClock(kNow);
  return cfg;
}

// Valid after a successful Start; the config has one binding, so the first address is the one
// wanted.
uint16_t PortOf(const Server& s) { return s.ListenAddrs().front().Endpoint().port; }

TEST(MieruUdpSession, ClientAndServerAtEachLevelAndMode) {
  struct Case {
    MultiplexingLevel level;
    HandshakeMode mode;
    // With multiplexing off each session has a socket of its own, hence 3; at the other levels the
    // three share one.
    size_t underlays;  // for three sessions open at once
  } cases[] = {
      {MultiplexingLevel::Off, HandshakeMode::Standard, 3},
      {MultiplexingLevel::Low, HandshakeMode::NoWait, 1},
      {MultiplexingLevel::High, HandshakeMode::Standard, 1},
  };
  for (const auto& c : cases) {
    testkit::RunCo([&]() -> Task<void> {
      Server server;
      EXPECT_TRUE(server.Store(UdpServerConfig()));
      EXPECT_TRUE(co_await server.Start());
      auto served = std::make_shared<Served>();
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, EchoSessions(&server, served), asio::detached);
      Client client;
      EXPECT_TRUE(client.Store(UdpClientConfig(PortOf(server), "bob", "hunter2", c.level, c.mode)));
      EXPECT_TRUE(client.Start());
      std::vector<net::ConnPtr> conns;
      // All three connections stay open until the end, so no later session can take over the
      // underlay of a finished one.
      for (int i = 0; i < 3; ++i) {
        const NetAddrSpec dst{"origin" + std::to_string(i) + ".test", {}, 80, "tcp"};
        auto bg = common::Context::Background();
        auto conn = co_await client.DialContext(bg, dst);
        if (!conn) ADD_FAILURE() << conn.error().Text();
        if (!conn) co_return;
        conns.push_back(*conn);
      }
      for (auto& conn : conns) {
        EXPECT_TRUE(co_await conn->Write(testkit::Bytes("ping")));
        auto back = co_await ReadExactly(*conn, 4);
        EXPECT_TRUE(back && *back == "ping");
      }
      const std::string big(100000, 'x');
      // Sends a large transfer through the middle session while its neighbours stay open; as
      // above, writing and reading overlap so that the windows cannot stall.
      asio::co_spawn(ex, WriteAll(conns[1], big), asio::detached);
      auto back = co_await ReadExactly(*conns[1], big.size());
      EXPECT_TRUE(back && *back == big);
      // Every connection has echoed by now, and a session is recorded before its echo starts, so
      // all three are in the set.
      EXPECT_EQ(served->client_ports.size(), c.underlays);
      EXPECT_EQ(served->users, (std::vector<std::string>{"bob", "bob", "bob"}));
      EXPECT_EQ(served->domains[2], "origin2.test");
      for (auto& conn : conns) (void)conn->Close();
      (void)client.Stop();
      (void)server.Stop();
    });
  }
}

// The open of session `id` toward example.test as one datagram of a client with this password.
std::vector<uint8_t> OpenDatagramOf(std::string_view user, std::string_view password, uint32_t id,
                                    uint8_t nonce_fill) {
  Nonce nonce{};
  // A fixed nonce makes the datagram reproducible, and each call in the test passes a different
  // fill. The hint is applied afterwards because it changes the nonce, and a later fill would wipe
  // it out.
  nonce.fill(nonce_fill);
  ApplyUserHint(nonce, user);
  Metadata m;
  m.type = ProtocolType::OpenSessionRequest;
  // In minutes: 1700000040 / 60 = 28333334, which agrees with the server's fixed clock.
  m.timestamp = static_cast<uint32_t>(kNow / 60);
  m.session_id = id;
  const Key key = DeriveKey(HashPassword(user, password), RoundToSlot(kNow));
  return SealDatagram(key, nonce, m, *EncodeRequest(1, NetAddrSpec{"example.test", {}, 80, "tcp"}), {}, {});
}

// What came back for a datagram: every datagram, and the open responses among those that open
// under the key.
struct Answers {
  size_t datagrams = 0;
  size_t open_responses = 0;
};
// Sends `d` from `pc` and counts the answers until a short wait runs out; with `served`, the wait
// is long and ends at the first open response (a silent server is only ever seen through the short
// wait, a server that answers is waited for as long as it takes).
Task<Answers> Send(net::PacketConn& pc, uint16_t port, const std::vector<uint8_t>& d, const Key& key,
                   bool served = false) {
  const net::Socksaddr to{common::IP::V4(127, 0, 0, 1), {}, port};
  (void)co_await pc.WriteTo(d, to);
  const auto wait = served ? std::chrono::milliseconds(20000) : std::chrono::milliseconds(300);
  (void)pc.SetReadDeadline(std::chrono::steady_clock::now() + wait);
  Answers a;
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = co_await pc.ReadFrom(buf);
    if (!r) break;
    // Counted before decryption, so an answer under some other key still breaks an expectation of
    // zero datagrams.
    ++a.datagrams;
    auto seg = OpenDatagram(key, std::span<const uint8_t>(buf.data(), r->n));
    if (seg && seg->meta.type == ProtocolType::OpenSessionResponse) ++a.open_responses;
    // Later datagrams of the session stay in the socket, and a following Send on the same socket
    // may count them.
    if (served && a.open_responses > 0) break;
  }
  (void)pc.SetReadDeadline({});
  // The deadline was cleared above, so it does not carry over to the next use of the socket.
  co_return a;
}

TEST(MieruUdpSession, ServerIgnoresWrongKeysAndReplays) {
  testkit::RunCo([&]() -> Task<void> {
    Server server;
    EXPECT_TRUE(server.Store(UdpServerConfig()));
    EXPECT_TRUE(co_await server.Start());
    auto served = std::make_shared<Served>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, EchoSessions(&server, served), asio::detached);
    const uint16_t port = PortOf(server);
    const Key key = DeriveKey(HashPassword("alice", "secret"), RoundToSlot(kNow));
    std::vector<net::PacketConnPtr> socks;
    // Separate sockets keep the answers to one case from being counted in another.
    for (int i = 0; i < 4; ++i) {
      auto pc = co_await LoopbackUdp();
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      socks.push_back(*pc);
    }
    const auto d1 = OpenDatagramOf("alice", "guess", 1, 1);
    // The key passed here is alice's real one and serves just to open answers; the datagram itself
    // was sealed with a key from the wrong password.
    auto wrong = co_await Send(*socks[0], port, d1, key);
    EXPECT_EQ(wrong.datagrams, 0u);
    const auto d2 = OpenDatagramOf("carol", "secret", 1, 2);
    auto unknown = co_await Send(*socks[1], port, d2, key);
    EXPECT_EQ(unknown.datagrams, 0u);
    const auto good = OpenDatagramOf("alice", "secret", 7, 3);
    auto first = co_await Send(*socks[2], port, good, key, true);
    EXPECT_EQ(first.open_responses, 1u);
    // The same datagram again, from the same address and from another one.
    auto again = co_await Send(*socks[2], port, good, key);
    // Only open responses are compared. The first session never gets an ack from this socket, so
    // its reply data may be resent and counted as datagrams.
    EXPECT_EQ(again.open_responses, 0u);
    auto elsewhere = co_await Send(*socks[3], port, good, key);
    // A socket with no session of its own must get nothing at all, so here every datagram counts.
    EXPECT_EQ(elsewhere.datagrams, 0u);
    // A new open with a fresh nonce is served.
    const auto d3 = OpenDatagramOf("alice", "secret", 8, 4);
    auto fresh = co_await Send(*socks[3], port, d3, key, true);
    EXPECT_EQ(fresh.open_responses, 1u);
    // The response is sent before the session is handed to the accept side, so the second user may
    // be recorded slightly after Send returns.
    auto both_accepted = [&] { return served->users.size() >= 2; };
    EXPECT_TRUE(co_await Until(both_accepted));
    // Two entries for two genuine opens: the repeats, the wrong password and the unknown user
    // produced no session.
    EXPECT_EQ(served->users, (std::vector<std::string>{"alice", "alice"}));
    for (auto& pc : socks) (void)pc->Close();
    (void)server.Stop();
  });
}

}  // namespace
}  // namespace transport::mieru
