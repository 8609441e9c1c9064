#include "adapter/outbound/base.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/outbound_testutil.h"
#include "adapter/outbound/reject.h"
#include "common/buf/buffer.h"
#include "common/net/pipe.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "common/structure/decoder.h"
#include "common/sync/event.h"
#include "component/dialer/options.h"
#include "component/loopback/detector.h"
#include "test/kit/run.h"

namespace adapter::outbound {
namespace {

using adapter::testutil::Await;
using adapter::testutil::Bytes;
namespace net = common::net;
namespace structure = common::structure;

// Decodes each text as a proxy entry and follows it to the applied dialer options. In the table,
// `network` 4 or 6 means that family alone, `prefer` 4 or 6 means both with one favoured, and 0
// means unset. Letter case does not matter, and an unknown text such as "bogus" decodes without
// error and acts like "dual".
TEST(BasicOptionTest, IPVersionSelectsTheDialerFamily) {
  struct Case {
    std::string text;
    int network;
    int prefer;
  } cases[] = {{"IPv4", 4, 0},        {"ipv6", 6, 0}, {"ipv4-prefer", 0, 4},
               {"IPV6-Prefer", 0, 6}, {"dual", 0, 0}, {"bogus", 0, 0}};
  for (const auto& c : cases) {
    DirectOption opt;
    // The key is spelled with an underscore here although the field is described as routing-mark;
    // the check for 7 below shows that the decoder accepts this spelling too.
    structure::Map m = {{"name", "d"}, {"ip-version", c.text}, {"routing_mark", 7}};
    ASSERT_TRUE(structure::ProxyDecoder().Decode(structure::Value(m), &opt)) << c.text;
    auto d = NewDirectWithOption(opt);
    auto o = component::dialer::ApplyOptions(d->DialOptions());
    EXPECT_EQ(o.network, c.network) << c.text;
    EXPECT_EQ(o.prefer, c.prefer) << c.text;
    EXPECT_EQ(o.routingMark, 7) << c.text;
  }
}

TEST(BaseTest, DefaultsAndJson) {
  BaseOption o;
  o.Name = "b";
  o.Addr = "[::1]:443";
  o.Type = AdapterType::Http;
  o.ProviderName = "prov";
  o.Interface = "eth9";
  auto b = std::make_shared<Base>(o);
  auto m = std::make_shared<Metadata>();
  auto dial = Await(b->DialContext(common::Context::Background(), m));
  ASSERT_FALSE(dial);
  // Matching with Is ties the failure to the sentinel itself; the packet call after it checks the
  // text a user would see.
  EXPECT_TRUE(dial.error().Is(ErrNoSupport));
  EXPECT_EQ(Await(b->ListenPacketContext(common::Context::Background(), m)).error().Text(), "no support");
  auto j = nlohmann::json::parse(*b->MarshalJSON());
  EXPECT_EQ(j["type"], "Http");
  const std::string id = j["id"];
  // 32 hex digits and 4 hyphens. The version digit opens the third group, after 8 digits, a
  // hyphen, 4 digits and a hyphen, which is index 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '6');  // version 6
  // The JSON call above already created the id, so this must return the same text and not a new
  // one.
  EXPECT_EQ(b->Id(), id);  // made once
  EXPECT_EQ(b->ProxyInfo().Interface, "eth9");
  EXPECT_EQ(b->ProxyInfo().ProviderName, "prov");
}

// Follows one connection from the outbound that made it to a group that selected it, checking both
// chains at each step.
TEST(ConnWrapperTest, ChainsAndRemoteDestination) {
  BaseOption o;
  o.Name = "p";
  o.Addr = "proxy.example:8080";
  o.ProviderName = "sub";
  auto b = std::make_shared<Base>(o);
  auto [a, z] = net::Pipe();
  auto c = NewConn(a, *b);
  EXPECT_EQ(c->Chains(), constant::Chain({"p"}));
  EXPECT_EQ(c->ProviderChains(), constant::Chain({"sub"}));
  // A pipe has no remote address: the server's host stands in.
  EXPECT_EQ(c->RemoteDestination(), "proxy.example");
  BaseOption g;
  g.Name = "group";
  // The group is a temporary that dies at the end of this statement. That works because the
  // connection copies the name and provider instead of keeping the adapter.
  c->AppendToChains(Base(g));
  // The chain is stored as p, group in the order of appending and printed from the outside in.
  EXPECT_EQ(c->Chains().String(), "group[p]");
  // The group has no provider, yet it gets an empty entry, so index 1 still means the group in
  // both chains.
  EXPECT_EQ(c->ProviderChains(), constant::Chain({"sub", ""}));

  // Data still flows through the wrapper (a pipe write waits for its reader).
  auto read = boost::asio::co_spawn(common::CurrentLoop().get_executor(), adapter::testutil::ReadN(z, 2),
                                    boost::asio::use_future);
  ASSERT_TRUE(Await(c->Write(Bytes("hi"))));
  EXPECT_EQ(*read.get(), "hi");
}

// Both connections come from one outbound and report its name as their network; the random id each
// one gets makes the address text differ.
TEST(ConnWrapperTest, PacketConnsHaveDistinctLocalAddresses) {
  auto reject = NewReject();
  auto m = std::make_shared<Metadata>();
  auto p1 = Await(reject->ListenPacketContext(common::Context::Background(), m));
  auto p2 = Await(reject->ListenPacketContext(common::Context::Background(), m));
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ((*p1)->LocalAddr().Network(), "REJECT");
  EXPECT_NE((*p1)->LocalAddr().String(), (*p2)->LocalAddr().String());
}

// An outbound that counts its closes and hands out pipe streams.
class CountingOutbound final : public Base {
 public:
  // Opt is static because it runs before the base is constructed, when no member of this object
  // may be used yet.
  CountingOutbound() : Base(Opt()) {}
  static BaseOption Opt() {
    BaseOption o;
    o.Name = "counted";
    return o;
  }
  Task<Result<ConnPtr>> DialContext(Context, MetadataPtr) override {
    auto [a, z] = net::Pipe();
    // Keeps the far end for the test to read from. A second dial would overwrite it.
    far = z;
    // NewConn returns a wrapper that implements ReferenceHolder, which the auto-close adapter
    // needs to attach itself.
    co_return NewConn(a, *this);
  }
  Result<void> Close() override {
    ++closes;
    // A failure is easy to recognise, so a test can tell a remembered result from a default
    // success.
    return common::Fail("close failed");
  }
  int closes = 0;
  net::ConnPtr far;
};

// The test's own pointer to `inner` keeps the counter readable after the wrapper is gone. The
// wrapper itself is held by `wrapped` and then, after the dial, by the connection as well.
TEST(AutoCloseTest, ClosesAfterTheLastConnection) {
  auto inner = std::make_shared<CountingOutbound>();
  auto wrapped = NewAutoCloseProxyAdapter(inner);
  auto conn = Await(wrapped->DialContext(common::Context::Background(), std::make_shared<Metadata>()));
  ASSERT_TRUE(conn);
  wrapped.reset();  // replaced by a reload; the connection still runs
  EXPECT_EQ(inner->closes, 0);
  // The read has to be pending before the write below, because a pipe write completes only once
  // its reader takes the data.
  auto read = boost::asio::co_spawn(common::CurrentLoop().get_executor(),
                                    adapter::testutil::ReadN(inner->far, 1), boost::asio::use_future);
  ASSERT_TRUE(Await((*conn)->Write(Bytes("x"))));
  EXPECT_TRUE(read.get());
  EXPECT_EQ(inner->closes, 0);
  // Resets the pointer inside the Result. This drops the connection, with it the last reference to
  // the wrapper, whose destructor runs the close before this statement returns; the count can be
  // checked at once.
  conn->reset();
  EXPECT_EQ(inner->closes, 1);
}

// Three closes reach the wrapper: two explicit ones and one from its destructor. The inner
// outbound sees one, and the second caller still gets the first result.
TEST(AutoCloseTest, ExplicitCloseRunsOnceAndKeepsItsResult) {
  auto inner = std::make_shared<CountingOutbound>();
  auto wrapped = NewAutoCloseProxyAdapter(inner);
  EXPECT_EQ(wrapped->Close().error().Text(), "close failed");
  EXPECT_EQ(wrapped->Close().error().Text(), "close failed");
  wrapped.reset();
  EXPECT_EQ(inner->closes, 1);
}

// A loopback listener standing in for one of the engine's own: it reports the peer of the first
// connection it accepts.
TEST(DirectTest, LoopbackGuardRefusesDialsBackIntoTheEngine) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system choose a free port. The io_context is never run, as the acceptor is
  // used with blocking calls only.
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = acc.local_endpoint().port();
  auto direct = NewDirectWithDetector("DIRECT", std::make_shared<component::loopback::Detector>());

  auto target = std::make_shared<Metadata>();
  target->DstIP = common::IP::V4(127, 0, 0, 1);
  target->DstPort = port;
  auto out = Await(direct->DialContext(common::Context::Background(), target));
  ASSERT_TRUE(out) << out.error().Text();
  // The peer of the accepted socket is the local address of the outbound's own dial, which is what
  // the detector must recognise when it comes back as a source.
  asio::ip::tcp::socket accepted = acc.accept();
  const auto peer = accepted.remote_endpoint();

  // The connection arrives at a listener of the engine, which dials DIRECT for it again.
  auto loop = std::make_shared<Metadata>();
  // Describes the flow as the listener would: its source is the dial just made, and its
  // destination is the same listener again. Passing it on would make the engine connect to itself
  // without end.
  loop->SrcIP = common::IP::V4(127, 0, 0, 1);
  loop->SrcPort = peer.port();
  loop->DstIP = common::IP::V4(127, 0, 0, 1);
  loop->DstPort = port;
  loop->InIP = common::IP::V4(127, 0, 0, 1);  // the listener's address, where it took the connection
  loop->InPort = port;
  auto refused = Await(direct->DialContext(common::Context::Background(), loop));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(component::loopback::ErrReject));
  // The error names the destination that was refused, not the source that gave the loop away.
  EXPECT_EQ(refused.error().Text(), fmt::format("reject loopback connection to: 127.0.0.1:{}", port));

  // Once the first connection has closed, the same source is an ordinary client.
  (void)(*out)->Close();
  // Closing and releasing the connection makes the detector forget its source port, so the
  // unchanged metadata is accepted below. The listener need not call accept for that: the system
  // completes the handshake for a listening socket.
  out->reset();
  auto again = Await(direct->DialContext(common::Context::Background(), loop));
  EXPECT_TRUE(again) << again.error().Text();
  (void)(*again)->Close();

  // Without a detector nothing is refused.
  auto unguarded = NewDirectWithDetector("DIRECT", nullptr);
  auto first = Await(unguarded->DialContext(common::Context::Background(), target));
  ASSERT_TRUE(first);
  loop->SrcPort = acc.accept().remote_endpoint().port();
  EXPECT_TRUE(Await(unguarded->DialContext(common::Context::Background(), loop)));
}

// The UDP form of the guard. A datagram is sent first because the receiver learns the outbound's
// source port from it; despite its name, `echo` receives and sends nothing back.
TEST(DirectTest, UdpToLoopback) {
  auto direct = NewDirectWithDetector("DIRECT", std::make_shared<component::loopback::Detector>());
  auto echo = net::UDPConn::Listen(common::CurrentLoop().get_executor(),
                                   common::AddrPort(common::IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(echo);
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = common::IP::V4(127, 0, 0, 1);
  m->DstPort = (*echo)->LocalAddr().ToAddrPort()->Port();
  auto pc = Await(direct->ListenPacketContext(common::Context::Background(), m));
  ASSERT_TRUE(pc) << pc.error().Text();
  ASSERT_TRUE(Await((*pc)->WriteTo(Bytes("ping"), net::Socksaddr::From(*(*echo)->LocalAddr().ToAddrPort()))));
  std::array<uint8_t, 16> buf;
  auto got = Await((*echo)->ReadFrom(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->n), "ping");

  // A flow whose source is that socket's port comes back into the engine.
  auto loop = std::make_shared<Metadata>(*m);
  // The copy keeps the destination and takes as its source the port seen on the received datagram,
  // so the flow appears to come from the engine's own socket. The refusal comes when the
  // connection is opened, before any packet is written.
  loop->SrcIP = common::IP::V4(127, 0, 0, 1);
  loop->SrcPort = got->from.port;
  auto refused = Await(direct->ListenPacketContext(common::Context::Background(), loop));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(component::loopback::ErrReject));
  (void)(*pc)->Close();
}

// Dialing succeeds and the refusal shows up in use: a stream read ends with EOF and a stream write
// fails. Packet writes differ, as they report success.
TEST(RejectTest, EndsAtOnce) {
  auto reject = NewReject();
  auto c = Await(reject->DialContext(common::Context::Background(), std::make_shared<Metadata>()));
  ASSERT_TRUE(c);
  std::array<uint8_t, 8> buf;
  EXPECT_TRUE(Await((*c)->Read(buf)).error().Is(common::errors::ErrEOF));
  EXPECT_FALSE(Await((*c)->Write(Bytes("x"))));

  auto m = std::make_shared<Metadata>();
  auto pc = Await(reject->ListenPacketContext(common::Context::Background(), m));
  ASSERT_TRUE(pc);
  // Listening fills in the caller's metadata, which had no destination address, with 0.0.0.0.
  EXPECT_EQ(m->DstIP, common::IP::V4(0, 0, 0, 0));
  // The count equals the 8 bytes of "datagram", so a sender notices nothing; the read after it
  // ends at once.
  EXPECT_EQ(*Await((*pc)->WriteTo(Bytes("datagram"), net::Socksaddr::FromFqdn("x", 1))), 8u);
  EXPECT_TRUE(Await((*pc)->ReadFrom(buf)).error().Is(common::errors::ErrEOF));
  EXPECT_EQ(NewPass()->Type(), AdapterType::Pass);
}

// The drop wait runs on a controllable clock: the test decides when the minute has passed.
TEST(RejectTest, DropKeepsReadsWaitingForAMinute) {
  // Shared by the test thread and the coroutine on the loop, hence the atomic. The event stands
  // for the end of the wait.
  struct Clock {
    std::atomic<int64_t> asked_ms{0};
    common::sync::Event passed;
  };
  auto clock = std::make_shared<Clock>();
  // This lambda is itself a coroutine. Its capture lives in the closure object and not in the
  // coroutine frame, so the closure has to outlive the wait.
  auto drop = NewRejectDrop([clock](Context ctx, std::chrono::steady_clock::duration d) -> Task<void> {
    // Stored before waiting, so a value other than 0 tells the test that the read has reached its
    // wait. One minute arrives as 60000.
    clock->asked_ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    (void)co_await clock->passed.Wait(ctx);
  });
  EXPECT_EQ(drop->Type(), AdapterType::RejectDrop);
  auto c = Await(drop->DialContext(common::Context::Background(), std::make_shared<Metadata>()));
  ASSERT_TRUE(c);
  std::array<uint8_t, 8> buf;
  auto read =
      boost::asio::co_spawn(common::CurrentLoop().get_executor(), (*c)->Read(buf), boost::asio::use_future);
  ASSERT_TRUE(testkit::Eventually([&] { return clock->asked_ms.load() != 0; }));
  EXPECT_EQ(clock->asked_ms.load(), 60000);
  // A short real wait shows that the read is still pending although the requested time is already
  // known.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Writes are taken and discarded meanwhile.
  auto written = Await((*c)->Write(Bytes("x")));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1u);
  // The buffer path is checked separately from the plain write, as both must take data while the
  // read waits.
  auto chunk = common::buf::Buffer::New(16);
  chunk.Write(Bytes("chunk"));
  EXPECT_TRUE(Await((*c)->WriteBuffer(chunk)));
  // Setting the event lets the waiting read finish, and it must then report EOF, not data.
  clock->passed.Set();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(read.get().error().Is(common::errors::ErrEOF));
}

// A client that writes first, relayed to REJECT-DROP, sees nothing until the wait ends, then the end.
TEST(RejectTest, DropHoldsAClientThatWritesFirst) {
  auto passed = std::make_shared<common::sync::Event>();
  // The requested duration is ignored; the event alone decides when the wait ends.
  auto drop = NewRejectDrop([passed](Context ctx, std::chrono::steady_clock::duration) -> Task<void> {
    (void)co_await passed->Wait(ctx);
  });
  auto out = Await(drop->DialContext(common::Context::Background(), std::make_shared<Metadata>()));
  ASSERT_TRUE(out);
  auto [client, inbound] = net::Pipe();
  auto relay = boost::asio::co_spawn(common::CurrentLoop().get_executor(), net::Relay(inbound, *out),
                                     boost::asio::use_future);
  // Each pipe write needs a reader, so three successes show that the relay keeps draining the
  // client while the other direction waits.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Await(client->Write(Bytes("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"))));
  }
  std::array<uint8_t, 8> buf;
  auto read =
      boost::asio::co_spawn(common::CurrentLoop().get_executor(), client->Read(buf), boost::asio::use_future);
  // After 100 ms the client has received neither data nor an end. The relay check that follows
  // needs no wait of its own, since that time has already passed.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(relay.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  passed->Set();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(read.get());
  (void)client->Close();
  // The relay finishes once the drop side has ended and the client is closed, so neither direction
  // stays behind.
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Uses the default timer. The read must end within 10 seconds of Close, well short of the 60
// second wait, so the timer cannot be what ended it.
TEST(RejectTest, CloseEndsTheDropWait) {
  auto drop = NewRejectDrop();  // the real minute
  auto c = Await(drop->DialContext(common::Context::Background(), std::make_shared<Metadata>()));
  ASSERT_TRUE(c);
  std::array<uint8_t, 8> buf;
  auto read =
      boost::asio::co_spawn(common::CurrentLoop().get_executor(), (*c)->Read(buf), boost::asio::use_future);
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  (void)(*c)->Close();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Any error is accepted here, since the point is that the read ends and does not report success.
  EXPECT_FALSE(read.get());
}

}  // namespace
}  // namespace adapter::outbound
