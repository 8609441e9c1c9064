/*
 * Drives the tunnel's UDP path from an arriving datagram to the outbound write and the reply,
 * mostly against scripted connections and at the end over real sockets to dnsmasq. A flow test
 * builds a running tunnel with UDPTest::Make, feeds it datagrams and checks what
 * ScriptedPacketConn recorded, the shared drop counter and the collected replies. The work happens
 * in coroutines on the runtime, so results are polled with WaitFor, which uses real time. Flow
 * timeouts follow the manual clock instead, and advancing it has no effect on a waiting read until
 * the connection is woken.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/net/udp_conn.h"
#include "common/sync/event.h"
#include "component/sniffer/dispatcher.h"
#include "component/sniffer/sniffer_testutil.h"
#include "test/kit/clock.h"
#include "test/kit/dnsmasq.h"
#include "tunnel/packet_sender.h"
#include "tunnel/sniffer.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_peer.h"
#include "tunnel/tunnel_testutil.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using common::Result;
using common::net::Task;
using testutil::FakeProxy;
using testutil::RunTask;

// Polls in real time with pauses of 2 ms, since the results come from the runtime. The last call
// after the limit catches a condition that came true during the final sleep.
template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Filled by WriteBack on the runtime and read by the test. Size() takes the lock; a test indexes
// got directly once Size() has shown that the entry is there.
struct Replies {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // payload, source
  size_t Size() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// The packets of a test share one drops counter, and Drop does not guard against repeats, so a
// datagram released twice shows up as a count too high.
class FakePacket final : public constant::UDPPacket {
 public:
  FakePacket(std::string data, common::AddrPort from, std::shared_ptr<std::atomic<int>> drops,
             std::shared_ptr<Replies> replies)
      : data_(data.begin(), data.end()),
        from_(from),
        drops_(std::move(drops)),
        replies_(std::move(replies)) {}
  std::span<uint8_t> Data() override { return data_; }
  void Drop() override { drops_->fetch_add(1); }
  common::net::Addr LocalAddr() const override { return common::net::Addr::Udp(from_); }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> data, const common::net::Addr& from) override {
    std::lock_guard l(replies_->mu);
    replies_->got.emplace_back(std::string(data.begin(), data.end()), from.String());
    co_return data.size();
  }

 private:
  std::vector<uint8_t> data_;
  common::AddrPort from_;
  std::shared_ptr<std::atomic<int>> drops_;
  std::shared_ptr<Replies> replies_;
};

// An outbound packet connection on a test clock: reads end when the clock passes the read deadline.
class ScriptedPacketConn final : public constant::PacketConn {
 public:
  explicit ScriptedPacketConn(const testkit::ManualClock<>* clock) : clock_(clock) {}

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t>) override { co_return common::Fail("unused"); }
  Task<Result<WaitReadResult>> WaitReadFrom() override {
    for (;;) {
      // The reset comes before the state is looked at. A Set that lands between the look and the
      // wait then stays on and ends the wait at once; a later reset would erase it.
      wake_.Reset();
      {
        std::lock_guard l(mu_);
        // The order decides ties: a close wins over queued replies, and a queued reply is still
        // delivered when the deadline has passed.
        if (closed_) co_return common::Fail(common::errors::ErrClosed);
        if (!replies_.empty()) {
          auto [data, from] = replies_.front();
          replies_.erase(replies_.begin());
          // r.data is a bare span. This copy lives on in the release closure, so the bytes stay
          // valid as long as the caller keeps the result.
          auto keep = std::make_shared<std::string>(data);
          WaitReadResult r;
          r.data = std::span<uint8_t>(reinterpret_cast<uint8_t*>(keep->data()), keep->size());
          r.release = [keep] {};
          r.from = from;
          co_return r;
        }
        // A default-made deadline means none. The limit is inclusive: a clock exactly at the
        // deadline times out.
        if (deadline_ != common::net::Deadline{} && clock_->Now() >= deadline_)
          co_return common::Fail(common::errors::ErrTimeout);
      }
      (void)co_await wake_.Wait();
    }
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const common::net::Socksaddr& to) override {
    std::lock_guard l(mu_);
    writes.emplace_back(std::string(b.begin(), b.end()), to.String());
    co_return b.size();
  }
  Result<void> Close() override {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    wake_.Set();
    return {};
  }
  common::net::Addr LocalAddr() const override { return {}; }
  Result<void> SetDeadline(common::net::Deadline t) override { return SetReadDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override {
    {
      std::lock_guard l(mu_);
      deadline_ = t;
    }
    // A read already waiting has to look again, as the new deadline may already lie behind the
    // clock.
    wake_.Set();
    return {};
  }
  Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }
  Task<Result<void>> ResolveUDP(common::Context, constant::Metadata&) override {
    co_return common::Fail("unused");
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"DIRECT"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return "1.1.1.1"; }

  void Reply(std::string data, common::net::Socksaddr from) {
    {
      std::lock_guard l(mu_);
      replies_.emplace_back(std::move(data), from);
    }
    wake_.Set();
  }
  // For use after the clock is advanced. Nothing in this class links the clock to the event, so a
  // waiting read would not notice that its deadline has passed.
  void Wake() { wake_.Set(); }
  size_t Writes() {
    std::lock_guard l(mu_);
    return writes.size();
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  common::net::Deadline ReadDeadline() {
    std::lock_guard l(mu_);
    return deadline_;
  }
  // Public so that tests can compare contents. They read it without the lock once Writes() has
  // reached the expected number and no more are due.
  std::vector<std::pair<std::string, std::string>> writes;

 private:
  const testkit::ManualClock<>* clock_;
  std::mutex mu_;
  common::sync::Event wake_;
  bool closed_ = false;
  common::net::Deadline deadline_{};
  std::vector<std::pair<std::string, common::net::Socksaddr>> replies_;
};

// The record has addresses only. Host stays empty, so the sender does not need ResolveUDP for it.
constant::MetadataPtr UdpMeta(common::AddrPort src, common::AddrPort dst) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = constant::Type::Tun;
  m->SrcIP = src.Addr();
  m->SrcPort = src.Port();
  m->DstIP = dst.Addr();
  m->DstPort = dst.Port();
  return m;
}

const common::AddrPort kClient(common::IP::V4(10, 0, 0, 1), 5000);
const common::AddrPort kServer(common::IP::V4(1, 1, 1, 1), 53);

// Flows may outlive a test body (their return task ends on its own), so each test's dispatcher,
// manager and clock stay alive until the process ends.
struct Env {
  statistic::Manager manager;
  testkit::ManualClock<> clock{std::chrono::steady_clock::now()};
  // Initialised from clock, which therefore must be declared above it. Expected deadlines are
  // written as offsets from this point.
  const std::chrono::steady_clock::time_point base = clock.Now();
  std::vector<std::unique_ptr<Tunnel>> tunnels;
};
Env& NewEnv() {
  static auto* all = new std::vector<Env*>;
  all->push_back(new Env);
  return *all->back();
}

class UDPTest : public ::testing::Test {
 protected:
  UDPTest() : env(NewEnv()), manager(env.manager), clock(env.clock) {
    drops = std::make_shared<std::atomic<int>>(0);
    replies = std::make_shared<Replies>();
  }
  // The tunnel belongs to env and the returned pointer is plain. Both names lead to the same
  // proxy, and the update is waited for, so the first datagram finds the outbound in place.
  Tunnel* Make(Options o, constant::ProxyPtr direct) {
    o.manager = &manager;
    o.now = clock.Fn();
    env.tunnels.push_back(std::make_unique<Tunnel>(o));
    Tunnel* t = env.tunnels.back().get();
    t->SetStatus(TunnelStatus::Running);
    t->SetMode(TunnelMode::Direct);
    RunTask(t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {}));
    return t;
  }
  // The same source goes into the packet and its record while the destination stays kServer, so
  // tests make separate flows by varying the source.
  void Send(Tunnel& t, std::string payload, common::AddrPort from = kClient) {
    t.HandleUDPPacket(std::make_shared<FakePacket>(std::move(payload), from, drops, replies),
                      UdpMeta(from, kServer));
  }
  Env& env;
  statistic::Manager& manager;
  testkit::ManualClock<>& clock;
  std::shared_ptr<std::atomic<int>> drops;
  std::shared_ptr<Replies> replies;
};

TEST(UDPQueues, CountFollowsProcessors) {
  // The samples pin a floor of four queues: 1 and 2 processors still give 4, and 8 give 8.
  EXPECT_EQ(UDPQueueCount(1), 4);
  EXPECT_EQ(UDPQueueCount(2), 4);
  EXPECT_EQ(UDPQueueCount(8), 8);
}

TEST_F(UDPTest, FullWorkerQueueDropsWithoutWaiting) {
  Options o;
  o.udp_queues = 1;
  o.start_udp_workers = false;
  auto t = Make(o, std::make_shared<FakeProxy>("DIRECT"));
  // With one queue and no worker, nothing is taken out. Ports 6000 to 6069 make 70 different
  // sources, yet they share that queue. The excess over kUDPQueueSize is dropped inside the call,
  // so the count can be read without waiting.
  for (int i = 0; i < 70; ++i) Send(*t, "x", common::AddrPort(common::IP::V4(10, 0, 0, 1), 6000 + i));
  EXPECT_EQ(drops->load(), 70 - static_cast<int>(kUDPQueueSize));
}

// Datagrams that arrive while the outbound is still being opened wait in the sender, 128 at most, and
// go out in order once it is there.
TEST_F(UDPTest, SlowDialBuffers128InOrder) {
  auto gate = std::make_shared<common::sync::Event>();
  auto conn = std::make_shared<ScriptedPacketConn>(&clock);
  auto proxy = std::make_shared<FakeProxy>("DIRECT");
  // Keeps the dial open until the gate is set, which leaves the sender with nobody receiving from
  // it.
  proxy->listen = [gate, conn](common::Context,
                               constant::MetadataPtr) -> Task<Result<constant::PacketConnPtr>> {
    (void)co_await gate->Wait();
    co_return conn;
  };
  auto t = Make({}, proxy);
  const std::string key = common::net::Addr::Udp(kClient).String();
  for (int i = 0; i < 130; ++i) {
    Send(*t, std::to_string(i));
    // Waits until each datagram is either queued or dropped. Without this a burst could overflow
    // the worker queue, and the drops would no longer come from the sender's queue alone. The
    // sender is null until the worker has made the entry.
    ASSERT_TRUE(WaitFor([&] {
      auto s = std::dynamic_pointer_cast<packetSender>(TunnelPeer::SenderForKey(*t, key));
      return s && s->Queued() + static_cast<size_t>(drops->load()) == static_cast<size_t>(i + 1);
    })) << i;
  }
  // 130 sent less 128 held leaves 2, the datagrams numbered 128 and 129.
  EXPECT_EQ(drops->load(), 2);
  gate->Set();
  ASSERT_TRUE(WaitFor([&] { return conn->Writes() == kSenderQueueSize; }));
  for (size_t i = 0; i < kSenderQueueSize; ++i) {
    EXPECT_EQ(conn->writes[i].first, std::to_string(i));
    EXPECT_EQ(conn->writes[i].second, "1.1.1.1:53");
  }
  (void)conn->Close();
  // The closed connection fails the pending read, which ends the return task, and that task
  // deletes the entry.
  EXPECT_TRUE(WaitFor([&] { return TunnelPeer::SenderForKey(*t, key) == nullptr; }));
}

TEST_F(UDPTest, FlowEndsAfterSixtySilentSeconds) {
  auto conn = std::make_shared<ScriptedPacketConn>(&clock);
  auto proxy = std::make_shared<FakeProxy>("DIRECT");
  proxy->listen = [conn](common::Context, constant::MetadataPtr) -> Task<Result<constant::PacketConnPtr>> {
    co_return conn;
  };
  auto t = Make({}, proxy);
  const std::string key = common::net::Addr::Udp(kClient).String();
  auto advance = [&](std::chrono::seconds d) {
    clock.Advance(d);
    conn->Wake();
  };
  Send(*t, "q1");
  ASSERT_TRUE(WaitFor([&] { return conn->Writes() == 1; }));
  advance(30s);
  Send(*t, "q2");  // moves the idle deadline to 90 s
  // The deadline is set after the write is recorded, so the write count alone could be seen too
  // early. 30 s on the clock plus 60 s gives 90 s.
  ASSERT_TRUE(WaitFor([&] { return conn->Writes() == 2 && conn->ReadDeadline() == env.base + 90s; }));
  advance(30s);
  conn->Reply("a1", common::net::Socksaddr::From(kServer));
  ASSERT_TRUE(WaitFor([&] { return replies->Size() == 1; }));  // still alive at 60 s
  EXPECT_EQ(replies->got[0], (std::pair<std::string, std::string>{"a1", "1.1.1.1:53"}));
  EXPECT_NE(TunnelPeer::SenderForKey(*t, key), nullptr);
  advance(60s);  // the reply set the deadline to 120 s; now 120 s have passed
  EXPECT_TRUE(WaitFor([&] { return TunnelPeer::SenderForKey(*t, key) == nullptr && conn->Closed(); }));
  EXPECT_TRUE(WaitFor([&] { return drops->load() == 2; }));  // every datagram released once
}

// Replies from the address a destination was resolved to show the destination the client used; the
// first mapping of each key stays, and a flow stops remembering after kMaxFlowMappings destinations.
TEST(PacketSender, MappingRestoresTheClientsDestination) {
  packetSender s([] { return std::chrono::steady_clock::now(); });
  auto md = [](std::string host, common::IP ip) {
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.Host = std::move(host);
    m.DstIP = ip;
    return m;
  };
  const auto fake = common::IP::V4(198, 18, 0, 1), real = common::IP::V4(1, 1, 1, 1);
  s.AddMapping(md("", fake), md("", real));
  // The same origin again: its target stays the first one, while the new target gets its own way
  // back.
  s.AddMapping(md("", fake), md("", common::IP::V4(2, 2, 2, 2)));
  EXPECT_EQ(s.RestoreReadFrom(real), fake);
  EXPECT_EQ(s.RestoreReadFrom(common::IP::V4(2, 2, 2, 2)), fake);  // each target remembers its origin
  // A client that named a host keeps the real source.
  s.AddMapping(md("dns.test", {}), md("", common::IP::V4(3, 3, 3, 3)));
  EXPECT_EQ(s.RestoreReadFrom(common::IP::V4(3, 3, 3, 3)), common::IP::V4(3, 3, 3, 3));
  // Two origins are stored already, so the last two additions find the table full. The source
  // checked first below belongs to i = 15 * 256 + 255 = 4095 and is among the refused; i = 5 was
  // kept.
  for (uint32_t i = 0; i < kMaxFlowMappings; ++i) {
    auto ip = common::IP::V4(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                             static_cast<uint8_t>(i));
    s.AddMapping(md("", ip),
                 md("", common::IP::V4(20, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i))));
  }
  EXPECT_EQ(s.RestoreReadFrom(common::IP::V4(20, 0, 15, 255)), common::IP::V4(20, 0, 15, 255));  // not kept
  EXPECT_EQ(s.RestoreReadFrom(common::IP::V4(20, 0, 0, 5)), common::IP::V4(10, 0, 0, 5));
  s.Close();
}

// A flow whose dial fails is removed; the next datagram tries again.
TEST_F(UDPTest, FailedDialDeletesTheEntry) {
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto proxy = std::make_shared<FakeProxy>("DIRECT");
  proxy->listen = [dials](common::Context, constant::MetadataPtr) -> Task<Result<constant::PacketConnPtr>> {
    // Counts attempts, not flows: the exact counts of 1 and 2 below also require that retry gives
    // up at once on this error.
    dials->fetch_add(1);
    co_return common::Fail(component::resolver::ErrIPNotFound);
  };
  auto t = Make({}, proxy);
  const std::string key = common::net::Addr::Udp(kClient).String();
  Send(*t, "a");
  // Both conditions matter: a datagram sent while the old entry still exists would go to its
  // closing sender and be dropped without a second dial.
  ASSERT_TRUE(WaitFor([&] { return dials->load() == 1 && TunnelPeer::SenderForKey(*t, key) == nullptr; }));
  Send(*t, "b");
  EXPECT_TRUE(WaitFor([&] { return dials->load() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return drops->load() == 2; }));
}

// A QUIC Initial opening a flow to a bare address: the real QUIC sniffer learns the name before the
// route is resolved. With the override the outbound is asked for the name alone; without it the record
// only notes the name and the datagram goes out unchanged to the address.
TEST_F(UDPTest, QuicFlowIsSniffedBeforeTheRoute) {
  namespace sn = component::sniffer::testutil;
  const common::AddrPort quic_server(common::IP::V4(1, 1, 1, 1), 443);
  // Built from the inside out: the server name, a ClientHello around it, a crypto frame, and the
  // sealed packet that the sniffer has to open.
  const sn::Bytes initial =
      sn::SealInitial(sn::Hex("0102030405060708"), 0,
                      sn::CryptoFrame(0, sn::ClientHello({{0, sn::SniData({{0, "quic.sniff.example"}})}})));
  for (bool override_dest : {true, false}) {
    auto dialed = std::make_shared<std::vector<constant::MetadataPtr>>();
    auto conn = std::make_shared<ScriptedPacketConn>(&clock);
    auto proxy = std::make_shared<FakeProxy>("DIRECT");
    proxy->listen = [dialed, conn](common::Context,
                                   constant::MetadataPtr m) -> Task<Result<constant::PacketConnPtr>> {
      // Cloned at dial time, so later changes to the record cannot alter what is checked.
      dialed->push_back(m->Clone());
      co_return conn;
    };
    auto t = Make({}, proxy);
    component::sniffer::Config config;
    config.Enable = true;
    config.ParsePureIp = true;
    config.Sniffers[component::sniffer::Type::QUIC] = {override_dest, {}};
    auto dispatcher = component::sniffer::NewDispatcher(config);
    ASSERT_TRUE(dispatcher);
    // Installed before the datagram arrives, because handleUDPConn consults the sniffer when it
    // creates the sender and not for later packets of the flow.
    RunTask(t->UpdateSniffer(NewSniffer(*dispatcher)));
    t->HandleUDPPacket(
        std::make_shared<FakePacket>(std::string(initial.begin(), initial.end()), kClient, drops, replies),
        UdpMeta(kClient, quic_server));
    // Either outcome comes after the dial, so dialed is filled by the time it is read.
    ASSERT_TRUE(WaitFor([&] { return conn->Writes() == 1 || conn->Closed(); })) << override_dest;
    ASSERT_EQ(dialed->size(), 1u);
    const auto& m = *(*dialed)[0];
    EXPECT_EQ(m.SniffHost, "quic.sniff.example");
    EXPECT_EQ(m.Host, override_dest ? "quic.sniff.example" : "");
    EXPECT_EQ(m.DstIP.IsValid(), !override_dest);
    if (!override_dest) {
      ASSERT_EQ(conn->Writes(), 1u);
      EXPECT_EQ(conn->writes[0].first, std::string(initial.begin(), initial.end()));
      EXPECT_EQ(conn->writes[0].second, "1.1.1.1:443");
    }
    // The flow stays parked on its test clock: closing it here would race the process's exit.
  }
}

// DNS wire format: the id with its high byte first, flags, one question and the name as
// length-prefixed labels. The strings carry explicit lengths because they contain zero bytes: 1 +
// 5 + 1 + 4 + 1 = 12 for the name. The whole query is 28 bytes.
std::string Query(uint16_t id) {
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  q += std::string("\x05probe\x04test\x00", 12);
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

// The test's listener: a UDP socket whose datagrams go to the tunnel, replies back to the sender.
class UdpListener {
 public:
  UdpListener(Tunnel& t, common::AddrPort dst) {
    conn_ = *common::net::UDPConn::Listen(common::CurrentLoop().get_executor(),
                                          common::AddrPort(common::IP::V4(127, 0, 0, 1), 0));
    port_ = conn_->LocalAddr().ToAddrPort()->Port();
    // Loop holds its own share of the socket but a plain pointer to the tunnel, so the tunnel must
    // outlive it.
    common::Spawn(Loop(conn_, &t, dst));
  }
  // The close makes the pending read in Loop fail, which ends that coroutine.
  ~UdpListener() { (void)conn_->Close(); }
  uint16_t Port() const { return port_; }

 private:
  class Packet final : public constant::UDPPacket {
   public:
    Packet(std::vector<uint8_t> d, common::AddrPort from, std::shared_ptr<common::net::UDPConn> c)
        : data_(std::move(d)), from_(from), conn_(std::move(c)) {}
    std::span<uint8_t> Data() override { return data_; }
    void Drop() override {}
    common::net::Addr LocalAddr() const override { return common::net::Addr::Udp(from_); }
    // The claimed source is ignored: the reply leaves from the listening socket, which is where
    // the client sent its query.
    Task<Result<size_t>> WriteBack(std::span<const uint8_t> d, const common::net::Addr&) override {
      const auto to = common::net::Socksaddr::From(from_);
      co_return co_await conn_->WriteTo(d, to);
    }

   private:
    std::vector<uint8_t> data_;
    common::AddrPort from_;
    std::shared_ptr<common::net::UDPConn> conn_;
  };
  static Task<void> Loop(std::shared_ptr<common::net::UDPConn> c, Tunnel* t, common::AddrPort dst) {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto r = co_await c->ReadFrom(buf);
      if (!r) co_return;
      auto from = r->from.ToAddrPort();
      // The next read reuses buf, so each packet takes a copy of its n bytes.
      t->HandleUDPPacket(
          std::make_shared<Packet>(std::vector<uint8_t>(buf.begin(), buf.begin() + r->n), from, c),
          UdpMeta(from, dst));
    }
  }
  std::shared_ptr<common::net::UDPConn> conn_;
  uint16_t port_;
};

// Sends the query to 127.0.0.1:port and returns the answer ("" on time-out).
std::string Ask(uint16_t port, uint16_t id) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  // 200 ms, so that a lost datagram costs a short wait and the caller can ask again.
  timeval tv{0, 200000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string q = Query(id);
  ::sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buf[1500];
  ssize_t n = ::recv(s, buf, sizeof buf, 0);
  ::close(s);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(UDPTest, DnsQueryThroughTheRoadToDnsmasq) {
  // A real DNS query through the UDP road to a dnsmasq on loopback.
  testkit::Dnsmasq dns("10.9.8.7 probe.test\n");
  ASSERT_TRUE(dns.WaitReady()) << "dnsmasq did not answer";
  auto t = Make({}, testutil::NewDirect());
  UdpListener listener(*t, common::AddrPort(common::IP::V4(127, 0, 0, 1), dns.Port()));
  std::string answer;
  // Asks again until an answer comes. Each call opens a new socket, usually with a new port, so a
  // repeat normally starts a new flow.
  ASSERT_TRUE(WaitFor([&] { return !(answer = Ask(listener.Port(), 0x4242)).empty(); }));
  // A DNS header has 12 bytes, and the checks below index into it.
  ASSERT_GE(answer.size(), 12u);
  EXPECT_EQ(static_cast<uint8_t>(answer[0]), 0x42);
  EXPECT_EQ(static_cast<uint8_t>(answer[3]) & 0x0f, 0);  // NOERROR
  EXPECT_NE(answer.find(std::string("\x0a\x09\x08\x07", 4)), std::string::npos);
  // The flow is tracked with its bytes; the reply may reach the client before it is counted.
  auto counted = [&] {
    bool seen = false;
    manager.Range([&](const statistic::TrackerPtr& tr) {
      // One tracker must show both directions: at least a 28-byte query up and something down.
      // Query(0) serves for its length, which does not depend on the id.
      seen = seen || (tr->Info().UploadTotal.load() >= static_cast<int64_t>(Query(0).size()) &&
                      tr->Info().DownloadTotal.load() > 0);
      return true;
    });
    return seen;
  };
  EXPECT_TRUE(WaitFor(counted));
}

}  // namespace
}  // namespace tunnel
