/*
 * Checks the frame bytes against hand-written arrays and by building frames and splitting them
 * again. The sizes lie around the payload limit, where one frame turns into two.
 */
#include "transport/anytls/session/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace transport::anytls::session {
namespace {

TEST(AnyTLSFrame, HeaderAndSplit) {
  std::vector<uint8_t> out;
  const uint8_t payload[] = {'h', 'i'};
  // The stream id has four different bytes, so a wrong byte order would show.
  AppendFrame(out, Data, 0x01020304, payload);
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 1, 2, 3, 4, 0, 2, 'h', 'i'}));

  // Header-only commands carry no payload whatever the length says: command 11 with length 5 is
  // followed directly by the next header.
  std::vector<uint8_t> in = {11, 0, 0, 0, 9, 0, 5, Finish, 0, 0, 0, 9, 0, 3, Data, 0, 0, 0, 9, 0, 1, 'x'};
  std::span<const uint8_t> rest(in);
  auto a = SplitFrame(rest);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cmd, 11);
  EXPECT_EQ(a->length, 5);
  EXPECT_TRUE(a->payload.empty());
  auto b = SplitFrame(rest);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->cmd, Finish);
  EXPECT_EQ(b->sid, 9u);
  auto c = SplitFrame(rest);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->payload.size(), 1u);
  EXPECT_EQ(c->payload[0], 'x');
  EXPECT_TRUE(rest.empty());
  // Incomplete frames leave the input alone.
  std::vector<uint8_t> part = {Data, 0, 0, 0, 1, 0, 4, 'a'};
  // The header announces four payload bytes and only one is there.
  std::span<const uint8_t> p(part);
  EXPECT_FALSE(SplitFrame(p));
  EXPECT_EQ(p.size(), part.size());

  for (int cmd : {1, 3, 8, 9, 11, 255}) EXPECT_TRUE(HeaderOnly(cmd));
  for (int cmd : {0, 2, 4, 5, 6, 7, 10}) EXPECT_FALSE(HeaderOnly(cmd));
}

TEST(AnyTLSFrame, LongDataIsSplit) {
  // No data, one byte, exactly one full frame, one byte over, and several frames with a short last
  // one.
  const size_t sizes[] = {0, 1, kMaxPayload, kMaxPayload + 1, 3 * kMaxPayload + 10};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> data(n);
    // A changing pattern makes lost or swapped pieces visible in the comparison.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> out;
    AppendData(out, 5, data);
    std::span<const uint8_t> rest(out);
    std::vector<uint8_t> back;
    size_t frames = 0;
    while (auto f = SplitFrame(rest)) {
      EXPECT_EQ(f->cmd, Data);
      EXPECT_EQ(f->sid, 5u);
      EXPECT_EQ(f->length, f->payload.size());
      back.insert(back.end(), f->payload.begin(), f->payload.end());
      ++frames;
    }
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(back, data);
    // Rounds up: 3 * 65535 + 10 bytes need four frames, while no data still gives one.
    EXPECT_EQ(frames, n == 0 ? 1 : (n + kMaxPayload - 1) / kMaxPayload);
  }
}

TEST(AnyTLSFrame, DiscardTakesExactTotal) {
  // With kMaxPayload + 13, a full first frame would leave 6 bytes, too few for a header, so it
  // carries 65534 and a bare header takes the last 7. With kMaxPayload + 14 the first frame is
  // full and 7 bytes remain.
  const size_t totals[] = {
      7, 8, 50, kMaxPayload + 7, kMaxPayload + 8, kMaxPayload + 13, kMaxPayload + 14, 65542 + 7};
  for (size_t total : totals) {
    SCOPED_TRACE(total);
    std::vector<uint8_t> out;
    AppendDiscard(out, total);
    EXPECT_EQ(out.size(), total);
    std::span<const uint8_t> rest(out);
    while (auto f = SplitFrame(rest)) {
      EXPECT_EQ(f->cmd, Discard);
      EXPECT_EQ(f->sid, 0u);
      for (uint8_t b : f->payload) EXPECT_EQ(b, 0);
    }
    // No stray bytes may remain that do not form a whole frame.
    EXPECT_TRUE(rest.empty());
  }
}

}  // namespace
}  // namespace transport::anytls::session
