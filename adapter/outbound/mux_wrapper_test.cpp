/*
 * Runs the wrapper against an in-process multiplex server that echoes what it receives, so no
 * outside network is needed. ServerOutbound stands below the wrapper and logs the destination of
 * each carrier dialed, then that of each stream or packet flow the server accepts. EchoTCP and
 * EchoUDP drive one exchange and return either the echoed text or a description of the failure.
 * Tests compare that text and then the log, whose order shows how many carriers were opened and
 * what went through them.
 */
#include "adapter/outbound/mux_wrapper.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "adapter/outbound/outbound_testutil.h"
#include "test/kit/tcp_pair.h"
#include "transport/mux/server.h"

namespace adapter::outbound {
namespace {

using common::net::Socksaddr;
using testutil::Await;

// An outbound whose every connection is a loopback pair with the engine's multiplex server at the far
// end; the server echoes streams and packets. It records the destinations it was asked for.
class ServerOutbound final : public Base {
 public:
  explicit ServerOutbound(transport::mux::ServerOptions o) : Base(Option()), options_(o) {}

  // Static because the result is needed for the Base constructor, before this object's own members
  // exist.
  static BaseOption Option() {
    BaseOption b;
    b.Name = "up";
    b.Addr = "up:1";
    b.Type = AdapterType::Socks5;
    return b;
  }

  // Each call is one carrier, so the number of marker entries in the log equals the number of
  // carriers opened. One end of the pair goes back to the caller and the other to the server.
  Task<Result<ConnPtr>> DialContext(Context, MetadataPtr metadata) override {
    seen_->Add(metadata->RemoteAddress());
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    transport::mux::Handler h;
    // The handler captures the shared log and not this object, so it may go on running after the
    // outbound is gone.
    h.stream = [seen = seen_](common::net::ConnPtr s, Socksaddr d) -> Task<void> {
      seen->Add(d.String());
      std::vector<uint8_t> buf(8192);
      for (;;) {
        // A failed read, which includes the end of the stream, is what ends the echo loop.
        auto n = co_await s->Read(buf);
        if (!n) break;
        auto w = co_await s->Write(std::span(buf.data(), *n));
        if (!w) break;
      }
      (void)s->Close();
    };
    // The "udp " prefix tells packet flows apart from streams in the log.
    h.packet = [seen = seen_](common::net::PacketConnPtr pc, Socksaddr d) -> Task<void> {
      seen->Add("udp " + d.String());
      // Large enough for the biggest UDP datagram, so none is cut short.
      std::vector<uint8_t> buf(65535);
      for (;;) {
        auto r = co_await pc->ReadFrom(buf);
        if (!r) break;
        // Sending back to the address the packet was read with makes the reply seem to come from
        // the destination, which EchoUDP reports.
        auto w = co_await pc->WriteTo(std::span(buf.data(), r->n), r->from);
        if (!w) break;
      }
      (void)pc->Close();
    };
    auto serve = transport::mux::Serve(b, std::move(h), ex, options_);
    // Detached because the server must keep running after this dial returns; its end is not
    // awaited.
    boost::asio::co_spawn(ex, std::move(serve), boost::asio::detached);
    co_return NewConn(a, *this);
  }

  std::vector<std::string> Seen() {
    // The handlers may still be adding entries, so the list is copied out under the lock.
    std::lock_guard lock(seen_->mu);
    return seen_->all;
  }

 private:
  // Shared with the server's handlers, which may outlive the outbound.
  struct Log {
    std::mutex mu;
    std::vector<std::string> all;
    void Add(std::string s) {
      std::lock_guard lock(mu);
      all.push_back(std::move(s));
    }
  };
  transport::mux::ServerOptions options_;
  std::shared_ptr<Log> seen_ = std::make_shared<Log>();
};

MetadataPtr Meta(std::string host, std::string ip, uint16_t port,
                 constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  // An empty text leaves DstIP unset, for destinations known only by host name.
  if (!ip.empty()) m->DstIP = *common::IP::Parse(ip);
  m->DstPort = port;
  m->NetWork = net;
  return m;
}

// The error prefix names the step that failed, so a mismatch in a test shows whether the dial, the
// write or the read broke.
Task<std::string> EchoTCP(ProxyAdapterPtr p, MetadataPtr m) {
  auto ctx = common::Context::Background();
  auto c = co_await p->DialContext(ctx, m);
  if (!c) co_return "dial: " + c.error().Text();
  auto w = co_await (*c)->Write(testutil::Bytes("ping"));
  if (!w) co_return "write: " + w.error().Text();
  auto r = co_await testutil::ReadN(*c, 4);
  (void)(*c)->Close();
  co_return r ? *r : "read: " + r.error().Text();
}

Task<std::string> EchoUDP(ProxyAdapterPtr p, MetadataPtr m) {
  auto ctx = common::Context::Background();
  auto pc = co_await p->ListenPacketContext(ctx, m);
  if (!pc) co_return "listen: " + pc.error().Text();
  // Built from the address alone, so callers must supply an IP, not just a host.
  const Socksaddr to{m->DstIP, {}, m->DstPort};
  auto w = co_await (*pc)->WriteTo(testutil::Bytes("dns?"), to);
  std::vector<uint8_t> buf(100);
  auto r = co_await (*pc)->ReadFrom(buf);
  (void)(*pc)->Close();
  if (!w || !r) co_return "packet failed";
  co_return std::string(buf.begin(), buf.begin() + r->n) + " from " + r->from.String();
}

// The empty protocol name is accepted as well, meaning a default is used. Padding is set alike on
// both sides, since a server that demands it drops carriers without it.
TEST(MuxWrapper, StreamsAndPacketsThroughTheWrappedOutbound) {
  for (auto [protocol, padding] :
       {std::pair{"smux", false}, std::pair{"smux", true}, std::pair{"yamux", true}, std::pair{"", true}}) {
    SCOPED_TRACE(protocol);
    auto up = std::make_shared<ServerOutbound>(transport::mux::ServerOptions{.Padding = padding});
    MuxWrapperOption o;
    o.Enabled = true;
    o.Protocol = protocol;
    o.Padding = padding;
    auto w = NewMuxWrapper(up, o);
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)->Name(), "up");
    EXPECT_TRUE((*w)->ProxyInfo().SMUX);
    EXPECT_TRUE((*w)->SupportUDP());  // the wrapped outbound has none
    // Both a host and an address are given; the log must show example.com:80, proving the name is
    // what reaches the server.
    EXPECT_EQ(Await(EchoTCP(*w, Meta("example.com", "93.184.216.34", 80))), "ping");
    EXPECT_EQ(Await(EchoUDP(*w, Meta("", "10.0.0.1", 53, constant::NetWork::UDP))), "dns? from 10.0.0.1:53");
    ASSERT_TRUE((*w)->Close());
    // Two streams one after the other share one carrier, opened to the marker destination.
    EXPECT_EQ(up->Seen(),
              (std::vector<std::string>{"sp.mux.sing-box.arpa:444", "example.com:80", "udp 10.0.0.1:53"}))
        << padding;
  }
}

TEST(MuxWrapper, OnlyTcpLeavesUdpToTheWrappedOutbound) {
  auto up = std::make_shared<ServerOutbound>(transport::mux::ServerOptions{});
  MuxWrapperOption o;
  o.Enabled = true;
  o.Protocol = "smux";
  o.OnlyTcp = true;
  auto w = NewMuxWrapper(up, o);
  ASSERT_TRUE(w);
  // With only-tcp the answer comes from the wrapped outbound, which offers no UDP here.
  EXPECT_FALSE((*w)->SupportUDP());
  EXPECT_EQ(Await(EchoTCP(*w, Meta("", "1.2.3.4", 80))), "ping");
  const auto udp = Await(EchoUDP(*w, Meta("", "10.0.0.1", 53, constant::NetWork::UDP)));
  // The failure must arise when the packet connection is opened, not later at a write or read.
  EXPECT_TRUE(udp.starts_with("listen: ")) << udp;
  ASSERT_TRUE((*w)->Close());
  // There is no "udp" entry: the refused flow never reached the multiplex server.
  EXPECT_EQ(up->Seen(), (std::vector<std::string>{"sp.mux.sing-box.arpa:444", "1.2.3.4:80"}));
}

TEST(MuxWrapper, Errors) {
  auto up = std::make_shared<ServerOutbound>(transport::mux::ServerOptions{.Padding = true});
  MuxWrapperOption o;
  o.Protocol = "quic";
  auto bad = NewMuxWrapper(up, o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown protocol: quic");
  // A server that requires padding drops an unpadded carrier: the stream fails (at the dial, write or
  // read, whichever meets the closed carrier first) instead of hanging.
  o.Protocol = "smux";
  // Construction succeeds despite the padding mismatch, because the server sees it only once a
  // carrier is opened.
  auto w = NewMuxWrapper(up, o);
  ASSERT_TRUE(w);
  const auto r = Await(EchoTCP(*w, Meta("a.test", "", 80)));
  EXPECT_NE(r, "ping");
  ASSERT_TRUE((*w)->Close());
}

}  // namespace
}  // namespace adapter::outbound
