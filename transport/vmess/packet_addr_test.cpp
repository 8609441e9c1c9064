/*
 * Checks the packet-address encoding twice: as bare functions on byte vectors, and through
 * PacketConn over an in-memory fake. The first test compares encoded bytes with hand-written
 * headers, decodes them again and then feeds in malformed input. The second drives PacketConn's
 * coroutines over Inner, which records outgoing datagrams with their destination and answers reads
 * from a queue, so what went down to the marker destination can be compared after the run.
 */
#include <gtest/gtest.h>

#include <deque>

#include "test/kit/run.h"
#include "transport/vmess/packet_addr_conn.h"

namespace transport::vmess::packetaddr {
namespace {

namespace net = common::net;

std::vector<uint8_t> V(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PacketAddr, EncodeAndDecode) {
  struct Case {
    net::Socksaddr to;
    std::vector<uint8_t> head;
    const char* back;
  } cases[] = {
      {net::Socksaddr::Parse("1.2.3.4", 53), {0x00, 0x35, kFamilyIPv4, 1, 2, 3, 4}, "1.2.3.4:53"},
      {net::Socksaddr::Parse("::ffff:1.2.3.4", 53), {0x00, 0x35, kFamilyIPv4, 1, 2, 3, 4}, "1.2.3.4:53"},
      {net::Socksaddr::Parse("2001:db8::1", 443),
       {0x01, 0xbb, kFamilyIPv6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(Encode(out, c.to, V("xy"))) << c.to.String();
    std::vector<uint8_t> want = c.head;
    want.push_back('x');
    want.push_back('y');
    EXPECT_EQ(out, want) << c.to.String();
    auto d = Decode(out);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->addr.String(), c.back);
    EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "xy");
  }
  std::vector<uint8_t> out;
  // A name has no form in this encoding. The refusal must also leave `out` empty rather than
  // holding a partial header.
  EXPECT_TRUE(common::IsError(Encode(out, net::Socksaddr::FromFqdn("a.test", 53), {}), ErrNameRefused));
  EXPECT_TRUE(out.empty());
  // In order: nothing at all, a port without a family, an IPv4 address one byte short, a family
  // byte of 0x03 that is refused although four bytes follow, and an IPv6 address cut after one
  // byte.
  const std::vector<std::vector<uint8_t>> bad = {
      {}, {0, 53}, {0, 53, kFamilyIPv4, 1, 2, 3}, {0, 53, 0x03, 1, 2, 3, 4}, {0, 53, kFamilyIPv6, 1}};
  for (const auto& b : bad) EXPECT_TRUE(common::IsError(Decode(b), ErrBadPacket)) << b.size();
}

// Records what goes to the stream below and hands back queued datagrams.
class Inner final : public net::PacketConn {
 public:
  std::vector<std::pair<std::vector<uint8_t>, std::string>> written;
  std::deque<std::vector<uint8_t>> replies;
  net::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    // An empty queue reads as end of stream instead of suspending, so one read too many fails the
    // test rather than hanging it.
    if (replies.empty()) co_return common::Fail(common::errors::ErrEOF);
    auto r = std::move(replies.front());
    replies.pop_front();
    std::copy(r.begin(), r.end(), buf.begin());
    // The source is always the marker; PacketConn has to report the address carried inside the
    // datagram instead.
    co_return ReadResult{r.size(), MarkerDestination()};
  }
  net::Task<common::Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::Socksaddr& to) override {
    written.emplace_back(std::vector<uint8_t>(buf.begin(), buf.end()), to.String());
    co_return buf.size();
  }
  common::Result<void> Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  common::Result<void> SetDeadline(net::Deadline) override { return {}; }
  common::Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  common::Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
};

TEST(PacketAddr, ConnOverTheMarkerStream) {
  auto inner = std::make_shared<Inner>();
  PacketConn pc(inner);
  testkit::RunCo([&]() -> net::Task<void> {
    const std::vector<uint8_t> q = V("q");
    const auto ip_to = net::Socksaddr::Parse("10.0.0.1", 53);
    auto w = co_await pc.WriteTo(q, ip_to);
    // The count is the payload's one byte, not the eight bytes that reached Inner with the header.
    EXPECT_TRUE(w && *w == 1);
    const auto named_to = net::Socksaddr::FromFqdn("a.test", 53);
    auto named = co_await pc.WriteTo(q, named_to);
    EXPECT_TRUE(common::IsError(named, ErrNameRefused));
    std::vector<uint8_t> reply;
    EXPECT_TRUE(Encode(reply, net::Socksaddr::Parse("9.9.9.9", 5353), V("answer")));
    inner->replies.push_back(reply);
    inner->replies.push_back({0, 53, 0x07});
    std::vector<uint8_t> buf(64);
    auto r = co_await pc.ReadFrom(buf);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->n)), "answer");
      EXPECT_EQ(r->from.String(), "9.9.9.9:5353");
    }
    auto bad = co_await pc.ReadFrom(buf);
    EXPECT_TRUE(common::IsError(bad, ErrBadPacket));
  });
  ASSERT_EQ(inner->written.size(), 1u);  // the refused name wrote nothing
  EXPECT_EQ(inner->written[0].second, std::string(kMarkerHost) + ":443");
  EXPECT_EQ(inner->written[0].first, (std::vector<uint8_t>{0, 53, kFamilyIPv4, 10, 0, 0, 1, 'q'}));
}

}  // namespace
}  // namespace transport::vmess::packetaddr
