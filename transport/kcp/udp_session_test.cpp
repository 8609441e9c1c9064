/*
 * Tests KCP sessions and their listener end to end, over an in-memory packet pair and over
 * loopback UDP sockets. Connect builds a client and an accepted server session on one packet pair,
 * and most tests start from that link: the shared stream contract suite, a two-way transfer under
 * loss, a dead link, and a restarted client. The last test dials several sources itself to check
 * the session limit. Sessions run on a pool's executor while the test thread blocks on futures, so
 * pending reads are spawned first and collected after the event that should end them.
 */
#include "transport/kcp/udp_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/udp_conn.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "transport/kcp/crypt.h"
#include "transport/kcp/memory_packet_testutil.h"
#include "transport/kcp/segment.h"

namespace transport::kcp {
namespace {

namespace asio = boost::asio;
using common::net::ConnPtr;
using common::net::Socksaddr;
using testutil::MemoryPacketConn;

const Socksaddr kClientAddr = Socksaddr::Parse("10.0.0.1", 1000);
const Socksaddr kServerAddr = Socksaddr::Parse("10.0.0.2", 2000);

// Both ends must be built from the same result, since crypt, key and shard counts decide how a
// datagram is read. The 10 interval, against the default 50, and resend 2 make lost segments go
// out again soon, which keeps the lossy cases short.
Options TestOptions(std::string crypt = "aes", int ds = 10, int ps = 3) {
  Options o;
  o.nodelay = 1;
  o.interval = 10;
  o.resend = 2;
  o.no_congestion = true;
  o.crypt = std::move(crypt);
  o.key = DeriveKey("test key");
  o.data_shard = ds;
  o.parity_shard = ps;
  return o;
}

// Blocks the calling thread until the task ends, so call it from the test thread: on the
// executor's only thread it would wait for work that this thread has to run.
template <typename T>
T Await(const asio::any_io_executor& ex, common::net::Task<T> t) {
  return asio::co_spawn(ex, std::move(t), asio::use_future).get();
}

// A served session that also ends its listener and packet end when closed.
class Served final : public common::net::Conn {
 public:
  Served(std::shared_ptr<UDPSession> s, std::shared_ptr<Listener> l, common::net::PacketConnPtr pc)
      : session(std::move(s)), listener(std::move(l)), packet(std::move(pc)) {}
  // Also runs after an explicit Close, so a second round of closing has to be harmless; its result
  // is dropped.
  ~Served() override { (void)Close(); }
  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> b) override { return session->Read(b); }
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> b) override {
    return session->Write(b);
  }
  // The packet end goes last because the listener reads from it without owning it, and closing the
  // listener leaves it open. Only the packet end's result is returned.
  common::Result<void> Close() override {
    (void)session->Close();
    (void)listener->Close();
    return packet->Close();
  }
  common::net::Addr LocalAddr() const override { return session->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return session->RemoteAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return session->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    return session->SetReadDeadline(t);
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return session->SetWriteDeadline(t);
  }

  std::shared_ptr<UDPSession> session;
  std::shared_ptr<Listener> listener;
  common::net::PacketConnPtr packet;
};

// Keeps both packet ends beside the sessions so that a test can set filters on them or send raw
// datagrams from the client's address.
struct Link {
  std::shared_ptr<UDPSession> client;
  std::shared_ptr<Served> server;
  std::shared_ptr<MemoryPacketConn> a, b;
};

// Blocks, so it belongs on the test thread. The write has to come before Accept, as the listener
// has no session to hand out until a datagram arrives. Reading the byte back leaves both streams
// empty for the caller, and filters set later cannot disturb this setup.
Link Connect(const asio::any_io_executor& ex, const Options& o) {
  auto [a, b] = MemoryPacketConn::Pair(ex, kClientAddr, kServerAddr);
  std::shared_ptr<Listener> listener = Listener::Listen(b, o, ex).value();
  auto client = UDPSession::Dial(a, kServerAddr, 0x1234, o, ex).value();
  // The served session starts with the client's first datagram: one byte, read back there.
  EXPECT_TRUE(Await(ex, testkit::WriteText(client, "x")));
  auto s = Await(ex, listener->Accept()).value();
  EXPECT_EQ(Await(ex, testkit::contract::ReadExactly(s, 1)).value_or(""), "x");
  return {client, std::make_shared<Served>(s, listener, b), a, b};
}

struct KcpFactory {
  static testkit::StreamPair Make(const asio::any_io_executor& ex) {
    auto l = Connect(ex, TestOptions());
    return {l.client, l.server};
  }
  // KCP carries no end of stream, so the suite must not expect a reader to see one while the other
  // direction stays open.
  static constexpr bool kHalfClose = false;
  static bool IsClosed(const common::Error& e) { return e.Is(common::errors::ErrClosed); }
};

}  // namespace
}  // namespace transport::kcp

namespace testkit {
using KcpTypes = ::testing::Types<transport::kcp::KcpFactory>;
// Has to stand in the namespace that defines ConnContract, because the macro refers to names the
// suite declared there; hence the break in transport::kcp.
INSTANTIATE_TYPED_TEST_SUITE_P(Kcp, ConnContract, KcpTypes);
}  // namespace testkit

namespace transport::kcp {
namespace {

struct LinkCase {
  const char* crypt;
  // Zero for both turns FEC off, and the test then also demands retransmissions if the link is
  // lossy.
  int ds, ps;
  int drop_every;  // 0: no loss
};

class KcpLink : public testing::TestWithParam<LinkCase> {};

// Both directions at once over a link that drops datagrams: every byte arrives, in order.
TEST_P(KcpLink, CarriesBothWaysOverALossyLink) {
  testkit::TaskPool pool;
  const auto c = GetParam();
  auto link = Connect(pool.Executor(), TestOptions(c.crypt, c.ds, c.ps));
  if (c.drop_every > 0) {
    // True lets a datagram through. With k = 5 the numbers 1, 6, 11 and so on are lost, one in
    // five. A k of 1 would lose nothing, as n % 1 is 0, so lossy cases need 2 or more.
    auto drop = [k = c.drop_every](uint64_t n, std::span<const uint8_t>) { return n % k != 1; };
    link.a->SetFilter(drop);
    link.b->SetFilter(drop);
  }
  std::string up(1 << 20, '\0'), down(600000, '\0');
  // The i / 1000 term breaks the 256-byte period of i * 7: up[0] is 0 but up[1024] is 7169 mod 256
  // = 1, so a block put in the wrong place shows.
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7 + i / 1000);
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13 + 1);
  // All four tasks must run together. The windows hold about 128 + 512 segments of under 1350
  // bytes, some 864000 bytes, less than the 1048576 of `up`, so its write cannot finish unless the
  // far end reads.
  auto w1 = pool.Spawn(testkit::WriteText(link.client, up));
  auto w2 = pool.Spawn(testkit::WriteText(link.server, down));
  auto r1 = pool.Spawn(testkit::contract::ReadExactly(link.server, up.size()));
  auto r2 = pool.Spawn(testkit::contract::ReadExactly(link.client, down.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(r1.get().value_or("") == up);
  EXPECT_TRUE(r2.get().value_or("") == down);
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  // Without FEC every loss is a resend; with it most are rebuilt.
  if (c.drop_every > 0 && c.ds == 0) {
    EXPECT_GT(link.client->Stats().retransmits + link.server->session->Stats().retransmits, 0u);
  }
  (void)link.client->Close();
  (void)link.server->Close();
}

INSTANTIATE_TEST_SUITE_P(Layers, KcpLink,
                         testing::Values(LinkCase{"aes", 10, 3, 0}, LinkCase{"aes", 10, 3, 5},
                                         LinkCase{"null", 0, 0, 0}, LinkCase{"null", 0, 0, 6},
                                         LinkCase{"none", 4, 2, 3}, LinkCase{"salsa20", 10, 3, 7},
                                         LinkCase{"xor", 0, 0, 4}),
                         [](const auto& info) {
                           // Test names must be unique and made of letters, digits and
                           // underscores; the second case becomes aes_fec10_3_drop5, and the drop
                           // count alone tells it from the first.
                           const auto& c = info.param;
                           return std::string(c.crypt) + "_fec" + std::to_string(c.ds) + "_" +
                                  std::to_string(c.ps) + "_drop" + std::to_string(c.drop_every);
                         });

// A link that stops carrying anything ends the session once a segment went out DeadLink times.
TEST(KcpSession, DeadLinkEndsPendingRead) {
  testkit::TaskPool pool;
  Options o = TestOptions();
  // Three transmissions instead of the default 20, so the session fails quickly.
  o.dead_link = 3;
  auto link = Connect(pool.Executor(), o);
  link.a->SetFilter([](uint64_t, std::span<const uint8_t>) { return false; });
  std::vector<uint8_t> in(16);
  auto read = pool.Spawn(link.client->Read(in));
  // Succeeds although nothing arrives, because a write waits for window space and not for an
  // acknowledgement. This unacknowledged segment is what then runs up the transmission count.
  EXPECT_TRUE(pool.Run(testkit::WriteText(link.client, "lost")));
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadLink)) << r.error().Text();
  EXPECT_TRUE(link.client->IsClosed());
  EXPECT_FALSE(pool.Run(testkit::WriteText(link.client, "more")));
  (void)link.client->Close();
  (void)link.server->Close();
}

// A KCP push of conversation `conv` carrying `data`, with no crypt or FEC layer.
std::string RawPush(uint32_t conv, std::string_view data) {
  // Sequence number 0 is the first of a conversation, so the receiver can hand the data to a
  // reader at once.
  std::vector<uint8_t> out;
  AppendSegment(out, {.conv = conv, .cmd = kCmdPush, .wnd = 128, .sn = 0},
                std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return std::string(out.begin(), out.end());
}

// The same source with a new conversation (its client restarted): the old session is closed and a
// new one served.
TEST(KcpListener, NewConversationFromASourceReplacesItsSession) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  // No crypt and no FEC, so that the bare segment from RawPush is a valid datagram as it stands.
  auto link = Connect(ex, TestOptions("null", 0, 0));
  std::vector<uint8_t> in(16);
  auto old_read = pool.Spawn(link.server->session->Read(in));
  auto raw = RawPush(0x9999, "again");
  // Sent through the client's own packet end, so it bears the known source address while its
  // conversation differs from Connect's 0x1234.
  ASSERT_TRUE(pool.Run(
      link.a->WriteTo(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), kServerAddr)));
  auto fresh = Await(ex, link.server->listener->Accept()).value();
  EXPECT_EQ(fresh->Conv(), 0x9999u);
  EXPECT_EQ(Await(ex, testkit::contract::ReadExactly(fresh, 5)).value_or(""), "again");
  auto r = old_read.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::errors::ErrClosed)) << r.error().Text();
  EXPECT_EQ(link.server->listener->NumSessions(), 1u);
  (void)fresh->Close();
  (void)link.client->Close();
  (void)link.server->Close();
}

// Over loopback sockets: datagrams that fail the checksum start nothing, each source gets its own
// session, and sessions beyond the limit are not started.
TEST(KcpListener, DemultiplexesSourcesWithinItsLimit) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  const Options o = TestOptions("aes", 10, 3);
  auto server_pc = common::net::UDPConn::Listen(ex, common::AddrPort::Parse("127.0.0.1:0").value()).value();
  std::shared_ptr<Listener> listener = Listener::Listen(server_pc, o, ex, /*max_sessions=*/2).value();
  // The socket was bound to port 0, so the real port is known only from the listener.
  const auto server = listener->Addr().Endpoint();

  // Each call binds its own socket, which gives each session a separate source port for the
  // listener to tell apart.
  auto dial = [&](uint32_t conv) {
    auto pc = common::net::UDPConn::Listen(ex, common::AddrPort::Parse("127.0.0.1:0").value()).value();
    return UDPSession::Dial(pc, server, conv, o, ex).value();
  };
  auto garbage = common::net::UDPConn::Listen(ex, common::AddrPort::Parse("127.0.0.1:0").value()).value();
  std::vector<uint8_t> junk(200, 0x5a);
  // Goes out ahead of the real clients: if it started a session, the first Accept could return
  // that one and the read of "one" would fail.
  ASSERT_TRUE(pool.Run(garbage->WriteTo(junk, server)));

  auto c1 = dial(1), c2 = dial(2), c3 = dial(3);
  ASSERT_TRUE(pool.Run(testkit::WriteText(c1, "one")));
  // Accepting before c2 writes ties s1 to c1 and s2 to c2.
  auto s1 = Await(ex, listener->Accept()).value();
  ASSERT_TRUE(pool.Run(testkit::WriteText(c2, "two")));
  auto s2 = Await(ex, listener->Accept()).value();
  EXPECT_EQ(Await(ex, testkit::contract::ReadExactly(s1, 3)).value_or(""), "one");
  EXPECT_EQ(Await(ex, testkit::contract::ReadExactly(s2, 3)).value_or(""), "two");
  // A third source is over the limit; a datagram of the first source sent after it shows that the
  // listener has read past it.
  ASSERT_TRUE(pool.Run(testkit::WriteText(c3, "three")));
  ASSERT_TRUE(pool.Run(testkit::WriteText(c1, "!")));
  EXPECT_EQ(Await(ex, testkit::contract::ReadExactly(s1, 1)).value_or(""), "!");
  EXPECT_EQ(listener->NumSessions(), 2u);
  ASSERT_TRUE(pool.Run(testkit::WriteText(s2, "back")));
  EXPECT_EQ(Await(ex, testkit::contract::ReadExactly(c2, 4)).value_or(""), "back");

  for (auto& c : {c1, c2, c3}) (void)c->Close();
  (void)listener->Close();
  // Nothing closed s1 directly; closing the listener did.
  EXPECT_TRUE(s1->IsClosed());
  (void)server_pc->Close();
  (void)garbage->Close();
}

}  // namespace
}  // namespace transport::kcp
