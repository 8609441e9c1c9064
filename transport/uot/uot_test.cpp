/*
 * Checks the UDP-over-TCP codec against literal bytes, then the connection over loopback sockets.
 * The codec tests compare encodings with their wire form, feed decoders growing prefixes and try
 * inputs just past the limits. The connection tests send real datagrams both ways in each mode and
 * read them back with their addresses, including one too long for its buffer. ReadText and Send
 * turn results into plain values, so that a failed read shows its error text in the comparison.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/uot/codec.h"
#include "transport/uot/conn.h"

namespace transport::uot {
namespace {

using common::net::Socksaddr;
using common::net::Task;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
Socksaddr Ip(std::string_view ip, uint16_t port) {
  return Socksaddr::From(common::AddrPort(*common::IP::Parse(ip), port));
}

TEST(UoTCodec, Markers) {
  EXPECT_EQ(MarkerDestination(kVersion1), Socksaddr::FromFqdn("sp.udp-over-tcp.arpa", 0));
  EXPECT_EQ(MarkerDestination(kVersion2), Socksaddr::FromFqdn("sp.v2.udp-over-tcp.arpa", 0));
  // The second case covers letter case, the trailing dot and a port other than 0 at once. The
  // third and fourth show that the whole name must match, not just its end or its beginning.
  struct Case {
    Socksaddr dst;
    int version;
  } cases[] = {
      {Socksaddr::FromFqdn("sp.udp-over-tcp.arpa", 0), 1},
      {Socksaddr::FromFqdn("SP.V2.UDP-over-tcp.arpa.", 443), 2},
      {Socksaddr::FromFqdn("v2.udp-over-tcp.arpa", 0), 0},
      {Socksaddr::FromFqdn("sp.udp-over-tcp.arpa.example", 0), 0},
      {Ip("127.0.0.1", 0), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionOf(c.dst), c.version) << c.dst.String();
}

TEST(UoTCodec, PacketsAndRequestsOnTheWire) {
  // The address comes first, then the 16-bit length, then the payload. Port 258 shows the byte
  // order as 1, 2, and the mapped address keeps type 4 with all 16 bytes although it holds an IPv4
  // address.
  struct Case {
    const char* name;
    std::optional<Socksaddr> addr;  // none: connect mode
    std::string payload;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"ipv4", Ip("10.1.2.3", 53), "ab", {1, 10, 1, 2, 3, 0, 53, 0, 2, 'a', 'b'}},
      {"mapped ipv4 stays ipv6", Ip("::ffff:10.1.2.3", 53), "", {4,    0,    0,  0, 0, 0, 0, 0,  0, 0, 0,
                                                                 0xff, 0xff, 10, 1, 2, 3, 0, 53, 0, 0}},
      {"name", Socksaddr::FromFqdn("a.b", 258), "x", {3, 3, 'a', '.', 'b', 1, 2, 0, 1, 'x'}},
      {"connect mode", std::nullopt, "xyz", {0, 3, 'x', 'y', 'z'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    const auto payload = Bytes(c.payload);
    ASSERT_TRUE(AppendPacket(out, c.addr ? &*c.addr : nullptr, payload));
    EXPECT_EQ(out, c.wire);
    // Fed one byte at a time, the decoder asks for exactly the header.
    const size_t header = c.wire.size() - payload.size();
    // For the name case the totals asked for are 1, 2, 7 and 9: the type, the name's length, the
    // rest of the address, the packet length. Asking beyond `header` would make a reader wait for
    // bytes that may never come.
    for (size_t have = 0; have < header; ++have) {
      auto d = DecodePacketHeader(std::span(c.wire).first(have), c.addr.has_value());
      ASSERT_TRUE(d);
      ASSERT_FALSE(d->value);
      EXPECT_GT(d->need, have);
      EXPECT_LE(d->need, header);
    }
    auto d = DecodePacketHeader(c.wire, c.addr.has_value());
    ASSERT_TRUE(d && d->value);
    EXPECT_EQ(d->consumed, header);
    EXPECT_EQ(d->value->length, payload.size());
    if (c.addr) {
      EXPECT_EQ(d->value->addr, *c.addr);
    }
  }
  std::vector<uint8_t> req;
  ASSERT_TRUE(AppendRequest(req, Request{true, Ip("127.0.0.1", 5353)}));
  // Connect flag, IPv4 type, address, then port 5353 as 0x14e9.
  EXPECT_EQ(req, (std::vector<uint8_t>{1, 1, 127, 0, 0, 1, 0x14, 0xe9}));
  auto d = DecodeRequest(req);
  ASSERT_TRUE(d && d->value);
  EXPECT_TRUE(d->value->is_connect);
  EXPECT_EQ(d->value->destination, Ip("127.0.0.1", 5353));
}

TEST(UoTCodec, Refusals) {
  // One byte more than the length field can express.
  const Socksaddr long_name = Socksaddr::FromFqdn(std::string(256, 'a'), 1);
  std::vector<uint8_t> out;
  EXPECT_TRUE(IsError(AppendPacket(out, &long_name, Bytes("x")), ErrHostTooLong));
  EXPECT_TRUE(out.empty());  // nothing written before the refusal
  EXPECT_TRUE(IsError(AppendRequest(out, Request{false, long_name}), ErrHostTooLong));
  EXPECT_TRUE(out.empty());
  const Socksaddr none;
  EXPECT_TRUE(IsError(AppendPacket(out, &none, Bytes("x")), ErrAddress));
  std::vector<uint8_t> big(kMaxPayload + 1);
  // A null address leaves the payload size as the only thing to refuse.
  EXPECT_TRUE(IsError(AppendPacket(out, nullptr, big), ErrPayloadTooLong));
  EXPECT_TRUE(out.empty());
  const Socksaddr max_name = Socksaddr::FromFqdn(std::string(255, 'a'), 1);
  // Both limits at once are still accepted: a 255-byte name and 65535 bytes of payload.
  EXPECT_TRUE(AppendPacket(out, &max_name, std::vector<uint8_t>(kMaxPayload)));

  // The first or second byte settles each of these: types 2, 0 and 5 are unknown, and type 3 has a
  // name of length zero. They must fail rather than ask for more bytes.
  const std::vector<std::vector<uint8_t>> bad_headers = {{2, 0, 0}, {3, 0, 0, 0}, {0}, {5}};
  for (const auto& b : bad_headers) EXPECT_FALSE(DecodePacketHeader(b, true)) << int(b[0]);
  // The address is well formed, so the connect flag of 2 is what gets refused.
  EXPECT_FALSE(DecodeRequest(std::vector<uint8_t>{2, 1, 1, 2, 3, 4, 0, 0}));
}

// A client flow and its server end over loopback TCP.
struct Flow {
  std::shared_ptr<PacketConn> client, server;
};

// `max` is the receive buffer's size; a small one forces a datagram to be cut.
Task<std::string> ReadText(common::net::PacketConn& pc, Socksaddr* from, size_t max = 256) {
  std::vector<uint8_t> buf(max);
  auto r = co_await pc.ReadFrom(buf);
  if (!r) co_return "error: " + r.error().Text();
  *from = r->from;
  co_return std::string(buf.begin(), buf.begin() + static_cast<long>(r->n));
}

Task<bool> Send(common::net::PacketConn& pc, std::string_view text, const Socksaddr& to) {
  // A named local, so that the bytes outlive the suspended write.
  const std::vector<uint8_t> bytes = Bytes(text);
  auto w = co_await pc.WriteTo(bytes, to);
  co_return w.has_value() && *w == text.size();
}

TEST(UoTConn, BothVersionsCarryEachDatagramWithItsAddress) {
  struct Case {
    const char* name;
    int version;
    bool connect;
  } cases[] = {{"v1", 1, false}, {"v2", 2, false}, {"v2 connect", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto [a, b] = testkit::ConnPair(io);
    // Two destinations, one an address and one a name, so that a mixed-up or ignored address
    // shows.
    const Socksaddr dns = Ip("10.0.0.53", 53), other = Socksaddr::FromFqdn("peer.test", 80);
    std::shared_ptr<PacketConn> client;
    if (c.version == 1) {
      client = NewClientConn(a);
    } else {
      client = *NewClientConnV2(a, c.connect, dns);
    }
    // The coroutine reaches its captures through the closure, a temporary that lasts until the end
    // of this statement.
    testkit::RunTask(io, [&]() -> Task<void> {
      // Both packets go out before the server end exists. In version 2 the request travels ahead
      // of "q1", and NewServerConn must take the request alone and leave the packets on the
      // stream.
      EXPECT_TRUE(co_await Send(*client, "q1", dns));
      EXPECT_TRUE(co_await Send(*client, "q2", other));
      auto server = co_await NewServerConn(b, c.version);
      EXPECT_TRUE(server);
      // The ASSERT macros use a plain return, which a coroutine does not allow, hence the check by
      // hand.
      if (!server) co_return;
      EXPECT_EQ((*server)->IsConnect(), c.connect);
      Socksaddr to;
      EXPECT_EQ(co_await ReadText(**server, &to), "q1");
      EXPECT_EQ(to, dns);
      EXPECT_EQ(co_await ReadText(**server, &to), "q2");
      // Connect mode sends everything to the request's destination.
      EXPECT_EQ(to, c.connect ? dns : other);
      EXPECT_TRUE(co_await Send(**server, "a1", dns));
      // Goes out as one packet; in connect mode `other` is ignored, so the client sees `dns` as
      // the source.
      EXPECT_TRUE(co_await Send(**server, std::string(3000, 'z'), other));
      EXPECT_TRUE(co_await Send(**server, "a3", dns));
      Socksaddr from;
      EXPECT_EQ(co_await ReadText(*client, &from), "a1");
      EXPECT_EQ(from, dns);
      // A datagram longer than the buffer is cut; the next one arrives whole.
      EXPECT_EQ(co_await ReadText(*client, &from, 10), std::string(10, 'z'));
      EXPECT_EQ(from, c.connect ? dns : other);
      // Getting "a3" proves that the 2990 bytes cut from the previous datagram were skipped;
      // otherwise they would be decoded as a header here.
      auto whole = co_await client->WaitReadFrom();
      EXPECT_TRUE(whole);
      if (whole) {
        EXPECT_EQ(std::string(whole->data.begin(), whole->data.end()), "a3");
        whole->release();
      }
      (void)client->Close();
      (void)(*server)->Close();
    }());
  }
}

TEST(UoTConn, ServerRefusesABadRequest) {
  boost::asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  testkit::RunTask(io, [&]() -> Task<void> {
    // Only the leading 7 is wrong; a valid IPv4 address follows it. The refusal comes after the
    // first byte, before the address is read.
    const std::vector<uint8_t> junk = {7, 1, 1, 2, 3, 4, 0, 0};
    EXPECT_TRUE(co_await a->Write(junk));
    auto server = co_await NewServerConn(b, kVersion2);
    EXPECT_FALSE(server);
    if (!server) {
      EXPECT_EQ(server.error().Text(), "read UoT request: uot: invalid connect flag 7");
    }
    (void)a->Close();
    (void)b->Close();
  }());
}

}  // namespace
}  // namespace transport::uot
