/*
 * Tests the mux codec and the carrier choice as plain tables, then whole client and server
 * sessions over loopback sockets. Fixture supplies the dialer: each dial makes a socket pair,
 * starts Serve on the far end in the task pool and returns the near end, and its handlers echo
 * what arrives. The tests observe the result through counters and lists in Fixture, which server
 * tasks update concurrently, hence the atomics and the mutex. The later tests read the pacing cap
 * back from the kernel to see which rate the two sides agreed on.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "common/net/conn_wrappers.h"
#include "common/net/pipe.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/mux/client.h"
#include "transport/mux/codec.h"
#include "transport/mux/conns.h"
#include "transport/mux/pacing.h"
#include "transport/mux/server.h"
#include "transport/socks5/stream.h"

namespace transport::mux {
namespace {

using common::net::ConnPtr;
using common::net::Socksaddr;
using common::net::Task;

TEST(MuxCodec, Preface) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    Preface want;
  };
  // The first byte is the version. Version 0 ends after the protocol byte, version 1 carries a
  // padding flag as a third byte, so {1, 1, 1} is version 1, yamux, padded.
  const Case cases[] = {
      {{0, 0}, true, {0, Protocol::kSmux, false}},
      {{1, 1, 1}, true, {1, Protocol::kYamux, true}},
      {{1, 2, 0}, true, {1, Protocol::kH2mux, false}},
      {{2, 0, 0}, false, {}},  // unknown version
      {{1, 3, 0}, false, {}},  // unknown protocol
      {{1, 0, 2}, false, {}},  // padding flag not a boolean
      {{1, 0}, false, {}},     // version 1 without its flag
      {{0}, false, {}},
  };
  for (const auto& c : cases) {
    auto p = DecodePreface(c.bytes);
    ASSERT_EQ(p.has_value(), c.ok) << c.bytes.size();
    if (!c.ok) continue;
    EXPECT_EQ(p->version, c.want.version);
    EXPECT_EQ(p->protocol, c.want.protocol);
    EXPECT_EQ(p->padding, c.want.padding);
    EXPECT_EQ(EncodePreface(*p), c.bytes);
  }
  EXPECT_EQ(ParseProtocol(""), Protocol::kH2mux);
  EXPECT_EQ(ParseProtocol("yamux"), Protocol::kYamux);
  EXPECT_EQ(ParseProtocol("SMUX"), std::nullopt);
}

TEST(MuxCodec, StreamRequest) {
  // One destination for each address form, plus the longest name a one-byte length can hold; the
  // 256-byte name further down is the first that fails.
  const Socksaddr dests[] = {
      Socksaddr::Parse("1.2.3.4", 80),
      Socksaddr::Parse("2001:db8::1", 443),
      Socksaddr::FromFqdn("example.com", 53),
      Socksaddr::FromFqdn(std::string(255, 'a'), 1),
  };
  for (bool udp : {false, true}) {
    for (const auto& d : dests) {
      auto b = EncodeStreamRequest({udp, d});
      ASSERT_TRUE(b) << d.String();
      // Every prefix is "not yet", the whole is the request, trailing bytes are left alone.
      for (size_t n = 0; n < b->size(); ++n) {
        // An incomplete request is a success holding an empty optional, which tells the caller to
        // read more; an error would mean the bytes can never become valid.
        auto part = DecodeStreamRequest(std::span(*b).first(n));
        ASSERT_TRUE(part && !*part) << d.String() << " " << n;
      }
      b->push_back(0xee);
      auto got = DecodeStreamRequest(*b);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->size, b->size() - 1);
      EXPECT_EQ((*got)->request.udp, udp);
      EXPECT_EQ((*got)->request.destination, d);
    }
  }
  EXPECT_FALSE(EncodeStreamRequest({false, Socksaddr::FromFqdn(std::string(256, 'a'), 1)}));
  EXPECT_FALSE(EncodeStreamRequest({false, Socksaddr{}}));
  // In order: an unknown flag bit, refused although the address is still incomplete; address type
  // 9, which does not exist; and a domain name of length zero.
  const std::vector<uint8_t> bad[] = {{0x80, 1}, {0, 9, 1}, {0, 3, 0, 0, 0}};
  for (const auto& b : bad) EXPECT_FALSE(DecodeStreamRequest(b)) << b.size();
}

TEST(MuxClient, CarrierChoice) {
  struct Case {
    const char* name;
    ClientOptions o;
    std::vector<CarrierLoad> carriers;
    size_t pending;
    std::optional<size_t> want;
  };
  auto opts = [](int max_conn, int min_streams, int max_streams, bool brutal = false) {
    ClientOptions o;
    o.MaxConnections = max_conn;
    o.MinStreams = min_streams;
    o.MaxStreams = max_streams;
    o.Brutal.Enabled = brutal;
    return o;
  };
  // An index means share that carrier, an empty result means dial a new one. In the least-loaded
  // row the loads 3, 2, 5, 4 fill the limit of four carriers, so index 1 wins although it already
  // holds min-streams. In the pending row one carrier and one dial under way reach the limit of
  // two, so carrier 0 takes the stream despite its three.
  const Case cases[] = {
      {"none yet", opts(0, 8, 0), {}, 0, std::nullopt},
      {"no limits: idle carrier reused", opts(0, 8, 0), {{1, true}, {0, true}}, 0, 1},
      {"no limits: busy carrier not shared", opts(0, 8, 0), {{1, true}}, 0, std::nullopt},
      {"closed carrier skipped", opts(0, 8, 0), {{0, false}}, 0, std::nullopt},
      {"max-streams: room left", opts(0, 0, 2), {{1, true}}, 0, 0},
      {"max-streams: full", opts(0, 0, 2), {{2, true}}, 0, std::nullopt},
      {"max-conn: below min-streams shares", opts(4, 2, 0), {{1, true}}, 0, 0},
      {"max-conn: at min-streams opens", opts(4, 2, 0), {{2, true}}, 0, std::nullopt},
      {"max-conn: limit reached, least loaded",
       opts(4, 2, 0),
       {{3, true}, {2, true}, {5, true}, {4, true}},
       0,
       1},
      {"max-conn: pending dials count", opts(2, 1, 0), {{3, true}}, 1, 0},
      {"brutal: first carrier always", opts(0, 8, 0, true), {{9, true}, {0, true}}, 0, 0},
      {"brutal: none yet", opts(0, 8, 0, true), {}, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseCarrier(c.carriers, c.pending, c.o), c.want) << c.name;
}

// A carrier dialer that connects a loopback pair and serves the far end with the engine's server;
// the handler echoes streams and packets and records the destinations it saw.
struct Fixture {
  // Copied into each Serve call at dial time, so a test must set it before the first dial.
  ServerOptions server;
  std::atomic<int> dials{0};
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> served_errors{0};
  // The carriers' sockets, under mu; weak, as the pool must outlive every socket.
  std::vector<std::weak_ptr<common::net::TcpConn>> client_ends, server_ends;
  // Last, so that it stops first: the server tasks it runs record into the members above.
  testkit::TaskPool pool;

  // The returned closure keeps a bare pointer to this Fixture, so the client using it must not
  // dial after the Fixture is gone.
  CarrierDialer Dialer() {
    return [this](common::Context) -> Task<common::Result<ConnPtr>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      ++dials;
      {
        std::lock_guard lock(mu);
        client_ends.push_back(a);
        server_ends.push_back(b);
      }
      Handler h;
      h.stream = [this](ConnPtr s, Socksaddr d) -> Task<void> {
        Record(d.String());
        std::vector<uint8_t> buf(8192);
        for (;;) {
          // A half-close by the client ends this loop as a failed read, and everything read before
          // it has already been echoed; the Close after the loop then ends the response.
          auto n = co_await s->Read(buf);
          if (!n) break;
          auto w = co_await s->Write(std::span(buf.data(), *n));
          if (!w) break;
        }
        (void)s->Close();
      };
      h.packet = [this](common::net::PacketConnPtr pc, Socksaddr d) -> Task<void> {
        Record("udp " + d.String());
        std::vector<uint8_t> buf(65535);
        for (;;) {
          auto r = co_await pc->ReadFrom(buf);
          if (!r) break;
          auto w = co_await pc->WriteTo(std::span(buf.data(), r->n), r->from);
          if (!w) break;
        }
        (void)pc->Close();
      };
      // This coroutine lambda captures nothing and takes all it needs as parameters. Parameters
      // live in the coroutine frame, while captures live in the closure, which is destroyed when
      // the dialer returns and the task may still be running.
      auto serve = [](Fixture* f, ConnPtr conn, Handler h, boost::asio::any_io_executor ex,
                      ServerOptions o) -> Task<void> {
        auto r = co_await Serve(std::move(conn), std::move(h), ex, o);
        if (!r && !r.error().Is(common::errors::ErrEOF)) ++f->served_errors;
      };
      pool.Spawn(serve(this, b, std::move(h), ex, server));
      co_return ConnPtr(a);
    };
  }
  void Record(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  std::shared_ptr<Client> NewClient(ClientOptions o) {
    auto c = Client::New(Dialer(), o);
    EXPECT_TRUE(c);
    return *c;
  }
};

Task<bool> EchoOnce(std::shared_ptr<Client> c, Socksaddr dest, size_t size) {
  auto ctx = common::Context::Background();
  auto s = co_await c->DialContext(ctx, dest);
  if (!s) co_return false;
  std::vector<uint8_t> data(size);
  // i * 13 alone repeats every 256 bytes; adding i >> 9 shifts the pattern every 512. Byte 0 is 0
  // and byte 512 is 1, so a lost or swapped block shows in the comparison.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  // The whole payload goes out before any of it is read back, so the echo has to fit in the
  // buffers along the path meanwhile; a much larger size could leave both sides waiting to write.
  auto w = co_await (*s)->Write(data);
  if (!w) co_return false;
  std::vector<uint8_t> got(size);
  auto r = co_await socks5::ReadFull(**s, got);
  (void)(*s)->Close();
  co_return r.has_value() && got == data;
}

TEST(MuxClient, StreamsAndPacketsThroughServer) {
  for (auto [protocol, padding] : {std::pair{Protocol::kSmux, false}, std::pair{Protocol::kSmux, true},
                                   std::pair{Protocol::kYamux, false}, std::pair{Protocol::kYamux, true},
                                   std::pair{Protocol::kH2mux, false}, std::pair{Protocol::kH2mux, true}}) {
    SCOPED_TRACE(ProtocolName(protocol));
    Fixture f;
    f.server.Padding = padding;
    ClientOptions o;
    o.protocol = protocol;
    o.Padding = padding;
    auto c = f.NewClient(o);
    EXPECT_TRUE(f.pool.Run(EchoOnce(c, Socksaddr::FromFqdn("example.com", 80), 300000))) << padding;

    auto udp = [](std::shared_ptr<Client> c) -> Task<bool> {
      auto ctx = common::Context::Background();
      auto to = Socksaddr::Parse("10.0.0.1", 53);
      auto pc = co_await c->ListenPacket(ctx, std::move(to));
      if (!pc) co_return false;
      bool ok = true;
      // Two targets on one flow, and an empty datagram, come back from where they went.
      const Socksaddr targets[] = {Socksaddr::Parse("10.0.0.1", 53), Socksaddr::FromFqdn("dns.test", 5353)};
      for (size_t i = 0; i < 3; ++i) {
        // The rounds send 1000 bytes of 0 to the address, 1001 bytes of 1 to the name, then an
        // empty datagram to the address again. The differing sizes and fill bytes expose an answer
        // delivered to the wrong round.
        std::vector<uint8_t> msg(i == 2 ? 0 : 1000 + i, static_cast<uint8_t>(i));
        const Socksaddr& to = targets[i % 2];
        auto w = co_await (*pc)->WriteTo(msg, to);
        std::vector<uint8_t> buf(4096);
        auto r = co_await (*pc)->ReadFrom(buf);
        ok = ok && w && r && r->n == msg.size() && r->from == to &&
             std::equal(msg.begin(), msg.end(), buf.begin());
      }
      (void)(*pc)->Close();
      co_return ok;
    };
    EXPECT_TRUE(f.pool.Run(udp(c))) << padding;
    c->Reset();
    std::lock_guard lock(f.mu);
    // Record runs before the first echo, so both entries are present once the echoes are back. The
    // datagram to the second target adds none: the handler is told only the destination given to
    // ListenPacket.
    EXPECT_EQ(f.seen, (std::vector<std::string>{"example.com:80", "udp 10.0.0.1:53"}));
  }
}

TEST(MuxServer, RefusesUnpaddedCarrierWhenPaddingRequired) {
  Fixture f;
  f.server.Padding = true;
  auto c = f.NewClient(ClientOptions{});
  // Serve closes the carrier after the preface, and the client may notice at the dial, the write
  // or the read; EchoOnce returns false for each.
  EXPECT_FALSE(f.pool.Run(EchoOnce(c, Socksaddr::Parse("1.1.1.1", 80), 10)));
  c->Reset();
}

TEST(MuxClient, CarrierReuse) {
  // Without limits two open streams run on two carriers, and a later stream reuses an idle one.
  {
    Fixture f;
    auto c = f.NewClient(ClientOptions{});
    auto open = [](std::shared_ptr<Client> c) -> Task<common::Result<ConnPtr>> {
      auto ctx = common::Context::Background();
      auto to = Socksaddr::Parse("1.1.1.1", 80);
      co_return co_await c->DialContext(ctx, std::move(to));
    };
    auto s1 = f.pool.Run(open(c));
    auto s2 = f.pool.Run(open(c));
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(f.dials.load(), 2);
    (void)(*s1)->Close();
    auto s3 = f.pool.Run(open(c));
    ASSERT_TRUE(s3);
    EXPECT_EQ(f.dials.load(), 2);
    c->Reset();
  }
  // max-connections 4, min-streams 2: the second stream shares, the third opens a second carrier,
  // and past four carriers every stream goes to an existing one.
  {
    Fixture f;
    ClientOptions o;
    o.MaxConnections = 4;
    o.MinStreams = 2;
    auto c = f.NewClient(o);
    std::vector<ConnPtr> open;
    // Streams one and two fill the first carrier, the third dials the second, and so on to eight
    // streams on four carriers; the ninth to eleventh add no dial.
    const int want_dials[] = {1, 1, 2, 2, 3, 3, 4, 4, 4, 4, 4};
    for (int want : want_dials) {
      auto dial = [](std::shared_ptr<Client> c) -> Task<common::Result<ConnPtr>> {
        auto ctx = common::Context::Background();
        auto to = Socksaddr::Parse("1.1.1.1", 80);
        co_return co_await c->DialContext(ctx, std::move(to));
      };
      auto s = f.pool.Run(dial(c));
      ASSERT_TRUE(s);
      open.push_back(*s);
      EXPECT_EQ(f.dials.load(), want) << open.size();
    }
    EXPECT_EQ(c->NumCarriers(), 4u);
    for (auto& s : open) (void)s->Close();
    c->Reset();
  }
}

// h2mux, the protocol of an entry that names none: two open streams run on two carriers, a later one
// reuses the idle carrier, and each stream half-closes: the server reads the end of the client's bytes
// and still answers.
TEST(MuxClient, H2muxCarriersAndHalfClose) {
  Fixture f;
  ClientOptions o;
  o.protocol = *ParseProtocol("");
  auto c = f.NewClient(o);
  auto open = [](std::shared_ptr<Client> c) -> Task<common::Result<ConnPtr>> {
    auto ctx = common::Context::Background();
    auto to = Socksaddr::Parse("1.1.1.1", 80);
    co_return co_await c->DialContext(ctx, std::move(to));
  };
  auto s1 = f.pool.Run(open(c));
  auto s2 = f.pool.Run(open(c));
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(f.dials.load(), 2);
  (void)(*s1)->Close();
  auto s3 = f.pool.Run(open(c));
  ASSERT_TRUE(s3);
  EXPECT_EQ(f.dials.load(), 2);
  // The echo server writes back what it read until the client's end, then closes.
  auto half = [](ConnPtr s) -> Task<std::string> {
    const std::string msg = "half-closed";
    auto w = co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    if (!w) co_return "write: " + w.error().Text();
    // Without this the server's read would never end, and the loop below would wait forever after
    // the echo.
    auto cw = co_await s->CloseWrite();
    if (!cw) co_return "close write: " + cw.error().Text();
    std::string got;
    std::array<uint8_t, 64> buf{};
    for (;;) {
      auto n = co_await s->Read(buf);
      // Reading ends only by an error. End of file gives the collected text; another error gives
      // its message instead, so the comparison fails with the cause.
      if (!n) co_return n.error().Is(common::errors::ErrEOF) ? got : "read: " + n.error().Text();
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  };
  EXPECT_EQ(f.pool.Run(half(*s3)), "half-closed");
  (void)(*s2)->Close();
  (void)(*s3)->Close();
  c->Reset();
  EXPECT_EQ(f.served_errors.load(), 0);
}

}  // namespace
}  // namespace transport::mux

namespace transport::mux {
namespace {

// The socket's pacing cap as the kernel holds it; ~0 when none was set. Read under the socket's lock,
// as a later close may race it.
uint64_t PacingCap(const std::shared_ptr<common::net::TcpConn>& c) {
  uint64_t v = 0;
  auto r = c->TryReadWith(
      [](int fd, void* arg) -> ssize_t {
        socklen_t len = sizeof(uint64_t);
        // Returning 1 imitates a read of one byte, so a value of 1 proves that the option was
        // fetched.
        return getsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, arg, &len) == 0 ? 1 : -1;
      },
      &v);
  EXPECT_TRUE(r && *r == 1);
  return v;
}

constexpr uint64_t kNoCap = ~uint64_t{0};

TEST(MuxClient, BrutalExchange) {
  // Each side sends at the lesser of its own upload rate and the other's receive rate.
  struct Case {
    const char* name;
    bool server_brutal;
    // In bytes per second. In the first row the client may send 3 MiB/s but the server takes 512
    // KiB/s, so the client's cap is 512 KiB/s; the server may send 2 MiB/s but the client takes 1
    // MiB/s, so its cap is 1 MiB/s. The rows with kBrutalMinBps - 1 sit just under the limit.
    uint64_t client_send, client_receive, server_send, server_receive;
    bool padding;
    std::string want;                         // "ok" or the dial error
    uint64_t client_cap = 0, server_cap = 0;  // when agreed; a failed exchange closes the carrier
  } cases[] = {
      {"capped by the peer's receive rate", true, 3 << 20, 1 << 20, 2 << 20, 512 << 10, false, "ok",
       512 << 10, 1 << 20},
      {"capped by the own send rate", true, 256 << 10, 4 << 20, 128 << 10, 1 << 20, false, "ok", 256 << 10,
       128 << 10},
      {"under padding", true, 1 << 20, 1 << 20, 1 << 20, 1 << 20, true, "ok", 1 << 20, 1 << 20},
      {"server without brutal", false, 1 << 20, 1 << 20, 1 << 20, 1 << 20, false,
       "brutal exchange: brutal is not enabled by the server"},
      {"rate below the minimum", true, 1 << 20, kBrutalMinBps - 1, 1 << 20, 1 << 20, false,
       "brutal exchange: brutal receive rate too low"},
      {"server's rate below the minimum", true, 1 << 20, 1 << 20, 1 << 20, kBrutalMinBps - 1, false,
       "brutal exchange: brutal receive rate too low"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.server.Brutal = c.server_brutal;
    f.server.brutal_send_bps = c.server_send;
    // The server checks only the client's receive rate, so in the last row it answers success with
    // its own low rate and the refusal comes from the client.
    f.server.brutal_receive_bps = c.server_receive;
    f.server.Padding = c.padding;
    ClientOptions o;
    o.Padding = c.padding;
    o.Brutal = {true, c.client_send, c.client_receive};
    auto client = f.NewClient(o);
    auto open = [](std::shared_ptr<Client> c) -> Task<std::string> {
      auto ctx = common::Context::Background();
      auto to = Socksaddr::Parse("1.1.1.1", 80);
      auto s1 = co_await c->DialContext(ctx, std::move(to));
      if (!s1) co_return s1.error().Text();
      auto to2 = Socksaddr::Parse("1.1.1.1", 81);
      auto s2 = co_await c->DialContext(ctx, std::move(to2));
      if (!s2) co_return s2.error().Text();
      co_return "ok";
    };
    EXPECT_EQ(f.pool.Run(open(client)), c.want) << c.name;
    // With brutal every stream rides the first carrier.
    if (c.want == "ok") {
      EXPECT_EQ(f.dials.load(), 1) << c.name;
      std::lock_guard lock(f.mu);
      // Read before Reset below, since the weak pointers do not keep the sockets open and both
      // ends must still be alive.
      auto client_end = f.client_ends.at(0).lock();
      auto server_end = f.server_ends.at(0).lock();
      ASSERT_TRUE(client_end && server_end) << c.name;
      EXPECT_EQ(PacingCap(client_end), c.client_cap) << c.name;
      // The server sets its cap before answering, so it is in place once the dial has succeeded.
      EXPECT_EQ(PacingCap(server_end), c.server_cap) << c.name;
    }
    client->Reset();
  }
}

TEST(MuxClient, BrutalRateReachesTheSocketBeneathWrappers) {
  testkit::TaskPool pool;
  auto [a, b] = testkit::ConnPair(pool.Executor());
  // Two wrappers, so the search has to follow Upstream more than one step.
  auto wrapped =
      std::make_shared<common::net::ForwardingConn>(std::make_shared<common::net::ForwardingConn>(a));
  EXPECT_TRUE(ApplyBrutalRate(*wrapped, 300000));
  EXPECT_EQ(PacingCap(a), 300000u);
  // The cap belongs to one socket; the peer's own sending stays unlimited.
  EXPECT_EQ(PacingCap(b), kNoCap);

  // No socket of its own, or one already closed: nothing to cap, and no harm done.
  auto [p, q] = common::net::Pipe();
  EXPECT_FALSE(ApplyBrutalRate(*p, 300000));
  (void)b->Close();
  EXPECT_FALSE(ApplyBrutalRate(*b, 300000));
  (void)a->Close();
  (void)p->Close();
  (void)q->Close();
}

}  // namespace
}  // namespace transport::mux
