/*
 * Tests the parts of the WireGuard transport that need no running device: datagram classification,
 * TAI64N stamps, the replay window and the AmneziaWG text formats. Table rows sit on both sides of
 * each limit, so an off-by-one change shows up as a failed row. The replay cases run in order on
 * one window, and each result depends on the counters accepted before it.
 */
#include "transport/wireguard/codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/wireguard/amnezia.h"
#include "transport/wireguard/replay.h"

namespace transport::wireguard {
namespace {

// Fills padding and body with 0x5a and writes just the type word, since Classify looks at nothing
// else but the length.
std::vector<uint8_t> Datagram(size_t pad, uint32_t type, size_t size) {
  std::vector<uint8_t> d(pad + size, 0x5a);
  Store32(d.data() + pad, type);
  return d;
}

TEST(Classify, LengthsAndHeadersDecide) {
  const Framing plain;
  Framing awg;
  awg.padding = {10, 20, 5, 3};
  awg.header = {{{100, 110}, {200, 200}, {300, 300}, {400, 499}}};
  struct Case {
    const Framing* f;
    size_t pad;
    uint32_t type;
    size_t size;
    std::optional<MessageType> want;
  };
  const Case cases[] = {
      {&plain, 0, 1, kInitiationSize, MessageType::Initiation},
      {&plain, 0, 1, kInitiationSize - 1, std::nullopt},
      {&plain, 0, 1, kInitiationSize + 1, std::nullopt},
      {&plain, 0, 2, kResponseSize, MessageType::Response},
      {&plain, 0, 3, kCookieReplySize, MessageType::CookieReply},
      {&plain, 0, 4, kTransportMinSize, MessageType::Transport},
      {&plain, 0, 4, kTransportMinSize - 1, std::nullopt},
      {&plain, 0, 4, kInitiationSize, MessageType::Transport},  // same length as an initiation, type 4
      {&plain, 0, 0x101, kInitiationSize, std::nullopt},        // reserved bytes not zeroed
      {&plain, 0, 5, 100, std::nullopt},
      {&awg, 10, 105, kInitiationSize, MessageType::Initiation},
      {&awg, 10, 1, kInitiationSize, std::nullopt},
      {&awg, 0, 105, kInitiationSize, std::nullopt},  // padding missing
      {&awg, 20, 200, kResponseSize, MessageType::Response},
      {&awg, 5, 300, kCookieReplySize, MessageType::CookieReply},
      {&awg, 3, 499, 40, MessageType::Transport},
      {&awg, 3, 500, 40, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = Datagram(c.pad, c.type, c.size);
    auto got = Classify(d, *c.f);
    // Must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.pad << " " << c.type << " " << c.size;
    if (got) {
      EXPECT_EQ(got->type, *c.want);
      // The message has to be a view into the datagram just behind the padding, not a copy, as the
      // device decrypts in place.
      EXPECT_EQ(got->message.data(), d.data() + c.pad);
    }
  }
}

TEST(Tai64n, LabelAndOrder) {
  // The last four bytes are the nanoseconds: 123456789 is 0x075bcd15.
  const auto t = Tai64n(int64_t(1'700'000'000) * 1'000'000'000 + 123'456'789);
  // 2^62 + 10 + 1700000000 = 0x400000006553f10a
  const uint8_t want[12] = {0x40, 0, 0, 0, 0x65, 0x53, 0xf1, 0x0a, 0x07, 0x5b, 0xcd, 0x15};
  EXPECT_TRUE(std::equal(t.begin(), t.end(), want));
  // Later times compare greater byte by byte, which the responder relies on.
  EXPECT_LT(Tai64n(999'999'999), Tai64n(1'000'000'000));
}

TEST(ReplayWindow, AcceptsOnceWithinTheWindow) {
  // The window spans 2048 counters including the highest one accepted, so after 5000 the lowest
  // still allowed is 2953.
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(0));
  EXPECT_FALSE(w.Accept(0));
  EXPECT_TRUE(w.Accept(5));
  EXPECT_TRUE(w.Accept(3));  // out of order, inside the window
  EXPECT_FALSE(w.Accept(3));
  EXPECT_TRUE(w.Accept(5000));
  EXPECT_TRUE(w.Accept(5000 - 2047));   // the oldest counter still inside
  EXPECT_FALSE(w.Accept(5000 - 2048));  // just outside
  EXPECT_FALSE(w.Accept(5));
  // A jump beyond the window forgets everything before it.
  EXPECT_TRUE(w.Accept(100'000));
  EXPECT_TRUE(w.Accept(100'000 - 1));
  EXPECT_FALSE(w.Accept(5000));
  // Every counter of a full window in reverse order, once each.
  ReplayWindow r;
  ASSERT_TRUE(r.Accept(10'000));
  // Runs from 9999 down to 7953, the oldest counter in the window; the next loop then finds all
  // 2048 of them used.
  for (uint64_t c = 10'000 - 1; c > 10'000 - 2048; --c) ASSERT_TRUE(r.Accept(c)) << c;
  for (uint64_t c = 10'000; c > 10'000 - 2048; --c) ASSERT_FALSE(r.Accept(c)) << c;
  // Refused although it is far ahead of the window: the message limit itself is no valid counter.
  EXPECT_FALSE(r.Accept(kRejectAfterMessages));
}

TEST(Amnezia, SpecialPacketsAndHeaders) {
  auto p = ParseSpecialPacket("<b 0xdeadbeef><rc 3><rd 2><t><r 4>");
  ASSERT_TRUE(p);
  uint8_t next = 0;
  // A counting generator replaces the random one, so the output is repeatable. The layout is 4
  // fixed bytes, 3 letters, 2 digits, the 4-byte big-endian time and 4 random bytes, 17 in all.
  auto bytes = BuildSpecialPacket(
      *p,
      [&](std::span<uint8_t> s) {
        for (auto& b : s) b = next++;
      },
      0x01020304);
  ASSERT_EQ(bytes.size(), 4u + 3 + 2 + 4 + 4);
  EXPECT_EQ(bytes[0], 0xde);
  EXPECT_EQ(bytes[3], 0xef);
  EXPECT_TRUE(std::isalpha(bytes[4]) && std::isalpha(bytes[6]));
  EXPECT_TRUE(std::isdigit(bytes[7]) && std::isdigit(bytes[8]));
  EXPECT_EQ(bytes[9], 1);
  EXPECT_EQ(bytes[12], 4);
  // In turn: empty text, an odd number of hex digits, no hex at all, a zero count, no count, an
  // argument to a tag without one, an unknown tag, a missing bracket, text outside a tag and too
  // large a count.
  for (const char* bad :
       {"", "<b 0xabc>", "<b zz>", "<r 0>", "<r>", "<t 3>", "<q>", "<b 0x00", "x<t>", "<r 2000>"}) {
    EXPECT_FALSE(ParseSpecialPacket(bad)) << bad;
  }
  EXPECT_EQ(ParseHeaderRange("5-9")->max, 9u);
  EXPECT_EQ(ParseHeaderRange("42")->min, 42u);
  // Reversed ends, text, a sign, a missing end, and 2^32, which is one more than a header word can
  // hold.
  for (const char* bad : {"9-5", "x", "-3", "1-", "4294967296"}) EXPECT_FALSE(ParseHeaderRange(bad)) << bad;
}

}  // namespace
}  // namespace transport::wireguard
