/*
 * Checks the XUDP frame format byte for byte, then the packet connection that uses it. The codec
 * tests encode known datagrams, decode them again, and feed in cut or malformed frames. The
 * connection test keeps one end of a TCP pair raw, so it can compare what PacketConn writes with
 * EncodeFrame's output and send hand-made replies back.
 */
#include "transport/vmess/xudp.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>

#include "test/kit/co_assert.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/socks5/stream.h"
#include "transport/vmess/xudp_conn.h"

namespace transport::vmess::xudp {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

const GlobalID kId = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};

TEST(Xudp, FirstAndLaterFrames) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> hi = {'h', 'i'};
  ASSERT_TRUE(EncodeFrame(out, true, common::net::Socksaddr::Parse("1.2.3.4", 53), kId, hi));
  // 0x0014 is 20 bytes of metadata: session 2, status 1, option 1, network 1, port 2, type 1, IPv4
  // address 4 and id 8. Then come the payload length 2 and "hi".
  EXPECT_EQ(Hex(out), "0014000001010200350101020304111213141516171800026869");
  out.clear();
  ASSERT_TRUE(EncodeFrame(out, false, common::net::Socksaddr::FromFqdn("a.b", 80), kId, hi));
  // Without the id, and with a length byte and three characters for the name, the metadata is 12
  // bytes, or 0x000c.
  EXPECT_EQ(Hex(out), "000c000002010200500203612e6200026869");  // Keep: no global id
  // Decoding gives back both, frame by frame, and waits for a frame that is not whole yet.
  std::vector<uint8_t> both;
  ASSERT_TRUE(EncodeFrame(both, true, common::net::Socksaddr::Parse("::1", 443), kId, hi));
  const size_t first = both.size();
  ASSERT_TRUE(EncodeFrame(both, false, common::net::Socksaddr::FromFqdn("a.b", 80), kId, {}));
  auto f = DecodeFrame(both);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->size, first);
  EXPECT_EQ((*f)->addr->String(), "[::1]:443");
  EXPECT_EQ(*(*f)->global_id, kId);
  EXPECT_EQ(std::string((*f)->payload.begin(), (*f)->payload.end()), "hi");
  auto g = DecodeFrame(std::span(both).subspan(first));
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->addr->String(), "a.b:80");
  EXPECT_FALSE((*g)->global_id);
  EXPECT_TRUE((*g)->payload.empty());
  // Each cut inside the first frame, including an empty input, must ask for more bytes and not
  // report an error.
  for (size_t cut = 0; cut < first; ++cut) {
    auto partial = DecodeFrame(std::span(both).first(cut));
    ASSERT_TRUE(partial) << cut;
    EXPECT_FALSE(*partial) << cut;
  }
}

TEST(Xudp, Refusals) {
  std::vector<uint8_t> out;
  // 256 characters is one more than the single length byte can express.
  EXPECT_FALSE(EncodeFrame(out, true, common::net::Socksaddr::FromFqdn(std::string(256, 'a'), 1), kId, {}));
  EXPECT_FALSE(EncodeFrame(out, true, {}, kId, {}));
  EXPECT_TRUE(out.empty());  // nothing appended on a refusal
  // Each input holds at least as many bytes as its metadata length promises, so the refusal comes
  // from the content and not from missing bytes.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"metadata too short", {0x00, 0x03, 0, 0, 1}},
      {"not UDP", {0x00, 0x0b, 0, 0, 2, 0, 1, 0, 0x35, 1, 1, 2, 3, 4}},
      {"unknown address type", {0x00, 0x09, 0, 0, 2, 0, 2, 0, 0x35, 9, 1}},
      {"empty name", {0x00, 0x09, 0, 0, 2, 0, 2, 0, 0x35, 2, 0}},
      {"address past the metadata", {0x00, 0x09, 0, 0, 2, 0, 2, 0, 0x35, 1, 1}},
      {"bytes after the address", {0x00, 0x0d, 0, 0, 2, 0, 2, 0, 0x35, 1, 1, 2, 3, 4, 9, 9}},
  };
  for (const auto& c : cases) EXPECT_TRUE(common::IsError(DecodeFrame(c.bytes), ErrBadFrame)) << c.name;
  // End and keep-alive frames carry no address.
  const std::vector<uint8_t> end = {0x00, 0x04, 0, 0, kStatusEnd, 0};
  auto f = DecodeFrame(end);
  ASSERT_TRUE(f && *f);
  EXPECT_FALSE((*f)->addr);
}

// The packet connection over a stream: New then Keep frames out; in, replies from any host with
// their own address, keep-alives and data-less frames skipped, and an End frame ending the reads.
TEST(XudpPacketConn, FramesBothWays) {
  testkit::RunCo([]() -> common::net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    const auto dns = common::net::Socksaddr::Parse("10.0.0.1", 53);
    PacketConn pc(a, dns, kId);
    const std::vector<uint8_t> q1 = {'q', '1'}, q2 = {'q', '2'};
    auto w1 = co_await pc.WriteTo(q1, dns);
    CO_ASSERT_TRUE(w1);
    EXPECT_EQ(*w1, 2u);
    const auto to2 = common::net::Socksaddr::FromFqdn("peer.test", 5353);
    auto w2 = co_await pc.WriteTo(q2, to2);
    CO_ASSERT_TRUE(w2);
    std::vector<uint8_t> want;
    CO_ASSERT_TRUE(EncodeFrame(want, true, dns, kId, q1));
    CO_ASSERT_TRUE(EncodeFrame(want, false, common::net::Socksaddr::FromFqdn("peer.test", 5353), kId, q2));
    // Both frames are read as one run of bytes, since the stream keeps no boundary between the two
    // writes.
    std::vector<uint8_t> got(want.size());
    auto r = co_await socks5::ReadFull(*b, got);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(Hex(got), Hex(want));

    std::vector<uint8_t> reply = {0x00, 0x04, 0, 0, kStatusKeepAlive, 0,   // keep-alive
                                  0x00, 0x04, 0, 0, kStatusKeep,      0};  // no data
    const std::vector<uint8_t> a1 = {'a', '1'};
    CO_ASSERT_TRUE(EncodeFrame(reply, false, common::net::Socksaddr::Parse("9.9.9.9", 53), kId, a1));
    reply.insert(reply.end(), {0x00, 0x04, 0, 0, kStatusEnd, 0});
    auto sent = co_await b->Write(reply);
    CO_ASSERT_TRUE(sent);
    std::vector<uint8_t> buf(100);
    // One call passes over the keep-alive and the frame without data, then returns the first real
    // datagram.
    auto d = co_await pc.ReadFrom(buf);
    CO_ASSERT_TRUE(d);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->n)), "a1");
    EXPECT_EQ(d->from.String(), "9.9.9.9:53");  // full cone: the reply's own source
    // The End frame was probably buffered with the reply, yet it is reported only after the
    // datagram before it has been delivered.
    auto end = co_await pc.ReadFrom(buf);
    EXPECT_TRUE(common::IsError(end, common::errors::ErrEOF));
    (void)pc.Close();
    (void)b->Close();
  });
}

}  // namespace
}  // namespace transport::vmess::xudp
