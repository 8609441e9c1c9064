/*
 * Tests the SOCKS5 client against an in-memory pipe, a scripted server with fixed reply bytes, and
 * real programs run as child processes. The scripted server supplies replies that are hard to get
 * from a real one: a failure code, a domain name as relay, an unspecified relay address.
 * microsocks covers user-name login and CONNECT, and Dante with dnsmasq behind it covers UDP
 * through a relay. Tests whose programs are not installed are skipped.
 */
#include "adapter/outbound/socks5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/read.hpp>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/outbound/peer_testutil.h"
#include "adapter/outbound/util.h"
#include "common/net/pipe.h"
#include "common/net/udp_conn.h"
#include "lib/dns/msg.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"

namespace adapter::outbound {
namespace {

using adapter::testutil::Await;
using adapter::testutil::Bytes;
using adapter::testutil::ReadN;
namespace asio = boost::asio;
namespace net = common::net;

// No user and no TLS, so the client negotiates in plain text without authentication. Tests that
// need a login set the user on the result.
Socks5Option Option(uint16_t port) {
  Socks5Option o;
  o.Name = "socks";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  return o;
}

MetadataPtr To(common::IP ip, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->DstIP = std::move(ip);
  m->DstPort = port;
  return m;
}
const common::IP kLoopback = common::IP::V4(127, 0, 0, 1);

TEST(Socks5ClientTest, LongHostIsRefusedBeforeAnythingIsWritten) {
  auto s = NewSocks5(Option(1));
  ASSERT_TRUE(s);
  auto [a, z] = net::Pipe();
  Metadata m;
  // A SOCKS5 domain name has one length byte, so 255 is the limit and 256 the first length that
  // fails. The target is encoded before the greeting, which is why not even that goes out.
  m.Host = std::string(256, 'h');
  m.DstPort = 80;
  auto r = Await((*s)->StreamConnContext(Context::Background(), a, m));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHostTooLong));
  (void)a->Close();
  std::array<uint8_t, 4> buf;
  EXPECT_TRUE(Await(z->Read(buf)).error().Is(common::errors::ErrEOF));  // not one byte went out
}

// A SOCKS5 server that accepts no-auth and answers every request with `reply` (10 bytes or more).
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<uint8_t> reply, bool close_after = false)
      : acc_(io_, {asio::ip::address_v4::loopback(), 0}),
        reply_(std::move(reply)),
        close_after_(close_after) {
    // The acceptor is already listening, so a client may connect before the thread runs. The
    // thread starts in the body, after all the members Serve uses have been built.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    boost::system::error_code ec;
    // Set before the connection below, which exists only to wake a blocked accept. In the other
    // order Serve could take the connection, see no stop and block in accept again. The join also
    // waits for a client that is still connected, so clients must close first.
    stop_ = true;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acc_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }

 private:
  void Serve() {
    while (!stop_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      acc_.accept(s, ec);
      if (ec || stop_) return;
      // Version, method count and one method: a greeting that offers a single method.
      std::array<uint8_t, 3> hello;
      std::array<uint8_t, 10> req;  // an IPv4 request
      if (!asio::read(s, asio::buffer(hello), ec)) continue;
      asio::write(s, asio::buffer(std::array<uint8_t, 2>{5, 0}), ec);
      asio::read(s, asio::buffer(req), ec);
      asio::write(s, asio::buffer(reply_), ec);
      if (!close_after_) {
        std::array<uint8_t, 1> rest;
        // Holding the connection keeps the association alive from the client's side. With
        // close_after_ set, the socket is instead destroyed at the end of this turn, right after
        // the reply.
        asio::read(s, asio::buffer(rest), ec);  // until the client closes
      }
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  std::vector<uint8_t> reply_;
  bool close_after_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Socks5ClientTest, EveryReplyIsChecked) {
  {
    // The second byte is the reply code, and 1 means failure. One server takes both calls, because
    // the client closes its connection after each failure and Serve accepts again.
    ScriptedServer failing({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
    auto s = NewSocks5(Option(failing.Port())).value();
    auto udp = Await(s->ListenPacketContext(Context::Background(), To(kLoopback, 53)));
    ASSERT_FALSE(udp);
    EXPECT_EQ(udp.error().Text(), "client hanshake error: SOCKS error: 1");
    auto tcp = Await(s->DialContext(Context::Background(), To(kLoopback, 53)));
    ASSERT_FALSE(tcp);
    EXPECT_EQ(transport::socks5::ReplyCodeOf(tcp.error()), 1);
  }
  {
    // Address type 3 is a domain name: length 1, "h", then port 53. The reply reports success, but
    // a name is no usable relay address.
    ScriptedServer domain({5, 0, 0, 3, 1, 'h', 0, 53});
    auto udp = Await(NewSocks5(Option(domain.Port()))
                         .value()
                         ->ListenPacketContext(Context::Background(), To(kLoopback, 53)));
    ASSERT_FALSE(udp);
    EXPECT_TRUE(udp.error().Is(ErrInvalidUDPBindAddress)) << udp.error().Text();
  }
}

TEST(Socks5ClientTest, UnspecifiedRelayIsTheServerAndAClosedControlStreamEndsTheFlow) {
  auto relay = net::UDPConn::Listen(common::CurrentLoop().get_executor(), common::AddrPort(kLoopback, 0));
  ASSERT_TRUE(relay);
  const uint16_t rport = (*relay)->LocalAddr().ToAddrPort()->Port();
  ScriptedServer server(
      {5, 0, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(rport >> 8), static_cast<uint8_t>(rport)},
      /*close_after=*/true);
  auto pc = Await(
      NewSocks5(Option(server.Port())).value()->ListenPacketContext(Context::Background(), To(kLoopback, 9)));
  ASSERT_TRUE(pc) << pc.error().Text();
  std::array<uint8_t, 64> buf;
  // The server closed the control stream right after its reply: the socket goes with it.
  auto r = Await((*pc)->ReadFrom(buf));
  // Nobody sends to this socket, so the read can end only because the control stream's end closed
  // it.
  EXPECT_FALSE(r);
  (void)(*pc)->Close();
}

TEST(Socks5ClientTest, MicrosocksWithUser) {
  if (access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks missing";
  testkit::TempDir dir("korvex-microsocks");
  adapter::testutil::EchoServer echo;
  const uint16_t port = testkit::FreeLoopbackPort();
  testkit::Peer peer(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "u1", "-P", "p1"},
      dir.Path() / "microsocks.log");
  ASSERT_TRUE(testkit::WaitListening(port));

  Socks5Option opt = Option(port);
  opt.UserName = "u1";
  opt.Password = "p1";
  auto c = Await(NewSocks5(opt).value()->DialContext(Context::Background(), To(kLoopback, echo.Port())));
  ASSERT_TRUE(c) << c.error().Text();
  // The connection records the name of the adapter that made it.
  EXPECT_EQ((*c)->Chains(), constant::Chain({"socks"}));
  ASSERT_TRUE(Await((*c)->Write(Bytes("hello socks"))));
  EXPECT_EQ(*Await(ReadN(*c, 11)), "hello socks");
  (void)(*c)->Close();

  // The first adapter took a copy of the options, so this affects only the next one. The server
  // still expects p1 and must reject the login.
  opt.Password = "p2";
  auto bad = Await(NewSocks5(opt).value()->DialContext(Context::Background(), To(kLoopback, echo.Port())));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(transport::socks5::ErrRejectedUserPass)) << bad.error().Text();
}

TEST(Socks5ClientTest, DanteUdpAssociateToDnsmasq) {
  if (access("/usr/sbin/danted", X_OK) != 0) GTEST_SKIP() << "dante-server missing";
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
  testkit::Dnsmasq dnsmasq("10.1.2.3 relayed.test\n");
  ASSERT_TRUE(dnsmasq.WaitReady());
  testkit::TempDir dir("korvex-dante");
  const uint16_t port = testkit::FreeLoopbackPort();
  // Doubled braces come out of fmt as single ones. The udpreply command lets answers back through
  // the relay, beside the associate request itself.
  dir.Write("danted.conf",
            fmt::format("logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
                        "clientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
                        "user.unprivileged: root\n"
                        "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
                        "socks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 "
                        "command: connect udpassociate udpreply }}\n",
                        port));
  const std::string d = dir.Path().string();
  testkit::Peer dante({"/usr/sbin/danted", "-f", d + "/danted.conf", "-p", d + "/danted.pid"},
                      dir.Path() / "danted.log");
  ASSERT_TRUE(testkit::WaitListening(port)) << testkit::ReadFile(dir.Path() / "danted.log");

  auto socks = NewSocks5(Option(port)).value();
  EXPECT_TRUE(socks->SupportUDP());
  auto pc = Await(socks->ListenPacketContext(Context::Background(), To(kLoopback, dnsmasq.Port())));
  ASSERT_TRUE(pc) << pc.error().Text() << testkit::ReadFile(dir.Path() / "danted.log");

  // A datagram from anyone but the relay never reaches the reader.
  auto stranger = net::UDPConn::Listen(common::CurrentLoop().get_executor(), common::AddrPort(kLoopback, 0));
  ASSERT_TRUE(stranger);
  // The client's own socket address, to which the stranger sends directly, past the relay.
  const auto local = (*pc)->LocalAddr().Raw();
  ASSERT_TRUE(local && local->ToAddrPort());
  auto sent = (Await((*stranger)->WriteTo(Bytes(std::string_view("\0\0\0\1\1\2\3\4\0\1junk", 14)),
                                          net::Socksaddr::From(*local->ToAddrPort()))));

  lib::dns::Msg q;
  q.SetQuestion("relayed.test.", lib::dns::TypeA);
  q.id = 4242;
  const auto wire = *q.Pack();
  const auto dns_server = net::Socksaddr::From(common::AddrPort(kLoopback, dnsmasq.Port()));
  // The address given is the DNS server's; the wrapper writes it into the header and sends the
  // datagram to Dante's relay.
  ASSERT_TRUE(Await((*pc)->WriteTo(wire, dns_server)));
  std::array<uint8_t, 2048> buf;
  auto got = Await((*pc)->ReadFrom(buf));
  ASSERT_TRUE(got) << got.error().Text();
  // The source comes from the packet header, so it is the DNS server and not the relay that
  // delivered it.
  EXPECT_EQ(got->from, dns_server);
  auto answer = lib::dns::Msg::Unpack(std::span(buf).first(got->n));
  ASSERT_TRUE(answer);
  // The matching id ties the answer to this query.
  EXPECT_EQ(answer->id, 4242);
  ASSERT_EQ(answer->answer.size(), 1u);
  EXPECT_EQ(std::get<lib::dns::A>(answer->answer[0].data).addr, (std::array<uint8_t, 4>{10, 1, 2, 3}));
  (void)(*pc)->Close();
}

}  // namespace
}  // namespace adapter::outbound
