/*
 * Exercises the stack without a real device, in two styles. The first joins two stacks through a
 * simulated wire that can lose, duplicate and reorder packets: a connection is dialled and
 * accepted, coroutines move patterned data over it, and taps count or rewrite packets on the way.
 * The second hands crafted packets to a single stack and inspects the packets it writes back.
 * Simulated operations come back as an optional around a Result, so a test checks first that the
 * operation ended and then that it succeeded.
 */
#include "lib/netstack/stack.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <numeric>
#include <string>

#include "lib/netstack/packet.h"
#include "lib/netstack/sim_testutil.h"

namespace lib::netstack {
namespace {

using common::AddrPort;
using common::IP;
using common::net::ConnPtr;
using testing::Impairment;
using testing::Sim;

AddrPort AP(const char* s) { return *AddrPort::Parse(s); }

// The same size and seed give the same bytes, and the content has no short period, so a segment
// that is lost, repeated or put in the wrong place shows up in a plain comparison.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Collects bytes until the peer's half-close arrives as ErrEOF, which counts as success. Another
// error discards what was collected and is returned instead. The connection is taken by value so
// that the coroutine holds its own handle while suspended; `chunk` caps a single read.
Task<Result<std::vector<uint8_t>>> ReadAll(ConnPtr c, size_t chunk = 65536) {
  std::vector<uint8_t> out, buf(chunk);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) {
      if (r.error().Is(common::errors::ErrEOF)) co_return out;
      co_return common::Fail(r.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
  }
}

// The data is a by-value parameter, so it lives in the coroutine's frame for as long as the write
// is suspended. CloseWrite ends one direction alone, which is what lets the peer's ReadAll finish.
Task<Result<void>> WriteAndEnd(ConnPtr c, std::vector<uint8_t> data) {
  auto w = co_await c->Write(data);
  if (!w) co_return common::Fail(w.error());
  co_return co_await c->CloseWrite();
}

// A connection through the pair: the dialer's end, the acceptor's end and what the acceptor saw.
struct Connected {
  ConnPtr dial;
  AcceptedTCP accepted;
};

// The dial runs to its end before the accept starts, so the accepting stack has to keep the
// finished connection until somebody asks for it. An empty outer optional means the operation did
// not end, a failed inner Result that it ended with an error; both are reported here and the
// caller gets nullopt.
std::optional<Connected> Connect(Sim& sim, AddrPort to) {
  auto d = sim.Run(sim.dialer->DialTCP(to));
  if (!d || !*d) {
    ADD_FAILURE() << "dial: " << (d ? d->error().Text() : "did not end");
    return std::nullopt;
  }
  auto a = sim.Run(sim.acceptor->AcceptTCP());
  if (!a || !*a) {
    ADD_FAILURE() << "accept did not end";
    return std::nullopt;
  }
  return Connected{**d, std::move(**a)};
}

TEST(Stack, AcceptsAnyDestinationAndReportsBothAddresses) {
  for (const char* dst : {"203.0.113.5:443", "[2001:db8::7]:8443"}) {
    Sim sim;
    auto c = Connect(sim, AP(dst));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->accepted.destination, AP(dst));
    // The acceptor must see the address and port the dialer really uses, so both ends are compared
    // instead of expecting a fixed port.
    EXPECT_EQ(c->accepted.source, *c->dial->LocalAddr().ToAddrPort());
    EXPECT_EQ(*c->accepted.conn->LocalAddr().ToAddrPort(), AP(dst));
    EXPECT_EQ(*c->dial->RemoteAddr().ToAddrPort(), AP(dst));
    uint16_t port = c->accepted.source.Port();
    // The dialer picks its own source port, and it must lie in 32768 to 60999, the usual Linux
    // ephemeral range.
    EXPECT_GE(port, 32768);
    EXPECT_LE(port, 60999);

    auto ping = sim.Run(WriteAndEnd(c->dial, {'p', 'i', 'n', 'g'}));
    ASSERT_TRUE(ping && *ping);
    auto got = sim.Run(ReadAll(c->accepted.conn));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), "ping");
    // The other direction still carries data after the half-close.
    auto pong = sim.Run(WriteAndEnd(c->accepted.conn, {'p', 'o', 'n', 'g'}));
    ASSERT_TRUE(pong && *pong);
    auto back = sim.Run(ReadAll(c->dial));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(std::string((*back)->begin(), (*back)->end()), "pong");
  }
}

TEST(Stack, BulkTransferArrivesIntactThroughImpairments) {
  struct Case {
    const char* name;
    Impairment there, back;
  } cases[] = {
      {"clean", {}, {}},
      {"loss", {30, 0, 0, 7}, {30, 0, 0, 8}},
      {"reordering", {0, 0, 100, 9}, {0, 0, 100, 10}},
      {"duplication", {0, 100, 0, 11}, {0, 100, 0, 12}},
      {"every packet twice", {0, 1000, 0, 15}, {0, 1000, 0, 16}},
      {"1% loss", {10, 0, 0, 17}, {10, 0, 0, 18}},
      {"all at once", {20, 30, 50, 13}, {20, 30, 50, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim({}, {}, c.there, c.back);
    auto conn = Connect(sim, AP("192.0.2.1:9"));
    ASSERT_TRUE(conn);
    auto data = Pattern(3 << 20, 42);
    std::optional<Result<std::vector<uint8_t>>> got;
    // The reader is started before the write so that both make progress while the simulation runs.
    // `got` stays empty until ReadAll ends, which is the condition waited for below.
    boost::asio::co_spawn(
        sim.io, [&]() -> Task<void> { got = co_await ReadAll(conn->accepted.conn); }, boost::asio::detached);
    auto sent = sim.Run(WriteAndEnd(conn->dial, data));
    ASSERT_TRUE(sent && *sent) << (sent ? sent->error().Text() : "write did not end");
    ASSERT_TRUE(sim.RunUntil([&] { return got.has_value(); }));
    ASSERT_TRUE(*got) << got->error().Text();
    EXPECT_TRUE(**got == data) << "received " << (*got)->size() << " of " << data.size();
    // Retransmits are demanded where loss is configured and nowhere else. At an MTU of 1500, 3 MiB
    // takes about 2155 segments of 1460 bytes, so even 1% loss drops around twenty of them.
    if (c.there.loss) {
      EXPECT_GT(sim.dialer->Stats().retransmits, 0u);
    }
    // The answer after the peer's FIN (and its duplicates) still gets through, and both ends close.
    auto reply = sim.Run(WriteAndEnd(conn->accepted.conn, {'o', 'k'}));
    ASSERT_TRUE(reply && *reply) << (reply ? reply->error().Text() : "reply did not end");
    // The reply is two bytes with nothing behind it to draw duplicate acknowledgements, so if it
    // is lost a timer has to repair it. That is why this read gets a longer limit.
    auto back = sim.Run(ReadAll(conn->dial), std::chrono::seconds(120));
    ASSERT_TRUE(back) << "the reply did not arrive";
    ASSERT_TRUE(*back) << back->error().Text();
    EXPECT_EQ(std::string((*back)->begin(), (*back)->end()), "ok");
  }
}

// A reader that keeps up gets every second full segment acknowledged and sends no window updates
// of its own: the acknowledgements carry its window.
TEST(Stack, AcknowledgesEverySecondSegmentWhileTheReaderKeepsUp) {
  Sim sim;
  auto c = Connect(sim, AP("192.0.2.1:80"));
  ASSERT_TRUE(c);
  size_t segments = 0, acks = 0;
  // The taps are set after the handshake, so its packets are not counted. This one counts data
  // segments towards the reader.
  sim.There().tap = [&](std::vector<uint8_t>& p) {
    auto d = Parse(p);
    if (d && d->tcp && !d->payload.empty()) ++segments;
  };
  sim.Back().tap = [&](std::vector<uint8_t>& p) {
    auto d = Parse(p);
    // Counts acknowledgements without data on the way back. SYN and FIN are left out because they
    // would be sent whatever the acknowledgement policy is.
    if (d && d->tcp && d->payload.empty() && !(d->tcp->flags & (kTcpSyn | kTcpFin))) ++acks;
  };
  auto data = Pattern(4 << 20, 3);
  std::optional<Result<std::vector<uint8_t>>> got;
  // The reader yields between reads, so segments also come while it is not waiting.
  boost::asio::co_spawn(
      sim.io,
      [&]() -> Task<void> {
        std::vector<uint8_t> out, buf(65536);
        for (;;) {
          co_await boost::asio::post(sim.io, boost::asio::use_awaitable);
          auto r = co_await c->accepted.conn->Read(buf);
          // Leaves on whatever error comes, not just the end of the stream; a connection that
          // failed early then shows up as short data in the comparison below.
          if (!r) break;
          out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
        }
        got = std::move(out);
      },
      boost::asio::detached);
  auto sent = sim.Run(WriteAndEnd(c->dial, data));
  ASSERT_TRUE(sent && *sent);
  ASSERT_TRUE(sim.RunUntil([&] { return got.has_value(); }));
  ASSERT_TRUE(*got);
  EXPECT_TRUE(**got == data);
  // 4 MiB / 1500 is 2796, while segments of 1460 bytes need at least 2873, so the bound holds only
  // if the tap saw the whole stream in segments no larger than the MTU allows.
  EXPECT_GT(segments, data.size() / 1500);
  // With 2873 segments the limit is 1436 + 4 = 1440. The four spare ones leave room for
  // acknowledgements outside the pairs; a window update after each read would go far beyond it.
  EXPECT_LE(acks, segments / 2 + 4) << segments << " segments";
}

// Segments that the read loop takes in one go share one acknowledgement, sent once it has taken them
// all: a device's burst of eight full segments, the last pushed, draws one ACK instead of four.
TEST(Stack, SegmentsReadInOneGoShareOneAcknowledgement) {
  boost::asio::io_context io;
  std::deque<std::vector<uint8_t>> queue;
  bool done = false;
  // Serves as a wake-up signal, not as a timer: with this expiry it does not fire by itself, and
  // cancel() completes the wait.
  boost::asio::steady_timer ready(io, std::chrono::steady_clock::time_point::max());
  std::vector<std::vector<uint8_t>> out;
  PacketSource src;
  // Ready packets are handed over without waiting, as from a device that has them queued.
  src.read = [&](std::span<uint8_t> buf) -> Task<Result<size_t>> {
    // The wait ends with an error code when cancelled, which is ignored; the loop checks the queue
    // and `done` again to learn why it was woken.
    while (queue.empty() && !done) {
      boost::system::error_code ec;
      co_await ready.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    if (done) co_return common::Fail(common::errors::ErrClosed);
    auto p = std::move(queue.front());
    queue.pop_front();
    std::memcpy(buf.data(), p.data(), p.size());
    co_return p.size();
  };
  src.write = [&](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); };
  Options o;
  o.local_prefixes = {*common::Prefix::Parse("10.0.0.2/32")};
  o.accept_tcp = true;
  Stack stack(io.get_executor(), std::move(src), o);
  stack.Start();
  // Queues the whole batch before waking the reader, so the read loop finds the packets ready
  // together. poll() runs the ready handlers and returns without blocking, and since `out` is
  // cleared first, it then holds only what this batch drew.
  auto feed = [&](std::vector<std::vector<uint8_t>> pkts) {
    out.clear();
    for (auto& p : pkts) queue.push_back(std::move(p));
    ready.cancel();
    io.poll();
  };
  const IP client = *IP::Parse("10.0.0.1"), server = *IP::Parse("203.0.113.9");
  TcpHeader syn{40000, 80, 5000, 0, kTcpSyn, 65535, {}};
  syn.options.mss = 1460;
  syn.options.window_scale = 7;
  feed({BuildTcp(client, server, syn, {})});
  ASSERT_EQ(out.size(), 1u);
  auto synack = Parse(out[0]);
  ASSERT_TRUE(synack && synack->tcp);
  // The SYN-ACK uses up one sequence number, so the client acknowledges the stack's initial number
  // plus one. In the same way the client's SYN at 5000 puts its first data byte at 5001.
  const uint32_t ours = synack->tcp->seq + 1;
  feed({BuildTcp(client, server, {40000, 80, 5001, ours, kTcpAck, 65535, {}}, {})});

  const auto data = Pattern(8 * 1460, 5);
  std::vector<std::vector<uint8_t>> burst;
  // Segment i starts at 5001 + i * 1460, so the last one (i = 7) starts at 15221 and ends just
  // before 16681. The segments are contiguous, which leaves no gap that would call for an
  // immediate duplicate ACK.
  for (uint32_t i = 0; i < 8; ++i) {
    const uint8_t flags = kTcpAck | (i == 7 ? kTcpPsh : 0);
    burst.push_back(BuildTcp(client, server, {40000, 80, 5001 + i * 1460, ours, flags, 65535, {}},
                             std::span(data).subspan(i * 1460, 1460)));
  }
  feed(std::move(burst));
  ASSERT_EQ(out.size(), 1u);
  auto ack = Parse(out[0]);
  ASSERT_TRUE(ack && ack->tcp);
  // 5001 + 11680 = 16681, so the single acknowledgement covers the whole burst. Nobody has
  // accepted or read the connection, so a reader's window update cannot be the cause of it.
  EXPECT_EQ(ack->tcp->ack, 5001u + 8 * 1460);
  EXPECT_TRUE(ack->payload.empty());

  // `done` must be set before the wake-up, or the read coroutine would go back to waiting. The
  // last poll lets it finish while the queue and timer it refers to still exist.
  done = true;
  stack.Close();
  ready.cancel();
  io.poll();
}

// With SACK, recovery resends about what was lost; a peer that does not offer it still gets
// everything through the NewReno recovery.
TEST(Stack, LossRecoveryWithAndWithoutSack) {
  for (bool strip : {false, true}) {
    SCOPED_TRACE(strip ? "SACK refused" : "SACK");
    Sim sim({}, {}, {30, 0, 0, 41}, {10, 0, 0, 42});
    size_t delivered = 0, sack_acks = 0;
    bool syn_offer = false, synack_offer = false;
    // Both taps are in place before Connect, because the SACK offer travels in the SYN and SYN-ACK
    // and because the loss count below needs every packet from the first one on.
    sim.There().tap = [&](std::vector<uint8_t>& p) {
      ++delivered;
      auto q = Parse(p);
      if (!q || !q->tcp || !(q->tcp->flags & kTcpSyn)) return;
      // Recorded before the rewrite, so it shows what the dialer offered and not what the acceptor
      // gets to see.
      syn_offer = q->tcp->options.sack_permitted;
      if (!strip) return;
      // Rebuilds the SYN without the SACK option and puts it in the packet's place. The acceptor
      // then sees a peer that does not offer SACK and must not offer it in its SYN-ACK either.
      TcpHeader h = *q->tcp;
      h.options.sack_permitted = false;
      p = BuildTcp(q->src, q->dst, h, q->payload);
    };
    sim.Back().tap = [&](std::vector<uint8_t>& p) {
      auto q = Parse(p);
      if (!q || !q->tcp) return;
      if (q->tcp->flags & kTcpSyn) synack_offer = q->tcp->options.sack_permitted;
      if (q->tcp->options.sack_blocks) ++sack_acks;
    };
    auto conn = Connect(sim, AP("192.0.2.1:9"));
    ASSERT_TRUE(conn);
    auto data = Pattern(4 << 20, 43);
    std::optional<Result<std::vector<uint8_t>>> got;
    boost::asio::co_spawn(
        sim.io, [&]() -> Task<void> { got = co_await ReadAll(conn->accepted.conn); }, boost::asio::detached);
    auto sent = sim.Run(WriteAndEnd(conn->dial, data));
    ASSERT_TRUE(sent && *sent);
    ASSERT_TRUE(sim.RunUntil([&] { return got.has_value(); }));
    ASSERT_TRUE(*got) << got->error().Text();
    EXPECT_TRUE(**got == data);
    EXPECT_TRUE(syn_offer);
    EXPECT_EQ(synack_offer, !strip);
    auto stats = sim.dialer->Stats();
    // The tap is counted on to see just the packets that survived, so the difference is the number
    // lost. This works because duplication is zero here; copies would inflate `delivered`.
    size_t lost = stats.packets_out - delivered;
    if (!strip) {
      EXPECT_GT(sack_acks, 0u);
      // About 2873 segments at 3% lose some 86, which allows 2 * 86 + 8 = 180 retransmits.
      // Resending everything after a gap would go well past that.
      EXPECT_LE(stats.retransmits, 2 * lost + 8) << "lost " << lost;
    } else {
      EXPECT_EQ(sack_acks, 0u);
    }
  }
}

TEST(Stack, RefusesAClosedPortWithRst) {
  // The accepting stack dials back to the other, which accepts nothing.
  Options back;
  back.local_prefixes = {*common::Prefix::Parse("10.0.0.2/32")};
  Sim sim({}, back);
  auto r = sim.Run(sim.acceptor->DialTCP(AP("10.0.0.1:80")));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().Text().find("connection refused"), std::string::npos) << r->error().Text();
  // The refusal is counted by the stack that sent the RST, not by the one whose dial failed.
  EXPECT_EQ(sim.dialer->Stats().refused, 1u);
  // No local address of the family: the dial fails before any packet.
  auto v6 = sim.Run(sim.acceptor->DialTCP(AP("[fd00::1]:80")));
  ASSERT_TRUE(v6);
  EXPECT_FALSE(*v6);
}

TEST(Stack, SimultaneousCloseEndsBothSides) {
  Sim sim;
  auto c = Connect(sim, AP("192.0.2.1:80"));
  ASSERT_TRUE(c);
  std::optional<Result<void>> a, b;
  // Both closes are queued before the loop runs again, so the two FINs can cross on the wire and
  // each side may receive one while its own is still unacknowledged.
  boost::asio::co_spawn(
      sim.io, [&]() -> Task<void> { a = co_await c->dial->CloseWrite(); }, boost::asio::detached);
  boost::asio::co_spawn(
      sim.io, [&]() -> Task<void> { b = co_await c->accepted.conn->CloseWrite(); }, boost::asio::detached);
  ASSERT_TRUE(sim.RunUntil([&] { return a && b; }));
  EXPECT_TRUE(*a && *b);
  // Reading to the end must give a clean end of stream with no bytes; a reset would come out as an
  // error.
  for (auto& conn : {c->dial, c->accepted.conn}) {
    auto r = sim.Run(ReadAll(conn));
    ASSERT_TRUE(r && *r) << (r ? r->error().Text() : "read did not end");
    EXPECT_TRUE((*r)->empty());
  }
}

TEST(Stack, SmallWindowsStillCarryEverything) {
  // A window of one byte, and a window that closes while the reader waits (zero-window probes).
  for (size_t window : {size_t{1}, size_t{4096}}) {
    SCOPED_TRACE(window);
    Options accept;
    accept.receive_buffer = window;
    Sim sim({}, accept);
    auto c = Connect(sim, AP("192.0.2.1:80"));
    ASSERT_TRUE(c);
    size_t one_byte = 0;
    sim.There().tap = [&](std::vector<uint8_t>& p) {
      auto d = Parse(p);
      if (d && d->tcp && d->payload.size() == 1) ++one_byte;
    };
    auto data = Pattern(20000, 5);
    std::optional<Result<void>> sent;
    boost::asio::co_spawn(
        sim.io, [&]() -> Task<void> { sent = co_await WriteAndEnd(c->dial, data); }, boost::asio::detached);
    // Nobody reads for a while: the sender meets a closed window and probes it.
    sim.RunUntil([] { return false; }, std::chrono::milliseconds(100), std::chrono::seconds(20));
    // Probes went out while the window stayed shut (every segment is one byte in a window of one).
    size_t probes = one_byte;
    EXPECT_GE(probes, 3u);
    // With a window of 4096 the first segments fill it, and single-byte segments after that are
    // probes, which must stay few. With a window of one, data segments are one byte as well, so
    // the limit is merely that the 20000 bytes have not all gone out one by one.
    EXPECT_LT(probes, window == 1 ? 20000u : 40u);
    // Reads of 777 bytes free the 4096-byte buffer in small uneven steps, so the window reopens
    // bit by bit.
    auto got = sim.Run(ReadAll(c->accepted.conn, 777));
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(**got == data) << "received " << (*got)->size();
    ASSERT_TRUE(sent && *sent);
  }
}

TEST(Stack, DatagramsCarryBothAddresses) {
  Sim sim;
  auto pc = sim.Run(sim.dialer->ListenUDP(AP("0.0.0.0:0")));
  ASSERT_TRUE(pc && *pc);
  auto local = *(**pc)->LocalAddr().ToAddrPort();
  EXPECT_EQ(local.Addr(), *IP::Parse("10.0.0.1"));
  std::string msg = "query";
  auto sent = sim.Run((**pc)->WriteTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()},
                                      common::net::Socksaddr::From(AP("198.51.100.53:53"))));
  ASSERT_TRUE(sent && *sent);
  auto d = sim.Run(sim.acceptor->ReceiveUDP());
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->source, local);
  EXPECT_EQ((*d)->destination, AP("198.51.100.53:53"));
  EXPECT_EQ(std::string((*d)->payload.begin(), (*d)->payload.end()), msg);

  std::string answer = "answer";
  auto reply = sim.Run(sim.acceptor->SendUDP(
      (*d)->destination, (*d)->source, {reinterpret_cast<const uint8_t*>(answer.data()), answer.size()}));
  ASSERT_TRUE(reply && *reply);
  std::vector<uint8_t> buf(64);
  auto r = sim.Run((**pc)->ReadFrom(buf));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>((*r)->n)), answer);
  EXPECT_EQ((*r)->from, common::net::Socksaddr::From(AP("198.51.100.53:53")));
}

// A stack fed by hand, its output captured.
struct Captured {
  boost::asio::io_context io;
  testkit::ManualClock<> clock;
  std::vector<std::vector<uint8_t>> out;
  std::unique_ptr<Stack> stack;
  explicit Captured(Options o) {
    o.clock = clock.Fn();
    if (o.local_prefixes.empty()) o.local_prefixes = {*common::Prefix::Parse("10.0.0.1/32")};
    stack = std::make_unique<Stack>(
        io.get_executor(), PacketSource{{}, [this](auto p) { out.emplace_back(p.begin(), p.end()); }}, o);
  }
  // Dereferences the parse result unchecked, so each captured packet must be one that Parse can
  // decode.
  std::vector<Packet> Parsed() {
    std::vector<Packet> v;
    for (auto& b : out) v.push_back(*Parse(b));
    return v;
  }
};

TEST(Stack, AnswersEchoAndCountsMalformedPackets) {
  for (auto [src, dst] : {std::pair{"192.0.2.9", "10.0.0.1"}, std::pair{"fd00::9", "fd00::1"}}) {
    Options o;
    o.local_prefixes = {*common::Prefix::Parse("10.0.0.1/32"), *common::Prefix::Parse("fd00::1/128")};
    Captured c(o);
    IP s = *IP::Parse(src), d = *IP::Parse(dst);
    uint8_t req = s.Is4() ? kIcmpEchoRequest : kIcmp6EchoRequest;
    std::vector<uint8_t> body{1, 2, 3};
    // The last header word holds the echo identifier and sequence number, here 7 and 1. The reply
    // has to return it unchanged along with the body, or the sender could not match the two.
    c.stack->Input(BuildIcmp(s, d, {req, 0, 0x00070001}, body));
    auto bad = BuildIcmp(s, d, {req, 0, 1}, body);
    bad.back() ^= 0xff;  // checksum no longer matches
    c.stack->Input(bad);
    auto v = c.Parsed();
    // One packet for two inputs: the intact request is answered and the corrupted one is dropped
    // without a reply, showing up in the malformed count instead.
    ASSERT_EQ(v.size(), 1u);
    ASSERT_TRUE(v[0].icmp);
    EXPECT_EQ(v[0].icmp->type, s.Is4() ? kIcmpEchoReply : kIcmp6EchoReply);
    EXPECT_EQ(v[0].icmp->rest, 0x00070001u);
    EXPECT_EQ(v[0].dst, s);
    EXPECT_EQ(std::vector<uint8_t>(v[0].payload.begin(), v[0].payload.end()), body);
    EXPECT_EQ(c.stack->Stats().malformed, 1u);
  }
}

TEST(Stack, HalfOpenCapRefusesAndSynTimeoutsFreeIt) {
  Options o;
  o.accept_tcp = true;
  o.max_half_open = 2;
  Captured c(o);
  IP peer = *IP::Parse("192.0.2.9"), dst = *IP::Parse("203.0.113.1");
  auto syn = [&](uint16_t port) {
    TcpHeader h{port, 80, 1000, 0, kTcpSyn, 65535, {1460, 7, false}};
    c.stack->Input(BuildTcp(peer, dst, h, {}));
  };
  syn(1000);
  syn(1001);
  syn(1002);
  auto v = c.Parsed();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].tcp->flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(v[0].tcp->ack, 1001u);
  // The default receive buffer is 4194304 bytes. Shifted by 6 it is 65536, one too many for the
  // 16-bit window field; shifted by 7 it is 32768, which fits.
  EXPECT_EQ(v[0].tcp->options.window_scale, 7);  // 4 MiB in 16 bits
  EXPECT_EQ(v[1].tcp->flags, kTcpSyn | kTcpAck);
  // Two handshakes already fill max_half_open = 2, so the third SYN is refused at once instead of
  // being dropped silently. Its RST acknowledges 1001, the SYN's 1000 plus one.
  EXPECT_TRUE(v[2].tcp->flags & kTcpRst);
  EXPECT_EQ(v[2].tcp->ack, 1001u);
  // Initial sequence numbers differ between flows.
  EXPECT_NE(v[0].tcp->seq + 1, v[1].tcp->seq);
  EXPECT_EQ(c.stack->Stats().refused, 1u);

  // SYN-ACKs are resent, then the handshakes are dropped and their slots come free.
  for (int i = 0; i < 200; ++i) {
    c.clock.Advance(std::chrono::seconds(1));
    c.stack->RunTimers();
  }
  // Discards the resent SYN-ACKs, so that the next check sees only the answer to the new SYN.
  c.out.clear();
  syn(1003);
  v = c.Parsed();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].tcp->flags, kTcpSyn | kTcpAck);
}

TEST(Stack, SegmentsOfNoFlowAreAnsweredWithRst) {
  Options o;
  Captured c(o);
  IP peer = *IP::Parse("192.0.2.9"), me = *IP::Parse("10.0.0.1");
  struct Case {
    const char* name;
    uint8_t flags;
    size_t payload;
    bool rst;
    uint32_t seq, ack;  // of the RST
  } cases[] = {
      {"SYN to a closed port", kTcpSyn, 0, true, 0, 501},
      {"ACK of no flow", kTcpAck, 0, true, 77, 0},
      {"data of no flow", kTcpAck | kTcpPsh, 10, true, 77, 0},
      {"RST of no flow", kTcpRst, 0, false, 0, 0},
  };
  for (const auto& cs : cases) {
    c.out.clear();
    std::vector<uint8_t> payload(cs.payload, 'x');
    TcpHeader h{5555, 80, 500, 77, cs.flags, 1000, {}};
    c.stack->Input(BuildTcp(peer, me, h, payload));
    auto v = c.Parsed();
    // A RST must not be answered with another RST, or two endpoints without the flow could go on
    // answering each other.
    if (!cs.rst) {
      EXPECT_TRUE(v.empty()) << cs.name;
      continue;
    }
    ASSERT_EQ(v.size(), 1u) << cs.name;
    EXPECT_TRUE(v[0].tcp->flags & kTcpRst) << cs.name;
    EXPECT_EQ(v[0].tcp->seq, cs.seq) << cs.name;
    if (cs.ack) {
      EXPECT_EQ(v[0].tcp->ack, cs.ack) << cs.name;
    }
  }
}

TEST(Stack, UdpToNobodyIsAnsweredWithPortUnreachable) {
  Options o;
  Captured c(o);
  IP peer = *IP::Parse("192.0.2.9"), me = *IP::Parse("10.0.0.1");
  // The destination is the stack's own address, but port 53 has no endpoint and accept_udp is off.
  // ICMP type unreachable with code 3 means that the port is closed, not the host.
  c.stack->Input(BuildUdp(peer, me, {4000, 53}, std::vector<uint8_t>{1, 2}));
  auto v = c.Parsed();
  ASSERT_EQ(v.size(), 1u);
  ASSERT_TRUE(v[0].icmp);
  EXPECT_EQ(v[0].icmp->type, kIcmpUnreachable);
  EXPECT_EQ(v[0].icmp->code, 3);
  EXPECT_EQ(v[0].dst, peer);
}

}  // namespace
}  // namespace lib::netstack
