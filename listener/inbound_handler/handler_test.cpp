/*
 * These tests drive the inbound handler with client-side protocol code at one end of an in-memory
 * or socket pair, and look at what comes out at the dispatcher. A Recorder stands in as the
 * tunnel: it notes the Metadata and flow key it is given, then passes the traffic to the direct
 * dispatcher, which reaches nginx or dnsmasq. A typical test builds a Recorder and a handler over
 * it, spawns the handler on the server end as a detached task, talks on the client end, and checks
 * both the answer and the records. The Recorder must outlive the handler, which holds it by raw
 * pointer. The last tests check the helper functions and need no peers.
 */
#include "listener/inbound_handler/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <set>

#include "common/net/pipe.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/tcp_pair.h"
#include "transport/mux/client.h"
#include "transport/muxcool/codec.h"
#include "transport/uot/codec.h"
#include "transport/uot/conn.h"
#include "transport/vmess/packet_addr.h"
#include "transport/vmess/packet_addr_conn.h"
#include "transport/vmess/xudp_conn.h"

namespace listener::inbound_handler {
namespace {

namespace asio = boost::asio;
using common::Context;
using common::Result;
using common::net::Addr;
using common::net::ConnPtr;
using common::net::Socksaddr;
using common::net::Task;
using testutil::RunTask;

// Hands everything on to the direct dispatcher and keeps what it saw; UDP packets can be held instead.
class Recorder final : public constant::Tunnel {
 public:
  // The record is stored before the stream is served, so a test can see it even if serving later
  // fails. m is a shared pointer: the stored copy and the one moved on are the same object.
  Task<void> HandleTCPConn(ConnPtr conn, constant::MetadataPtr m) override {
    tcp.push_back(m);
    co_await testutil::DirectTunnel().HandleTCPConn(std::move(conn), std::move(m));
  }
  // The key is read from the packet before the packet is moved away. LocalAddr is what the tests
  // take as the identity of a flow: equal strings mean one flow, different strings mean separate
  // ones.
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    udp.push_back(m);
    keys.push_back(p->LocalAddr().String());
    if (hold_udp) {
      held.push_back(std::move(p));
      return;
    }
    testutil::DirectTunnel().HandleUDPPacket(std::move(p), std::move(m));
  }
  constant::NatTable* NatTable() override { return testutil::DirectTunnel().NatTable(); }

  // Must be set before traffic starts. A held packet gets no answer from the direct dispatcher, so
  // the test decides when and how to call WriteBack.
  bool hold_udp = false;
  std::vector<constant::MetadataPtr> tcp, udp;
  std::vector<std::string> keys;
  std::vector<constant::UDPPacketPtr> held;
};

// The handler keeps the address of r, so callers declare the Recorder before the handler. The
// fixed type ShadowSocks is what the plain stream test expects to find again in Metadata.
ListenerHandlerPtr Make(Recorder& r, metadata::Additions additions = {}) {
  ListenerConfig c;
  c.Tunnel = &r;
  c.Type = constant::Type::ShadowSocks;
  c.Additions = std::move(additions);
  auto h = NewListenerHandler(std::move(c));
  EXPECT_TRUE(h);
  return *h;
}

Socksaddr Loopback(uint16_t port) { return {common::IP::V4(127, 0, 0, 1), {}, port}; }

// Reads until an error or a zero-byte read and returns what had arrived, without telling the two
// apart. It therefore needs a peer that closes: the callers send an HTTP/1.0 request, after which
// the server ends the connection.
Task<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n || *n == 0) break;
    out.append(b.begin(), b.begin() + static_cast<long>(*n));
  }
  co_return out;
}

// The view is not copied, so its text must live until the write is done; a string literal does.
// The check is EXPECT because ASSERT contains a plain return, which a coroutine does not allow.
Task<void> Write(ConnPtr c, std::string_view s) {
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  auto r = co_await c->Write(b);
  EXPECT_TRUE(r);
}

// A DNS query for a.test, type A, with the given id.
std::vector<uint8_t> Query(uint16_t id) {
  // The id goes first in big-endian order, so id 11 becomes the bytes 0, 11; AnswerId reads it
  // back the same way.
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {"a", "test"}) {
    // A DNS name is a row of length-prefixed labels: a.test becomes 1 'a' 4 't' 'e' 's' 't', and
    // the zero appended after the loop ends it.
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// The id of a DNS answer that carries 10.1.2.3, else -1.
int AnswerId(std::span<const uint8_t> a) {
  const uint8_t ip[] = {10, 1, 2, 3};
  // The answer is not parsed: finding the four address bytes in a row anywhere is enough. The
  // length test comes first, as a DNS header is 12 bytes and the return reads the first two.
  if (a.size() < 12 || std::search(a.begin(), a.end(), ip, ip + 4) == a.end()) return -1;
  return a[0] << 8 | a[1];
}

// Sends one query and waits for one reply. Failures are negative, so they can't be mistaken for an
// id: -2 the write failed, -3 the read failed, -1 (from AnswerId) the reply lacks the expected
// address. The reply's source must equal the address queried, which checks the address the handler
// writes on the way back.
Task<int> Exchange(common::net::PacketConn& pc, const Socksaddr& to, uint16_t id) {
  auto q = Query(id);
  auto w = co_await pc.WriteTo(q, to);
  if (!w) co_return -2;
  std::vector<uint8_t> b(2048);
  auto r = co_await pc.ReadFrom(b);
  if (!r) co_return -3;
  EXPECT_EQ(r->from, to);
  co_return AnswerId(std::span(b).first(r->n));
}

struct HandlerPeers : ::testing::Test {
  void SetUp() override {
    nginx = testutil::SharedNginx();
    ASSERT_TRUE(nginx);
    testutil::DirectTunnel();
  }
  std::shared_ptr<component::http::testutil::Nginx> nginx;
};

// Adds a DNS server whose only host entry gives a.test the address that AnswerId looks for. A skip
// or a fatal failure in SetUp keeps the test body from running, so the bodies may use dns without
// a null check.
struct HandlerUdpPeers : HandlerPeers {
  void SetUp() override {
    HandlerPeers::SetUp();
    if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
    dns = std::make_unique<testkit::Dnsmasq>("10.1.2.3 a.test\n");
    ASSERT_TRUE(dns->WaitReady());
  }
  std::unique_ptr<testkit::Dnsmasq> dns;
};

// A plain stream reaches nginx; its record carries the addresses, the listener's additions and then
// the context's, the user even without an additions list.
TEST_F(HandlerPeers, PlainStreamCarriesAdditionsAndUser) {
  Recorder rec;
  auto h = Make(rec, {metadata::WithInName("ss-in"), metadata::WithInUser("listener-user")});
  const uint16_t port = nginx->port;
  // The cases fix the order of precedence for the user: the listener's additions, then the list in
  // the context, then the user key. With both context values set, "bob" is applied first and
  // "alice" replaces it; with the list alone, "bob" replaces "listener-user".
  struct Case {
    bool with_list;
    bool with_user;
    std::string want_user;
  } cases[] = {
      {false, false, "listener-user"}, {false, true, "alice"}, {true, true, "alice"}, {true, false, "bob"}};
  for (const auto& c : cases) {
    std::string got = RunTask([&]() -> Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto [client, server] = testkit::ConnPair(ex);
      Context ctx = Context::Background();
      if (c.with_list) {
        ctx = Context::WithValue(ctx, &kAdditionsKey, metadata::Additions{metadata::WithInUser("bob")});
      }
      if (c.with_user) ctx = Context::WithValue(ctx, &kUserKey, std::string("alice"));
      // The source is the remote address seen from the server end, which is the client's socket,
      // so SrcIP and SrcPort below have real values to match.
      ConnMetadata m{"shadowsocks", Socksaddr::From(*server->RemoteAddr().ToAddrPort()), Loopback(port)};
      // NewConnection returns only when the stream has ended, so it runs as its own task; awaiting
      // it here would block before the request was even sent.
      asio::co_spawn(ex, h->NewConnection(ctx, server, m), asio::detached);
      co_await Write(client, "GET /hello HTTP/1.0\r\n\r\n");
      auto body = co_await ReadAll(client);
      co_return body;
    }());
    EXPECT_NE(got.find("hello from nginx"), std::string::npos) << got;
    // Stops the test here because back() on an empty vector is undefined. Records pile up over the
    // cases, so the last one belongs to the current case.
    ASSERT_FALSE(rec.tcp.empty());
    const auto& md = *rec.tcp.back();
    EXPECT_EQ(md.Type, constant::Type::ShadowSocks);
    EXPECT_EQ(md.NetWork, constant::NetWork::TCP);
    EXPECT_EQ(md.DstPort, port);
    EXPECT_EQ(md.DstIP.String(), "127.0.0.1");
    EXPECT_EQ(md.SrcIP.String(), "127.0.0.1");
    EXPECT_NE(md.SrcPort, 0);
    // ConnMetadata has no field for the inbound address, so a nonzero InPort shows that the
    // handler filled it from another source.
    EXPECT_NE(md.InPort, 0);
    EXPECT_EQ(md.InName, "ss-in");
    EXPECT_EQ(md.InUser, c.want_user) << c.with_list << c.with_user;
    EXPECT_EQ(md.RawDstAddr.String(), "127.0.0.1:" + std::to_string(port));
  }
}

// Several Mux.Cool sub-connections in one session, each to its own destination (an address and a
// name only the engine resolves); the marker itself never reaches the dispatcher.
TEST_F(HandlerPeers, MuxCoolStreamsKeepTheirDestinations) {
  Recorder rec;
  auto h = Make(rec, {metadata::WithInName("mux-in")});
  const uint16_t port = nginx->port;
  auto bodies = RunTask([&]() -> Task<std::map<uint16_t, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = testkit::ConnPair(ex);
    ConnMetadata m{"vmess", Socksaddr::From(*server->RemoteAddr().ToAddrPort()),
                   Socksaddr::FromFqdn(std::string(transport::muxcool::kMuxCoolHost), 0)};
    // The user is set once, on the carrier's context, and must turn up in the record of both
    // sub-connections.
    Context ctx = Context::WithValue(Context::Background(), &kUserKey, std::string("carol"));
    asio::co_spawn(ex, h->NewConnection(ctx, server, m), asio::detached);
    const std::string_view req = "GET /hello HTTP/1.0\r\n\r\n";
    std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(req.data()), req.size());
    // Both opening frames, each with its HTTP request as first payload, go out in a single write.
    // The handler has to split them and carry on with the second while the first is being served.
    std::vector<uint8_t> out;
    EXPECT_TRUE(transport::muxcool::AppendNew(out, 1, transport::muxcool::kNetworkTCP, Loopback(port), body));
    EXPECT_TRUE(transport::muxcool::AppendNew(out, 2, transport::muxcool::kNetworkTCP,
                                              Socksaddr::FromFqdn(testutil::kOriginName, port), body));
    auto w = co_await client->Write(out);
    EXPECT_TRUE(w);
    std::map<uint16_t, std::string> got;
    std::set<uint16_t> ended;
    std::vector<uint8_t> in;
    std::vector<uint8_t> b(8192);
    while (ended.size() < 2) {
      auto n = co_await client->Read(b);
      if (!n || *n == 0) break;
      in.insert(in.end(), b.begin(), b.begin() + static_cast<long>(*n));
      // One read may bring several frames or only part of one. Complete frames are taken off the
      // front of the buffer until decoding yields none, and the remainder waits for the next read.
      // The payload is copied out before erase, which shifts the buffer's contents.
      for (;;) {
        auto f = transport::muxcool::DecodeFrame(in);
        if (!f || !*f) break;
        const auto& fr = **f;
        got[fr.head.id].append(fr.data.begin(), fr.data.end());
        if (fr.head.status == transport::muxcool::kStatusEnd) ended.insert(fr.head.id);
        in.erase(in.begin(), in.begin() + static_cast<long>(fr.size));
      }
    }
    (void)client->Close();
    co_return got;
  }());
  // Indexing the map creates an empty string for an ID that never answered, so a lost
  // sub-connection shows up as a failed search.
  EXPECT_NE(bodies[1].find("hello from nginx"), std::string::npos);
  EXPECT_NE(bodies[2].find("hello from nginx"), std::string::npos);
  ASSERT_EQ(rec.tcp.size(), 2u);
  // A set, because the two sub-connections may reach the dispatcher in either order. The one
  // opened by name must still carry the name in Host; the one opened by address has an empty Host
  // and is identified by DstIP.
  std::set<std::string> dsts;
  for (const auto& md : rec.tcp) {
    EXPECT_NE(md->Host, transport::muxcool::kMuxCoolHost);
    EXPECT_EQ(md->InName, "mux-in");
    EXPECT_EQ(md->InUser, "carol");
    dsts.insert(md->Host.empty() ? md->DstIP.String() : md->Host);
  }
  EXPECT_EQ(dsts, (std::set<std::string>{"127.0.0.1", testutil::kOriginName}));
}

// UoT v1 and v2 (connect and not) reach dnsmasq; two flows from one source are two dispatcher flows,
// each answered on its own stream.
TEST_F(HandlerUdpPeers, UdpOverTcpFlowsStaySeparate) {
  const Socksaddr dns_addr = Loopback(dns->Port());
  struct Case {
    const char* name;
    int version;
    bool connect;
  } cases[] = {{"v1", 1, false}, {"v2", 2, false}, {"v2 connect", 2, true}};
  for (const auto& c : cases) {
    Recorder rec;
    auto h = Make(rec);
    auto ids = RunTask([&]() -> Task<std::pair<int, int>> {
      auto ex = co_await asio::this_coro::executor;
      std::shared_ptr<transport::uot::PacketConn> flows[2];
      // With equal sources, a handler that told flows apart by source address alone would merge
      // these two, and an answer could go out on the wrong stream.
      const Socksaddr source = Loopback(40000);  // the same for both flows
      for (auto& f : flows) {
        auto [client, server] = common::net::Pipe();
        auto marker = transport::uot::MarkerDestination(c.version);
        ConnMetadata m{"ss", source, marker};
        asio::co_spawn(ex, h->NewConnection(Context::Background(), server, m), asio::detached);
        // A version 1 client needs nothing but the stream, while version 2 is given the
        // destination and the connect flag up front. Exchange uses both alike: it names dns_addr
        // on the write and expects it as the source of the reply.
        if (c.version == 1) {
          f = transport::uot::NewClientConn(client);
        } else {
          auto v2 = transport::uot::NewClientConnV2(client, c.connect, dns_addr);
          EXPECT_TRUE(v2);
          f = *v2;
        }
      }
      // Both flows are open before the first query, so the distinct ids 11 and 22 show that each
      // answer came back on the stream that asked.
      int a = co_await Exchange(*flows[0], dns_addr, 11);
      int b = co_await Exchange(*flows[1], dns_addr, 22);
      for (auto& f : flows) (void)f->Close();
      co_return std::pair{a, b};
    }());
    EXPECT_EQ(ids.first, 11) << c.name;
    EXPECT_EQ(ids.second, 22) << c.name;
    // One datagram per flow gives two records. The source port is 40000 in both, yet the keys
    // differ, so the key must hold more than the client's source.
    ASSERT_EQ(rec.udp.size(), 2u) << c.name;
    EXPECT_NE(rec.keys[0], rec.keys[1]) << c.name;
    for (const auto& md : rec.udp) {
      EXPECT_EQ(md->NetWork, constant::NetWork::UDP);
      EXPECT_EQ(md->SrcPort, 40000);
      EXPECT_EQ(md->DstPort, dns->Port());
      EXPECT_EQ(md->DstIP.String(), "127.0.0.1");
    }
  }
}

// A UoT v2 request cut short: the marker decoding fails with its cause, and HandleSocket closes the stream.
TEST_F(HandlerPeers, ShortUotRequestFails) {
  Recorder rec;
  auto h = Make(rec);
  auto err = RunTask([&]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = testkit::ConnPair(ex);
    ConnMetadata m{"ss", Loopback(1), transport::uot::MarkerDestination(2)};
    const uint8_t cut[] = {0, 3};  // the flag and a name's address type, then the end
    // The writer runs beside the decoder. It takes its data as parameters, which are kept in the
    // coroutine's frame; lambda captures would vanish with the temporary lambda at its first
    // suspension.
    asio::co_spawn(
        ex,
        [](ConnPtr c, std::span<const uint8_t> b) -> Task<void> {
          (void)co_await c->Write(b);
          (void)c->Close();
        }(client, cut),
        asio::detached);
    auto bg = Context::Background();
    // The decoding is called directly so that its error can be read; HandleSocket, tried next,
    // returns nothing and can only be judged by the state of the stream.
    auto r = co_await h->ParseSpecialFqdn(bg, server, m);
    co_return r ? std::string() : r.error().Text();
  }());
  // Only the prefix is compared, since the text after it is the underlying cause.
  EXPECT_EQ(err.rfind("read UoT request: ", 0), 0u) << err;

  bool closed = RunTask([&]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = testkit::ConnPair(ex);
    const uint8_t cut[] = {1};
    auto w = co_await client->Write(cut);
    EXPECT_TRUE(w);
    (void)co_await client->CloseWrite();
    metadata::Additions none;
    const auto marker = transport::uot::MarkerDestination(2);
    co_await h->HandleSocket(marker, server, none);
    std::vector<uint8_t> b(16);
    auto n = co_await client->Read(b);
    // A failed read and a zero-byte read both count as closed. The client has shut down only its
    // sending side, so the end seen here comes from the server's side.
    co_return !n || *n == 0;
  }());
  EXPECT_TRUE(closed);

  // A UoT v1 flow whose packet names no valid address ends with that error, not as an ordinary end.
  auto bad = RunTask([&]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = testkit::ConnPair(ex);
    const uint8_t junk[] = {9, 0, 0, 0, 0, 0, 0, 0, 0};
    auto w = co_await client->Write(junk);
    EXPECT_TRUE(w);
    ConnMetadata m{"ss", Loopback(1), transport::uot::MarkerDestination(1)};
    auto bg = Context::Background();
    // The client end stays open during this call, so the error comes from the malformed packet and
    // not from the end of the stream. It may be awaited directly because the junk has already been
    // written.
    auto r = co_await h->NewConnection(bg, server, m);
    co_return r ? std::string("ok") : r.error().Text();
  }());
  EXPECT_EQ(bad, transport::uot::ErrAddress.Text());
  // The three attempts share one Recorder: neither a broken marker stream nor a malformed packet
  // may reach the dispatcher.
  EXPECT_TRUE(rec.udp.empty());
  EXPECT_TRUE(rec.tcp.empty());
}

// An XUDP session (Mux.Cool sub-connection 0 opened for UDP) is one flow whose datagrams name their
// destinations; replies name their sources.
TEST_F(HandlerUdpPeers, XudpReachesDnsmasq) {
  Recorder rec;
  auto h = Make(rec);
  const Socksaddr dns_addr = Loopback(dns->Port());
  auto ids = RunTask([&]() -> Task<std::pair<int, int>> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = testkit::ConnPair(ex);
    // This is the same marker address as for a plain Mux.Cool session; it is the frames the XUDP
    // client writes that make the session a single flow.
    ConnMetadata m{"vless", Loopback(6),
                   Socksaddr::FromFqdn(std::string(transport::muxcool::kMuxCoolHost), 0)};
    asio::co_spawn(ex, h->NewConnection(Context::Background(), server, m), asio::detached);
    transport::vmess::xudp::PacketConn pc(client, dns_addr, {1, 2, 3, 4, 5, 6, 7, 8});
    int a = co_await Exchange(pc, dns_addr, 44);
    int b = co_await Exchange(pc, dns_addr, 55);
    (void)pc.Close();
    co_return std::pair{a, b};
  }());
  EXPECT_EQ(ids.first, 44);
  EXPECT_EQ(ids.second, 55);
  ASSERT_EQ(rec.udp.size(), 2u);
  EXPECT_EQ(rec.keys[0], rec.keys[1]);  // one flow
  EXPECT_TRUE(rec.tcp.empty());
}

// UDP sub-connections of a plain Mux.Cool session: each is a flow of its own, answered on its ID; a
// datagram that names its destination is answered naming its source.
TEST_F(HandlerUdpPeers, MuxCoolUdpSubConnectionsReachDnsmasq) {
  namespace mc = transport::muxcool;
  Recorder rec;
  auto h = Make(rec);
  const Socksaddr dns_addr = Loopback(dns->Port());
  auto answers = RunTask([&]() -> Task<std::map<int, std::vector<std::pair<int, bool>>>> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = testkit::ConnPair(ex);
    ConnMetadata m{"vmess", Loopback(7), Socksaddr::FromFqdn(std::string(mc::kMuxCoolHost), 0)};
    asio::co_spawn(ex, h->NewConnection(Context::Background(), server, m), asio::detached);
    std::vector<uint8_t> out;
    // Each opening frame carries the destination and the first datagram together, so no further
    // client frame is needed to get the answers to 11 and 22.
    EXPECT_TRUE(mc::AppendNew(out, 1, mc::kNetworkUDP, dns_addr, Query(11)));
    EXPECT_TRUE(mc::AppendNew(out, 2, mc::kNetworkUDP, dns_addr, Query(22)));
    auto w = co_await client->Write(out);
    EXPECT_TRUE(w);
    std::map<int, std::vector<std::pair<int, bool>>> got;  // ID: (answer id, names its source)
    std::vector<uint8_t> in, b(4096);
    bool third_sent = false;
    for (size_t n = 0; n < 3;) {
      auto r = co_await client->Read(b);
      if (!r) break;
      in.insert(in.end(), b.begin(), b.begin() + static_cast<long>(*r));
      // Frames are drained as in the TCP test, but only Keep frames count as answers; others are
      // dropped. A frame that names no address leaves a target unequal to dns_addr and is noted as
      // false.
      for (;;) {
        auto f = mc::DecodeFrame(in);
        if (!f || !*f) break;
        const auto& fr = **f;
        if (fr.head.status == mc::kStatusKeep) {
          got[fr.head.id].emplace_back(AnswerId(fr.data), fr.target == dns_addr);
          ++n;
        }
        in.erase(in.begin(), in.begin() + static_cast<long>(fr.size));
      }
      // The third datagram waits for both first answers. If it went out earlier, the answer to 11
      // might already name its source and the expected list would depend on timing. The flag keeps
      // it from being sent twice while n is still 2.
      if (!third_sent && n == 2) {
        // Sent after the first answers: from here on the answers on ID 1 name their source.
        out.clear();
        EXPECT_TRUE(mc::AppendDatagram(out, 1, &dns_addr, Query(33)));
        auto w3 = co_await client->Write(out);
        EXPECT_TRUE(w3);
        third_sent = true;
      }
    }
    (void)client->Close();
    co_return got;
  }());
  // ID 1 is first answered without an address, as its opening frame fixed the peer; 33 was sent
  // with an explicit destination, so its answer names the source. ID 2 never sent such a datagram
  // and is not affected.
  EXPECT_EQ(answers[1], (std::vector<std::pair<int, bool>>{{11, false}, {33, true}}));
  EXPECT_EQ(answers[2], (std::vector<std::pair<int, bool>>{{22, false}}));
  // Three datagrams but two keys: 11 and 33 travel on ID 1 and share a flow, 22 has its own.
  ASSERT_EQ(rec.udp.size(), 3u);
  std::set<std::string> flows(rec.keys.begin(), rec.keys.end());
  EXPECT_EQ(flows.size(), 2u);
  for (const auto& md : rec.udp) EXPECT_EQ(md->DstPort, dns->Port());
}

// packet-addr datagrams carry their own destination each way.
TEST_F(HandlerUdpPeers, PacketAddrReachesDnsmasq) {
  Recorder rec;
  auto h = Make(rec);
  const Socksaddr dns_addr = Loopback(dns->Port());
  int id = RunTask([&]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = common::net::Pipe();
    const auto marker = transport::vmess::packetaddr::MarkerDestination();
    // An in-memory pipe with a UoT connection at each end serves as the packet transport. Both
    // ends get the same arguments so that they agree on the framing, and the marker is their fixed
    // destination.
    auto inner_server =
        std::make_shared<transport::uot::PacketConn>(server, true, marker, std::vector<uint8_t>{});
    auto inner_client =
        std::make_shared<transport::uot::PacketConn>(client, true, marker, std::vector<uint8_t>{});
    ConnMetadata flow{"vmess", Loopback(5), marker};
    // This marker belongs to packet connections, so the flow enters through NewPacketConnection;
    // IsStreamMarker is false for it.
    asio::co_spawn(ex, h->NewPacketConnection(Context::Background(), inner_server, flow), asio::detached);
    transport::vmess::packetaddr::PacketConn pc(inner_client);
    int got = co_await Exchange(pc, dns_addr, 33);
    (void)pc.Close();
    co_return got;
  }());
  EXPECT_EQ(id, 33);
  ASSERT_EQ(rec.udp.size(), 1u);
  // The outer flow was addressed to the marker, so finding the DNS port here shows that the
  // destination was taken from inside the datagram.
  EXPECT_EQ(rec.udp[0]->DstPort, dns->Port());
}

// Replies after the flow ended fail; a reply without an address fails first.
TEST_F(HandlerPeers, WriteBackAfterClose) {
  Recorder rec;
  rec.hold_udp = true;
  auto h = Make(rec);
  auto texts = RunTask([&]() -> Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = testkit::ConnPair(ex);  // replies must not wait for the reader
    auto pc = transport::uot::NewClientConn(client);
    // The spawned task writes its result here through a pointer. That is sound because this
    // coroutine does not finish before it has seen the value set.
    std::optional<Result<void>> ended;
    asio::co_spawn(
        ex,
        [](ListenerHandlerPtr h, ConnPtr s, std::optional<Result<void>>* out) -> Task<void> {
          ConnMetadata m{"ss", Loopback(7), transport::uot::MarkerDestination(1)};
          auto bg = Context::Background();
          *out = co_await h->NewConnection(bg, s, m);
        }(h, server, &ended),
        asio::detached);
    const uint8_t hi[] = {'h', 'i'};
    const auto dns = Loopback(53);
    auto w = co_await pc->WriteTo(hi, dns);
    EXPECT_TRUE(w);
    std::vector<std::string> out;
    // While open, a reply reaches the client with its source.
    while (rec.held.empty()) {
      // Sleeping on a timer suspends this task and lets the handler's task run; a loop without
      // co_await would hold the thread and the packet might never arrive.
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto p = rec.held[0];
    const Addr dns_addr = Addr::Udp(*common::AddrPort::Parse("127.0.0.1:53"));
    auto ok = co_await p->WriteBack(hi, dns_addr);
    out.push_back(ok ? "ok" : ok.error().Text());
    std::vector<uint8_t> b(64);
    auto r = co_await pc->ReadFrom(b);
    out.push_back(r ? r->from.String() : r.error().Text());
    // Done while the flow is still open, so the failure can only be due to the empty address.
    auto none = co_await p->WriteBack(hi, Addr());
    out.push_back(none ? "ok" : none.error().Text());
    (void)pc->Close();
    // The late reply must wait until NewConnection has returned; right after Close the flow could
    // still be open and the result would depend on timing.
    while (!ended) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    out.push_back(*ended ? "ended" : ended->error().Text());
    // The test's own reference keeps the packet alive past its flow, so WriteBack can still be
    // called and has to report the closed connection itself.
    auto late = co_await p->WriteBack(hi, dns_addr);
    out.push_back(late ? "ok" : late.error().Text());
    co_return out;
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{"ok", "127.0.0.1:53", "address is invalid", "ended",
                                             "writeBack to closed connection"}));
}

// A multiplexed carrier: each stream reaches the dispatcher with its own destination.
TEST_F(HandlerPeers, MultiplexedStreamsKeepTheirDestinations) {
  Recorder rec;
  auto h = Make(rec);
  const uint16_t port = nginx->port;
  auto bodies = RunTask([&]() -> Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto [carrier, server] = testkit::ConnPair(ex);
    ConnMetadata m{"ss", Socksaddr::From(*server->RemoteAddr().ToAddrPort()),
                   Socksaddr::FromFqdn(std::string(kMultiplexMarker), transport::mux::kMarkerPort)};
    asio::co_spawn(ex, h->NewConnection(Context::Background(), server, m), asio::detached);
    // The dialer gives the carrier away once and leaves null behind, so a second dial fails. Both
    // streams can therefore succeed only by sharing the one carrier.
    auto once = std::make_shared<common::net::ConnPtr>(carrier);
    transport::mux::CarrierDialer dial = [once](Context) -> Task<Result<common::net::ConnPtr>> {
      if (!*once) co_return common::Fail("one carrier only");
      co_return std::exchange(*once, nullptr);
    };
    transport::mux::ClientOptions options;
    options.MaxStreams = 8;
    auto client = transport::mux::Client::New(std::move(dial), options);
    std::vector<std::string> out;
    // Returning an empty list makes the size check after the task fail, which reports the missing
    // client.
    if (!client) co_return out;
    const std::vector<Socksaddr> targets = {Loopback(port), Socksaddr::FromFqdn(testutil::kOriginName, port)};
    for (const Socksaddr& to : targets) {
      auto bg = Context::Background();
      auto s = co_await (*client)->DialContext(bg, to);
      if (!s) {
        // The error text takes the place of the body, so the list still has one entry per target
        // and the failing check prints the cause.
        out.push_back(s.error().Text());
        continue;
      }
      std::string request = "GET /hello HTTP/1.0\r\n\r\n";
      auto w = co_await testkit::WriteText(*s, std::move(request));
      std::string body;
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await (*s)->Read(buf);
        // Only a failed read ends the loop: a multiplexed stream reports its end as an error here,
        // and the body collected so far is kept.
        if (!n) break;
        body.append(buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      out.push_back(w ? body : w.error().Text());
      (void)(*s)->Close();
    }
    (*client)->Reset();
    co_return out;
  }());
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& b : bodies) EXPECT_NE(b.find("hello from nginx"), std::string::npos) << b;
  ASSERT_EQ(rec.tcp.size(), 2u);
}

// An ordinary name handed to the marker decoding fails clearly.
TEST_F(HandlerPeers, UnservedMarkersFail) {
  Recorder rec;
  auto h = Make(rec);
  for (auto [host, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"example.test", "not special fqdn"}}) {
    auto text = RunTask([&]() -> Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto [client, server] = testkit::ConnPair(ex);
      ConnMetadata m{"ss", Loopback(1), Socksaddr::FromFqdn(std::string(host), 0)};
      auto bg = Context::Background();
      // ParseSpecialFqdn is called directly because NewConnection would treat an ordinary name as
      // a normal destination and dispatch the stream.
      auto r = co_await h->ParseSpecialFqdn(bg, server, m);
      (void)client->Close();
      co_return r ? std::string("ok") : r.error().Text();
    }());
    EXPECT_EQ(text, want);
  }
  EXPECT_TRUE(rec.tcp.empty());
}

TEST(InboundHandler, ShouldIgnorePacketError) {
  namespace e = common::errors;
  // An ending is recognised in three ways: as the error value itself, as such a value wrapped in
  // another error, and, for broken pipes and resets, by message text alone. The last two cases are
  // protocol errors, which must stay visible to the caller.
  struct Case {
    common::Error err;
    bool ignore;
  } cases[] = {
      {e::ErrEOF, true},
      {e::ErrClosed, true},
      {e::ErrClosedPipe, true},
      {e::ErrTimeout, true},
      {e::ErrCanceled, true},
      {e::ErrDeadlineExceeded, true},
      {common::Error::Wrap("read: EOF", e::ErrEOF), true},
      {common::Error("write tcp 1.2.3.4:5: broken pipe"), true},
      {common::Error("read tcp 1.2.3.4:5: connection reset by peer"), true},
      {common::Error("uot: invalid address"), false},
      {common::Error("packet-addr: bad packet"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldIgnorePacketError(c.err), c.ignore) << c.err.Text();
}

TEST(InboundHandler, ConvertMetadataAndDialer) {
  // The record is filled step by step to walk through the fallback order: with neither address nor
  // name the host is "<nil>", with DstIP set it is an address, and once Host is set the name wins
  // although DstIP is still there.
  constant::Metadata m;
  m.Type = constant::Type::Trojan;
  m.SrcIP = common::IP::V4(10, 0, 0, 1);
  m.SrcPort = 1234;
  m.DstPort = 80;
  auto none = ConvertMetadata(m);
  EXPECT_EQ(none.Protocol, "Trojan");
  EXPECT_EQ(none.Source.String(), "10.0.0.1:1234");
  EXPECT_EQ(none.Destination.Host(), "<nil>");
  m.DstIP = common::IP::V4(1, 2, 3, 4);
  EXPECT_TRUE(ConvertMetadata(m).Destination.IsIP());
  m.Host = "example.test";
  EXPECT_EQ(ConvertMetadata(m).Destination.fqdn, "example.test");

  // An empty proxy name means the dialer is not pinned. The two calls are plain functions
  // returning a Result, so they need no task; both are refused, the first because of its network
  // name.
  Dialer d(&testutil::DirectTunnel(), "");
  auto udp = d.DialContext(Context::Background(), "udp", Loopback(53));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Text(), "unsupported network udp");
  auto lp = d.ListenPacket(Context::Background(), Loopback(53));
  ASSERT_FALSE(lp);
  EXPECT_EQ(lp.error().Text(), "unsupported ListenPacket");
}

TEST(InboundHandler, MarkersComparedByteForByte) {
  // DNS would treat a different letter case or a trailing dot as the same name, but the comparison
  // does neither: such a host is an ordinary destination.
  for (auto [host, marker] : std::initializer_list<std::pair<std::string_view, bool>>{
           {kMultiplexMarker, true},
           {transport::muxcool::kMuxCoolHost, true},
           {transport::uot::kMagicAddressV1, true},
           {transport::uot::kMagicAddressV2, true},
           {"SP.UDP-OVER-TCP.ARPA", false},
           {"sp.udp-over-tcp.arpa.", false},
           {transport::vmess::packetaddr::kMarkerHost, false},  // packet connections only
       }) {
    EXPECT_EQ(IsStreamMarker(host), marker) << host;
  }
}

}  // namespace
}  // namespace listener::inbound_handler
