// The mieru client against the mieru server on loopback: sessions at each multiplexing level and
// handshake mode, users told apart, handshakes refused for a wrong password, a foreign time slot or a
// replayed first segment, and peers that stop in the middle of a segment.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>

#include "component/dialer/dialer.h"
#include "test/kit/run.h"
#include "test/kit/tcp_listener.h"
#include "test/kit/tcp_pair.h"
#include "transport/mieru/client.h"
#include "transport/mieru/server.h"
#include "transport/socks5/stream.h"

namespace transport::mieru {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::Task;

// A multiple of 120, the slot length the cases below imply (four slots are 480 seconds), so the
// time is already a slot start: 1700000040 = 14166667 * 120. Tests that pass kNow straight to
// DeriveKey depend on this; another value would have to go through RoundToSlot first.
constexpr int64_t kNow = 1700000040;

// Gives client and server the same frozen time, so no test can drift over a slot boundary while it
// runs. Deadlines and idle timeouts still follow the real steady clock.
Clock FixedClock(int64_t t) {
  return [t] { return t; };
}

// What the accept loop saw, held by shared_ptr because the detached loop and the test body both
// use it. users and domains grow together, so one index means the same session in both.
struct Served {
  // A set, so sessions multiplexed on one connection share a remote port and count once.
  std::set<uint16_t> client_ports;  // one per underlay
  std::vector<std::string> users;
  std::vector<std::string> domains;
};

// 4 MiB (4194304 bytes), meant to be more than a session's window holds, so the writer has to wait
// for its reader.
constexpr size_t kFlood = 4 << 20;

// Echoes the session; a session to flood.test gets kFlood bytes instead.
Task<void> Echo(SessionConnPtr s, std::string domain) {
  const net::Socksaddr bound{common::IP::V4(0, 0, 0, 0), {}, 0};
  // The reply goes out before any payload. The client takes it off the stream itself: the tests
  // read their echo as the first bytes after dialing.
  auto w = co_await WriteSocks5Reply(*s, 0, bound);
  if (!w) co_return;
  if (domain == "flood.test") {
    std::vector<uint8_t> flood(kFlood);
    // The pattern repeats after 256 bytes (index 37 gives 259, stored as 3), so lost or reordered
    // bytes show up unless the shift is a multiple of 256.
    for (size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<uint8_t>(i * 7);
    (void)co_await s->Write(flood);
    co_return;
  }
  // Smaller than the 100000-byte message of the echo test, which therefore takes at least two
  // rounds of this loop.
  std::vector<uint8_t> buf(50000);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    auto wr = co_await s->Write(std::span(buf).first(*n));
    if (!wr) break;
  }
  (void)s->Close();
}

// Echoes every accepted session after the SOCKS5-form reply, recording who came.
Task<void> EchoSessions(Server* server, std::shared_ptr<Served> served) {
  // Runs until Accept fails, which happens once the server is stopped. It holds a bare pointer, so
  // the server has to outlive this task.
  for (;;) {
    auto a = co_await server->Accept();
    if (!a) co_return;
    // Recorded before the echo task is spawned, so a test that has received an echo can rely on
    // its session being listed here.
    served->users.push_back(a->stream->User());
    served->domains.push_back(a->request.domain);
    if (auto ap = a->stream->RemoteAddr().ToAddrPort()) served->client_ports.insert(ap->Port());
    auto ex = co_await asio::this_coro::executor;
    // Each session gets its own task; awaiting Echo here would keep later sessions waiting until
    // this one ended.
    asio::co_spawn(ex, Echo(a->stream, a->request.domain), asio::detached);
  }
}

ServerConfig TestServerConfig(Clock now = FixedClock(kNow)) {
  ServerConfig cfg;
  // Port 1 is there to pass the range check in Store. The listen function below ignores the
  // address it is given, so tests ask PortOf for the real port.
  cfg.bindings.push_back(PortBinding{1, {}, TransportProtocol::TCP});  // the listener picks its own port
  cfg.users = {{"alice", "secret"}, {"bob", "hunter2"}};
  // listen_packet stays unset, which Store permits because no binding uses UDP.
  cfg.listen = [](common::Context, std::string, std::string) -> Task<common::Result<net::ListenerPtr>> {
    co_return testkit::ListenLoopback();
  };
  cfg.now = std::move(now);
  return cfg;
}

// The default clock matches the server's, so both sides derive keys for the same slot; the
// handshake tests pass a shifted clock to break or stretch that match.
ClientConfig TestClientConfig(uint16_t port, std::string user, std::string password,
                              MultiplexingLevel level = MultiplexingLevel::Default,
                              HandshakeMode mode = HandshakeMode::Default, Clock now = FixedClock(kNow)) {
  ClientConfig cfg;
  cfg.profile.user_name = std::move(user);
  cfg.profile.password = std::move(password);
  cfg.profile.servers.push_back(
      ServerEndpoint{"127.0.0.1", {}, {PortBinding{port, {}, TransportProtocol::TCP}}});
  cfg.profile.multiplexing = level;
  cfg.profile.handshake = mode;
  cfg.dialer = [](common::Context ctx, std::string network, std::string address) {
    return component::dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  cfg.now = std::move(now);
  return cfg;
}

// Loops through ReadFull because one Read may return less than was asked for, as when a message
// crosses segments. An early end of the stream comes back as an error, not as a short string.
Task<common::Result<std::string>> ReadExactly(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await socks5::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(s.data()), n));
  if (!r) co_return common::Fail(r.error());
  co_return s;
}

// Takes both arguments by value: it is spawned detached, so the coroutine frame has to own them
// after the caller's expression has ended.
Task<void> WriteAll(net::ConnPtr c, std::string s) { (void)co_await c->Write(testkit::Bytes(s)); }

// Call it after Start, when at least one address is being listened on; front() on an empty list is
// undefined.
uint16_t PortOf(const Server& s) { return s.ListenAddrs().front().Endpoint().port; }

TEST(MieruSession, EchoAtEachLevelAndMode) {
  struct Case {
    MultiplexingLevel level;
    HandshakeMode mode;
    // Off gives each session its own connection, hence 3; at the other levels the three sessions
    // share one.
    size_t underlays;  // for three sessions open at once
  } cases[] = {
      {MultiplexingLevel::Off, HandshakeMode::Standard, 3},
      {MultiplexingLevel::Low, HandshakeMode::NoWait, 1},
      {MultiplexingLevel::High, HandshakeMode::Standard, 1},
      {MultiplexingLevel::Default, HandshakeMode::NoWait, 1},
  };
  for (const auto& c : cases) {
    testkit::RunCo([&]() -> Task<void> {
      Server server;
      EXPECT_TRUE(server.Store(TestServerConfig()));
      EXPECT_TRUE(co_await server.Start());
      auto served = std::make_shared<Served>();
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, EchoSessions(&server, served), asio::detached);
      Client client;
      EXPECT_TRUE(client.Store(TestClientConfig(PortOf(server), "bob", "hunter2", c.level, c.mode)));
      EXPECT_TRUE(client.Start());
      std::vector<net::ConnPtr> conns;
      for (int i = 0; i < 3; ++i) {
        const NetAddrSpec dst{"origin" + std::to_string(i) + ".test", {}, 80, "tcp"};
        auto bg = common::Context::Background();
        auto conn = co_await client.DialContext(bg, dst);
        if (!conn) ADD_FAILURE() << conn.error().Text();
        if (!conn) co_return;
        conns.push_back(*conn);
      }
      // Larger than one segment, so it crosses fragments.
      const std::string big(100000, 'x');
      // A NoWait dial can return before the server has accepted the session. Waiting for each echo
      // makes sure all three are recorded before the checks on served below.
      for (auto& conn : conns) {
        EXPECT_TRUE(co_await conn->Write(testkit::Bytes("ping")));
        auto back = co_await ReadExactly(*conn, 4);
        EXPECT_TRUE(back && *back == "ping");
      }
      // Written from a second task so that this one can drain the echo meanwhile. Writing all
      // 100000 bytes first could stall both ends once the windows fill up.
      asio::co_spawn(ex, WriteAll(conns[1], big), asio::detached);
      auto back = co_await ReadExactly(*conns[1], big.size());
      EXPECT_TRUE(back && *back == big);
      EXPECT_EQ(served->client_ports.size(), c.underlays);
      EXPECT_EQ(served->users, (std::vector<std::string>{"bob", "bob", "bob"}));
      // Arrival order equals dial order here: with Off each Standard dial waits for its answer
      // before the next starts, and otherwise the opens travel in order on one connection.
      EXPECT_EQ(served->domains[2], "origin2.test");
      for (auto& conn : conns) (void)conn->Close();
      (void)client.Stop();
      (void)server.Stop();
    });
  }
}

TEST(MieruSession, UnreadSessionDoesNotHoldUpItsUnderlay) {
  testkit::RunCo([&]() -> Task<void> {
    Server server;
    EXPECT_TRUE(server.Store(TestServerConfig()));
    auto started = co_await server.Start();
    EXPECT_TRUE(started);
    auto served = std::make_shared<Served>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, EchoSessions(&server, served), asio::detached);
    Client client;
    // Low puts both sessions on one underlay; with a connection each, the flood could not get in
    // the echo's way and the test would prove nothing. The client_ports check below confirms the
    // sharing.
    EXPECT_TRUE(client.Store(TestClientConfig(PortOf(server), "alice", "secret", MultiplexingLevel::Low)));
    EXPECT_TRUE(client.Start());
    const NetAddrSpec flood_dst{"flood.test", {}, 80, "tcp"};
    auto bg = common::Context::Background();
    auto flood = co_await client.DialContext(bg, flood_dst);
    const NetAddrSpec echo_dst{"echo.test", {}, 80, "tcp"};
    auto echo = co_await client.DialContext(bg, echo_dst);
    if (!flood || !echo) ADD_FAILURE() << "dial failed";
    if (!flood || !echo) co_return;
    // The flood fills its session's window while nobody reads it; the echo still answers.
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(co_await (*echo)->Write(testkit::Bytes("ping")));
      auto back = co_await ReadExactly(**echo, 4);
      EXPECT_TRUE(back && *back == "ping");
    }
    EXPECT_EQ(served->client_ports.size(), 1u);
    // Reading the flood late shows that the held-back bytes were kept and not dropped to let the
    // echo through.
    auto all = co_await ReadExactly(**flood, kFlood);
    EXPECT_TRUE(all);
    if (all) {
      // Mismatches are counted and checked once, so a broken stream gives one failure instead of
      // up to four million.
      size_t bad = 0;
      for (size_t i = 0; i < all->size(); ++i)
        bad += static_cast<uint8_t>((*all)[i]) != static_cast<uint8_t>(i * 7);
      EXPECT_EQ(bad, 0u);
    }
    (void)(*flood)->Close();
    (void)(*echo)->Close();
    (void)client.Stop();
    (void)server.Stop();
  });
}

// The first segment a client with this key would send: the open of session 1 toward example.test.
std::vector<uint8_t> FirstSegment(std::string_view user, std::string_view password, int64_t now) {
  // The nonce is fixed, so equal arguments give the same opening bytes to replay. The user hint
  // has to be in place before the nonce goes to Cipher and AppendSegment, since the sealed bytes
  // and the nonce sent with them must agree.
  Nonce nonce{};
  nonce.fill(9);
  ApplyUserHint(nonce, user);
  // The same derivation as the server's: password hash, then the slot of the sender's clock. A
  // wrong name, password or slot gives a key the server does not find.
  Cipher c(DeriveKey(HashPassword(user, password), RoundToSlot(now)), nonce);
  Metadata m;
  m.type = ProtocolType::OpenSessionRequest;
  // Metadata carries the time in minutes: 1700000040 / 60 = 28333334.
  m.timestamp = static_cast<uint32_t>(now / 60);
  m.session_id = 1;
  std::vector<uint8_t> out;
  AppendSegment(c, nonce, m, *EncodeRequest(1, NetAddrSpec{"example.test", {}, 80, "tcp"}), {}, {}, out);
  return out;
}

// Sends `bytes` on a fresh connection and reports whether the server answered at all before closing.
Task<bool> Answered(uint16_t port, std::vector<uint8_t> bytes, bool close_after_write = false) {
  // A false result covers a failed dial, a closed connection and ten seconds of silence alike, so
  // a refusal check is only convincing next to a call that returns true on the same port.
  auto bg = common::Context::Background();
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto c = co_await component::dialer::DialContext(bg, "tcp", std::move(address));
  if (!c) co_return false;
  (void)co_await (*c)->Write(bytes);
  // Half-closing tells the server that no more bytes will come. Without it, a server given part of
  // a segment could go on waiting for the rest.
  if (close_after_write) {
    (void)co_await (*c)->CloseWrite();
  }
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  uint8_t b[64];
  auto n = co_await (*c)->Read(b);
  (void)(*c)->Close();
  co_return n.has_value();
}

TEST(MieruSession, RefusedHandshakes) {
  testkit::RunCo([&]() -> Task<void> {
    Server server;
    EXPECT_TRUE(server.Store(TestServerConfig()));
    EXPECT_TRUE(co_await server.Start());
    auto served = std::make_shared<Served>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, EchoSessions(&server, served), asio::detached);
    const uint16_t port = PortOf(server);

    struct Case {
      const char* name;
      std::string user, password;
      // The time the client believes it is; the server stays at kNow. 600 seconds ahead is five
      // slots and 480 behind is four, both outside what the server tolerates.
      int64_t client_now;
    } refused[] = {
        {"wrong password", "alice", "guess", kNow},
        {"unknown user", "carol", "secret", kNow},
        {"clock ten minutes ahead", "alice", "secret", kNow + 600},
        {"clock four slots behind", "alice", "secret", kNow - 480},
    };
    for (const auto& c : refused) {
      Client client;
      // Standard makes the dial wait for the server's answer, so a refusal surfaces as a dial
      // error. With NoWait the dial could succeed and hide it. Off keeps each attempt on its own
      // connection.
      EXPECT_TRUE(client.Store(TestClientConfig(port, c.user, c.password, MultiplexingLevel::Off,
                                                HandshakeMode::Standard, FixedClock(c.client_now))));
      EXPECT_TRUE(client.Start());
      const NetAddrSpec dst{"a.test", {}, 80, "tcp"};
      auto bg = common::Context::Background();
      auto conn = co_await client.DialContext(bg, dst);
      EXPECT_FALSE(conn) << c.name;
      (void)client.Stop();
    }
    // A neighbouring slot is still accepted.
    Client near;
    // 120 seconds ahead is exactly the next slot, which shows that the refusals above come from
    // distance and not from any difference in clocks.
    EXPECT_TRUE(near.Store(TestClientConfig(port, "alice", "secret", MultiplexingLevel::Off,
                                            HandshakeMode::Standard, FixedClock(kNow + 120))));
    EXPECT_TRUE(near.Start());
    const NetAddrSpec near_dst{"near.test", {}, 80, "tcp"};
    auto bg = common::Context::Background();
    auto ok = co_await near.DialContext(bg, near_dst);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().Text());
    if (ok) (void)(*ok)->Close();
    (void)near.Stop();

    // The same first segment twice: the copy is refused without an answer.
    const auto first = FirstSegment("alice", "secret", kNow);
    // The first copy must succeed, otherwise the refusal of the second would say nothing about
    // replays.
    EXPECT_TRUE(co_await Answered(port, first));
    EXPECT_FALSE(co_await Answered(port, first));
    // Half a segment then the end of the stream: no answer, nothing accepted.
    const std::vector<uint8_t> half(first.begin(), first.begin() + 50);
    EXPECT_FALSE(co_await Answered(port, half, true));

    // Exact lists, so they also prove that none of the refused dials, the replay or the half
    // segment reached Accept.
    EXPECT_EQ(served->users, (std::vector<std::string>{"alice", "alice"}));
    EXPECT_EQ(served->domains, (std::vector<std::string>{"near.test", "example.test"}));
    (void)server.Stop();
  });
}

TEST(MieruSession, ServerBoundsTheSessionsOfOneConnection) {
  testkit::RunCo([&]() -> Task<void> {
    Server server;
    EXPECT_TRUE(server.Store(TestServerConfig()));
    auto started = co_await server.Start();
    EXPECT_TRUE(started);
    // 1100 opens on one connection, nobody accepting them.
    Nonce nonce{};
    nonce.fill(4);
    ApplyUserHint(nonce, "alice");
    // kNow is used without RoundToSlot because it already starts a slot.
    const Key key = DeriveKey(HashPassword("alice", "secret"), kNow);
    Cipher c(key, nonce);
    std::vector<uint8_t> wire;
    const auto request = *EncodeRequest(1, NetAddrSpec{"a.test", {}, 80, "tcp"});
    // One Cipher seals all the segments in sequence, and only the first carries the nonce, which
    // the receiver needs once per connection. The segments therefore have to be sent in the order
    // they are built.
    for (uint32_t id = 1; id <= 1100; ++id) {
      Metadata m;
      m.type = ProtocolType::OpenSessionRequest;
      m.timestamp = static_cast<uint32_t>(kNow / 60);
      m.session_id = id;
      AppendSegment(c, id == 1 ? std::optional<Nonce>(nonce) : std::nullopt, m, request, {}, {}, wire);
    }
    auto bg = common::Context::Background();
    std::string address = "127.0.0.1:" + std::to_string(PortOf(server));
    auto conn = co_await component::dialer::DialContext(bg, "tcp", std::move(address));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_TRUE(co_await (*conn)->Write(wire));
    // Needs just the key: the nonce of the server's direction arrives at the head of its stream.
    SegmentReader reader(key);
    std::vector<Segment> answers;
    std::vector<uint8_t> buf(65536);
    // Accepted and refused opens are both answered, so 1100 answers are due. One read may complete
    // several segments or none; if the connection ends early, the count check below fails instead
    // of the loop hanging.
    while (answers.size() < 1100) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      EXPECT_TRUE(reader.Feed(std::span(buf).first(*n), answers));
    }
    size_t refused = 0;
    for (const auto& a : answers)
      refused += a.meta.type == ProtocolType::OpenSessionResponse && a.meta.status != 0;
    EXPECT_EQ(answers.size(), 1100u);
    // 1024 sessions fit on one connection, so the remaining 76 opens are answered with a nonzero
    // status while the connection itself stays up.
    EXPECT_EQ(refused, 1100u - 1024u);
    (void)(*conn)->Close();
    (void)server.Stop();
  });
}

TEST(MieruSession, ServerThatStopsMidSegment) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = testkit::ListenLoopback();
    const uint16_t port = listener->ListenAddr().Endpoint().port;
    // Takes the client's first segment, then sends the start of a data segment announcing 100 bytes
    // and only 10 of them.
    asio::co_spawn(
        ex,
        [](net::ListenerPtr l) -> Task<void> {
          // The lambda captures nothing and takes the listener as a parameter, because the
          // coroutine outlives the lambda object but keeps its own copies of its parameters.
          auto c = co_await l->Accept();
          if (!c) co_return;
          uint8_t buf[512];
          (void)co_await (*c)->Read(buf);
          Nonce nonce{};
          Cipher cipher(DeriveKey(HashPassword("alice", "secret"), kNow), nonce);
          std::vector<uint8_t> out;
          Metadata m;
          m.type = ProtocolType::DataServerToClient;
          AppendSegment(cipher, nonce, m, std::vector<uint8_t>(100, 7), {}, {}, out);
          // Cuts a complete segment after the nonce, the sealed metadata and 10 payload bytes. The
          // metadata stays whole, so the client learns that 100 bytes are due and is left waiting
          // inside the payload.
          out.resize(kNonceSize + kSealedMetadataSize + 10);
          (void)co_await (*c)->Write(out);
          (void)(*c)->Close();
        }(listener),
        asio::detached);
    Client client;
    EXPECT_TRUE(client.Store(
        TestClientConfig(port, "alice", "secret", MultiplexingLevel::Low, HandshakeMode::NoWait)));
    EXPECT_TRUE(client.Start());
    const NetAddrSpec dst{"a.test", {}, 80, "tcp"};
    auto bg = common::Context::Background();
    // The peer never answers the open, so this dial succeeds only because NoWait does not wait for
    // an answer; the broken stream then shows up in the Read below.
    auto conn = co_await client.DialContext(bg, dst);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    uint8_t b[16];
    auto r = co_await (*conn)->Read(b);
    EXPECT_FALSE(r);
    if (!r) {
      // An end inside a segment must differ from an orderly end of stream, or a caller would take
      // truncated data for complete.
      EXPECT_TRUE(r.error().Is(common::errors::ErrUnexpectedEOF)) << r.error().Text();
    }
    (void)client.Stop();
    (void)listener->Close();
  });
}

// One underlay pair over a socket pair; the side with the short idle setting closes once its last
// session has gone, the other sees the end of its connection. A session kept open holds it open.
TEST(MieruSession, IdleConnectionsClose) {
  for (const bool client_times_out : {true, false}) {
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      const Key key = DeriveKey(HashPassword("alice", "secret"), RoundToSlot(kNow));
      auto auth = std::make_shared<ServerAuth>();
      // The server side holds password hashes and finds the key from the first segment, while the
      // client is handed its key directly.
      auth->users.push_back({"alice", HashPassword("alice", "secret")});
      auth->now = FixedClock(kNow);
      auto opened = std::make_shared<std::vector<SessionPtr>>();
      auto client = Underlay::NewClient(a, key, "alice", FixedClock(kNow));
      // The callback keeps every session it receives in opened, which holds the server's end open
      // until the test closes it.
      auto server = Underlay::NewServer(b, NewServerKeyFinder(auth), FixedClock(kNow),
                                        [opened](SessionPtr s) { opened->push_back(std::move(s)); });
      constexpr auto kShort = std::chrono::milliseconds(30);
      (client_times_out ? client : server)->SetIdleTimeout(kShort);
      auto client_done = std::make_shared<common::sync::Event>();
      auto server_done = std::make_shared<common::sync::Event>();
      // Both arguments are passed by value, so the coroutine frame keeps the underlay and the
      // event alive while the detached loop runs.
      auto run = [](UnderlayPtr u, std::shared_ptr<common::sync::Event> done) -> Task<void> {
        (void)co_await u->Run();
        done->Set();
      };
      asio::co_spawn(ex, run(client, client_done), asio::detached);
      asio::co_spawn(ex, run(server, server_done), asio::detached);
      const NetAddrSpec dst{"a.test", {}, 80, "tcp"};
      auto request = *EncodeRequest(1, dst);
      auto s = co_await client->OpenSession(std::move(request));
      EXPECT_TRUE(s);
      if (!s) co_return;
      auto bg = common::Context::Background();
      // The answer to the open is delivered by the client's Run loop, so both loops have to be
      // running before this wait.
      EXPECT_TRUE(co_await (*s)->WaitOpened(bg));
      // 150 ms, five times the idle limit, passes with a session open; a timer that ignored open
      // sessions would have closed the connection by now.
      co_await testkit::Sleep(kShort * 5);
      // Polls for at most 20000 rounds of 1 ms in case the server's callback is late, and leaves
      // at once when the session is already there.
      for (int i = 0; i < 20000 && opened->empty(); ++i)
        co_await testkit::Sleep(std::chrono::milliseconds(1));
      EXPECT_FALSE(client->IsClosed());
      EXPECT_FALSE(server->IsClosed());
      EXPECT_EQ(opened->size(), 1u);
      EXPECT_TRUE(co_await (*s)->Write(testkit::Bytes("still here")));
      (void)(*s)->Close();
      // Both ends are closed because the idle side may be either one, and its timeout counts only
      // once it holds no session.
      for (auto& o : *opened) (void)o->Close();
      // Both receive loops end: the idle side closed, the other read the end of its connection.
      (void)co_await client_done->Wait();
      (void)co_await server_done->Wait();
      EXPECT_TRUE(client->IsClosed());
      EXPECT_TRUE(server->IsClosed());
    });
  }
}

}  // namespace
}  // namespace transport::mieru
