// The Trojan client stream, header reader and packet connection over loopback TCP.
#include "transport/socks5/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "test/kit/co_assert.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/trojan/client.h"
#include "transport/trojan/server.h"

namespace transport::trojan {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using testkit::Bytes;
using testkit::Str;

Task<Result<std::vector<uint8_t>>> ReadExactly(ConnPtr c, size_t n) {
  std::vector<uint8_t> b(n);
  auto r = co_await socks5::ReadFull(*c, b);
  if (!r) co_return common::Fail(r.error());
  co_return b;
}

// One encoded packet for the tests to cut or alter; `addr` has to be text that parses, since the
// result is used without a check.
std::vector<uint8_t> Packet(std::string_view addr, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  EncodePacket(out, *socks5::ParseAddr(addr), payload);
  return out;
}

TEST(TrojanStream, HeaderGoesWithTheFirstWrite) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    const KeyBytes key = Key("pw");
    auto conn = NewConn(a, key, CommandTCP, *socks5::ParseAddr("example.com:80"));
    // The header is still pending here. The first write sends it, and the two flags flip together
    // once that is done.
    EXPECT_TRUE(conn->NeedHandshake());
    EXPECT_FALSE(conn->WriterReplaceable());
    auto w = co_await conn->Write(Bytes("GET /"));
    CO_ASSERT_TRUE(w);
    // The count covers the caller's five bytes and leaves out the header sent in front of them.
    EXPECT_EQ(*w, 5u);
    EXPECT_FALSE(conn->NeedHandshake());
    EXPECT_TRUE(conn->WriterReplaceable());
    auto h = co_await ReadHeader(*b);
    CO_ASSERT_TRUE(h);
    EXPECT_EQ(h->key, key);
    EXPECT_EQ(h->command, CommandTCP);
    EXPECT_EQ(h->addr.String(), "example.com:80");
    auto rest = co_await ReadExactly(b, 5);
    EXPECT_EQ(Str(*rest), "GET /");

    // A header that breaks its framing fails the reader.
    auto [c, d] = testkit::ConnPair(ex);
    std::vector<uint8_t> bad = EncodeHeader(CommandTCP, *socks5::ParseAddr("1.2.3.4:1"), key);
    // The key takes bytes 0 to 55 as hex digits and its line end bytes 56 and 57, so this breaks
    // the line feed and leaves the key intact.
    bad[57] = 'x';
    (void)co_await c->Write(bad);
    auto r = co_await ReadHeader(*d);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrHeaderInvalid));
  });
}

TEST(TrojanStream, WritePacketSplitsAt8192) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    const auto addr = *socks5::ParseAddr("1.1.1.1:53");
    std::vector<uint8_t> one(8192, 'a');
    auto w1 = co_await WritePacket(*a, addr, one);
    CO_ASSERT_TRUE(w1);
    // The 7 bytes are the IPv4 address with type and port, the 4 are the length and the CRLF, 8203
    // in all.
    EXPECT_EQ(*w1, 7u + 4u + 8192u);  // one packet: the bytes written
    std::vector<uint8_t> two(8193, 'b');
    auto w2 = co_await WritePacket(*a, addr, two);
    CO_ASSERT_TRUE(w2);
    // One byte over the limit makes two packets, and the count is then the payload alone, without
    // either header.
    EXPECT_EQ(*w2, 8193u);
    (void)a->Close();
    std::vector<uint8_t> buf(9000);
    std::vector<size_t> sizes;
    // `a` is closed, so the loop ends at the first read that finds no further packet.
    for (;;) {
      auto p = co_await ReadPacket(*b, buf);
      if (!p) break;
      EXPECT_EQ(p->remain, 0u);
      EXPECT_EQ(p->from.String(), "1.1.1.1:53");
      sizes.push_back(p->n);
    }
    // The first write gives one packet of 8192, the second gives 8192 and the single byte left
    // over.
    EXPECT_EQ(sizes, (std::vector<size_t>{8192, 8192, 1}));
  });
}

TEST(TrojanStream, ReadPacketErrors) {
  std::vector<uint8_t> long_packet = Packet("1.2.3.4:5", Bytes("x"));
  // The address takes bytes 0 to 6 (type, four address bytes, port), which puts the big-endian
  // length at 7 and 8: 0x2001 is 8193.
  long_packet[7] = 0x20;  // length 8193
  long_packet[8] = 0x01;
  const std::vector<uint8_t> ok = Packet("1.2.3.4:5", Bytes("hello"));
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    size_t slice;
    std::string error;
  };
  // The intact packet is 7 + 2 + 2 + 5 = 16 bytes. Keeping 8 leaves half the length, 10 leaves
  // half the CRLF, and 15 loses the last payload byte. The 259 is the longest address, 1 + 1 + 255
  // + 2, which the slice must have room for even when the actual address is short.
  const Case cases[] = {
      {"length above 8192", long_packet, 300, "packet invalid"},
      {"slice below 259", ok, 60, "read addr error"},
      {"domain source", Packet("example.com:53", Bytes("x")), 300, "parse addr error"},
      {"unknown type", {9, 1, 2}, 300, "read addr error"},
      {"cut in the length", std::vector<uint8_t>(ok.begin(), ok.begin() + 8), 300, "read length error"},
      {"cut in the crlf", std::vector<uint8_t>(ok.begin(), ok.begin() + 10), 300, "read crlf error"},
      {"cut in the payload", std::vector<uint8_t>(ok.begin(), ok.end() - 1), 300, "read packet error"},
  };
  for (const auto& c : cases) {
    // The sender closes straight after its write, so a cut packet ends in an error instead of a
    // read that waits for more.
    auto r = testkit::RunCo([&]() -> Task<Result<PacketRead>> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      (void)co_await a->Write(c.wire);
      (void)a->Close();
      std::vector<uint8_t> buf(c.slice);
      co_return co_await ReadPacket(*b, buf);
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

TEST(TrojanStream, PacketConnReadsPiecesAndWholePackets) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    // The client runs over a stream that puts the Trojan header in front of its first packet,
    // while the server below wraps the bare socket.
    auto client =
        std::make_shared<PacketConn>(NewConn(a, Key("pw"), CommandUDP, *socks5::ParseAddr("0.0.0.0:0")));
    auto server = std::make_shared<PacketConn>(b);
    const auto dns = common::net::Socksaddr::Parse("8.8.8.8", 53);
    auto w = co_await client->WriteTo(Bytes("query"), dns);
    CO_ASSERT_TRUE(w);
    // The header has to come off the socket before the server's first ReadFrom, which would
    // otherwise take the key for a packet address.
    auto h = co_await ReadHeader(*b);
    CO_ASSERT_TRUE(h);
    EXPECT_EQ(h->command, CommandUDP);
    std::vector<uint8_t> buf(300);
    auto q = co_await server->ReadFrom(buf);
    CO_ASSERT_TRUE(q);
    EXPECT_EQ(Str(std::span(buf).first(q->n)), "query");
    EXPECT_EQ(q->from.String(), "8.8.8.8:53");

    // 1000 bytes into 400-byte reads: 400, 400, 200, each from the same source, then the next packet.
    std::vector<uint8_t> big(1000, 'z');
    (void)co_await server->WriteTo(big, dns);
    (void)co_await server->WriteTo(Bytes("tail"), common::net::Socksaddr::Parse("::1", 5353));
    // The rest of a packet that does not fit stays for the next read, unlike in the UDP-over-TCP
    // connection, which drops it.
    std::vector<uint8_t> slice(400);
    std::vector<size_t> sizes;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await client->ReadFrom(slice);
      CO_ASSERT_TRUE(r);
      sizes.push_back(r->n);
      EXPECT_EQ(r->from.String(), "8.8.8.8:53");
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{400, 400, 200}));
    // The 200-byte read finished the big packet, so this one starts at a new packet header.
    auto next = co_await client->WaitReadFrom();
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(Str(next->data), "tail");
    EXPECT_EQ(next->data.size(), 4u);
    EXPECT_EQ(next->from.String(), "[::1]:5353");
    next->release();

    // The zero-copy read takes lengths beyond what ReadPacket accepts, up to 65535, and an empty one.
    std::vector<uint8_t> huge;
    std::vector<uint8_t> payload(20000, 'h');
    // EncodePacket writes the 20000 bytes as one packet; the splitting at 8192 belongs to
    // WritePacket.
    EncodePacket(huge, *socks5::ParseAddr("1.2.3.4:1"), payload);
    EncodePacket(huge, *socks5::ParseAddr("1.2.3.4:1"), {});
    (void)co_await b->Write(huge);
    auto h1 = co_await client->WaitReadFrom();
    CO_ASSERT_TRUE(h1);
    EXPECT_EQ(h1->data.size(), 20000u);
    h1->release();
    auto h2 = co_await client->WaitReadFrom();
    CO_ASSERT_TRUE(h2);
    EXPECT_TRUE(h2->data.empty());
    // An empty packet comes without a release function, so a caller has to test `release` before
    // calling it.
    EXPECT_FALSE(h2->release);

    std::vector<uint8_t> domain = Packet("example.com:1", Bytes("x"));
    (void)co_await b->Write(domain);
    // A domain name as the source is refused here with the same error as in ReadPacket.
    auto h3 = co_await client->WaitReadFrom();
    CO_ASSERT_FALSE(h3);
    EXPECT_EQ(h3.error().Text(), "parse addr error");
  });
}

}  // namespace
}  // namespace transport::trojan

namespace testkit {
namespace {

// The client over one end of a socket pair; the other end once its header (sent with an empty first
// write) has been read.
struct OverTrojan : SocketTraits {
  // Takes the header off the server end first, so that the contract tests see only their own bytes
  // on it.
  static common::net::Task<common::Result<common::net::ConnPtr>> Accept(common::net::ConnPtr client,
                                                                        common::net::ConnPtr server) {
    const std::span<const uint8_t> none;
    auto w = co_await client->Write(none);
    if (!w) co_return common::Fail(w.error());
    auto h = co_await transport::trojan::ReadHeader(*server);
    if (!h) co_return common::Fail(h.error());
    co_return server;
  }
  static StreamPair Make(const boost::asio::any_io_executor& ex) {
    using namespace transport::trojan;
    auto [a, b] = ConnPair(ex);
    auto conn = NewConn(a, Key("contract"), CommandTCP, *transport::socks5::ParseAddr("1.2.3.4:80"));
    // Waiting on the future blocks this thread, so another thread has to be running `ex`, or the
    // handshake would never finish.
    auto peer = boost::asio::co_spawn(ex, Accept(conn, b), boost::asio::use_future).get();
    return {conn, *peer};
  }
};

// Runs the shared connection contract against the Trojan client stream, with the bare socket as
// its peer.
INSTANTIATE_TYPED_TEST_SUITE_P(Trojan, ConnContract, ::testing::Types<OverTrojan>);

}  // namespace
}  // namespace testkit
