// The KCP state machine between two ends over a simulated link: a millisecond clock the test
// advances itself, a fixed latency and seeded loss, so every run is the same.
#include "transport/kcp/session.h"

#include <gtest/gtest.h>

#include <random>

namespace transport::kcp {
namespace {

struct Packet {
  uint32_t due;
  std::vector<uint8_t> bytes;
};

// One clock, one random generator and one latency serve both directions, so the losses depend on
// the order in which the two ends send. Output functions keep a pointer to the Link, so it must
// outlive the sessions.
class Link {
 public:
  Link(double loss, uint32_t seed, uint32_t latency = 20) : loss_(loss), rng_(seed), latency_(latency) {}

  Session::Output To(std::deque<Packet>& q) {
    return [this, &q](std::span<const uint8_t> b) {
      ++sent_;
      if (drop_all_ || std::uniform_real_distribution<>(0, 1)(rng_) < loss_) return;
      // The latency is fixed and now only grows, so each queue is in due order and Deliver can
      // stop at the first packet not yet due.
      q.push_back({now + latency_, {b.begin(), b.end()}});
    };
  }
  static void Deliver(std::deque<Packet>& q, Session& to, uint32_t now) {
    while (!q.empty() && q.front().due <= now) {
      ASSERT_TRUE(to.Input(q.front().bytes).has_value());
      q.pop_front();
    }
  }

  uint32_t now = 0;
  bool drop_all_ = false;
  uint64_t sent_ = 0;

 private:
  double loss_;
  std::mt19937 rng_;
  uint32_t latency_;
};

// Both ends use conversation 7, and what a sends goes to to_b. The queues and the link are
// declared before the sessions, whose output functions refer to them.
struct Pair {
  Pair(double loss, uint32_t seed) : link(loss, seed), a(7, link.To(to_b)), b(7, link.To(to_a)) {}
  // Delivery comes first, so acknowledgements raised by Input can leave in this tick's Update.
  // With 10 ms steps and 20 ms latency, a packet sent in one tick arrives two ticks later.
  void Tick(uint32_t step = 10) {
    link.now += step;
    Link::Deliver(to_b, b, link.now);
    Link::Deliver(to_a, a, link.now);
    a.Update(link.now);
    b.Update(link.now);
  }
  Link link;
  std::deque<Packet> to_a, to_b;
  Session a, b;
};

template <typename T>
void ExpectError(const common::Result<T>& r, const common::Error& want) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(want)) << r.error().Text();
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<uint8_t> v(n);
  for (auto& c : v) c = static_cast<uint8_t>(r());
  return v;
}

struct Mode {
  const char* name;
  int nodelay, interval, resend;
  bool nc;
  double loss;
};

class StreamTransfer : public testing::TestWithParam<Mode> {};

// Sends 300000 bytes one way and 50000 the other at the same time. The writes of 1000 and 777
// bytes do not match the segment size of 1326, so Send must top up the last queued segment and
// Recv must join pieces without loss or repeats.
TEST_P(StreamTransfer, DeliversEveryByteInOrder) {
  const Mode m = GetParam();
  Pair p(m.loss, 1234);
  for (Session* s : {&p.a, &p.b}) {
    s->SetStreamMode(true);
    s->SetNoDelay(m.nodelay, m.interval, m.resend, m.nc);
    s->SetWindow(64, 256);
    ASSERT_TRUE(s->SetMtu(1350).has_value());
  }
  const auto data = Pattern(300000, 9);
  const auto back = Pattern(50000, 10);
  size_t queued = 0, queued_back = 0;
  std::vector<uint8_t> got, got_back;
  std::vector<uint8_t> buf(4096);
  // The bound turns a stalled transfer into a failed comparison below instead of an endless loop.
  for (int i = 0; i < 200000 && (got.size() < data.size() || got_back.size() < back.size()); ++i) {
    // Writers keep at most two windows queued, as a blocking writer would.
    while (queued < data.size() && p.a.WaitSnd() < 2 * p.a.snd_wnd()) {
      const size_t n = std::min<size_t>(1000, data.size() - queued);
      ASSERT_TRUE(p.a.Send(std::span(data).subspan(queued, n)).has_value());
      queued += n;
    }
    while (queued_back < back.size() && p.b.WaitSnd() < 2 * p.b.snd_wnd()) {
      const size_t n = std::min<size_t>(777, back.size() - queued_back);
      ASSERT_TRUE(p.b.Send(std::span(back).subspan(queued_back, n)).has_value());
      queued_back += n;
    }
    p.Tick();
    for (auto [s, out] : {std::pair{&p.b, &got}, std::pair{&p.a, &got_back}}) {
      while (true) {
        auto n = s->Recv(buf);
        ASSERT_TRUE(n.has_value());
        if (*n == 0) break;
        out->insert(out->end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
    }
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(got_back, back);
  EXPECT_FALSE(p.a.dead());
  if (m.loss > 0) {
    EXPECT_GT(p.a.retransmits() + p.a.fast_retransmits(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamTransfer,
                         testing::Values(Mode{"clean_normal", 0, 40, 0, false, 0.0},
                                         Mode{"loss10_normal_cwnd", 0, 40, 0, false, 0.1},
                                         Mode{"loss10_fast", 0, 30, 2, true, 0.1},
                                         Mode{"loss30_fast3", 1, 10, 2, true, 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

// 1376 bytes just fit one segment, 1377 need two and 40000 need 30. Stream mode is off, so each
// Recv must return one sent message, even with a fifth of the datagrams lost.
TEST(Session, MessagesKeepTheirBoundariesAcrossFragments) {
  Pair p(0.2, 55);
  const std::vector<size_t> sizes = {1, 1376, 1377, 5000, 0, 40000};
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Send queues nothing for empty data, so no message would arrive to compare.
    if (sizes[i] == 0) continue;
    sent.push_back(Pattern(sizes[i], static_cast<uint32_t>(i)));
    ASSERT_TRUE(p.a.Send(sent.back()).has_value());
  }
  std::vector<std::vector<uint8_t>> got;
  std::vector<uint8_t> buf(65536);
  for (int i = 0; i < 20000 && got.size() < sent.size(); ++i) {
    p.Tick();
    while (p.b.PeekSize() > 0) {
      auto n = p.b.Recv(buf);
      ASSERT_TRUE(n.has_value());
      got.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
  }
  EXPECT_EQ(got, sent);
}

TEST(Session, MessageLimits) {
  Session s(1, [](std::span<const uint8_t>) {});
  // The default receive window holds 128 segments of 1376 bytes.
  EXPECT_TRUE(s.Send(std::vector<uint8_t>(1376 * 127)).has_value());
  // 128 fragments are refused because the count must stay below the window of 128.
  ExpectError(s.Send(std::vector<uint8_t>(1376 * 128)), ErrMessageTooLarge);
  // The 0 leaves the send window as it is. With 1024 to receive, the limit of 255 fragments is the
  // one that applies: 256 fail and 255 pass.
  s.SetWindow(0, 1024);
  ExpectError(s.Send(std::vector<uint8_t>(1376 * 256)), ErrMessageTooLarge);
  EXPECT_TRUE(s.Send(std::vector<uint8_t>(1376 * 255)).has_value());
  ExpectError(s.SetMtu(49), ErrBadMtu);

  // A message larger than the caller's buffer stays queued.
  Pair p(0, 1);
  ASSERT_TRUE(p.a.Send(Pattern(3000, 1)).has_value());
  for (int i = 0; i < 100; ++i) p.Tick();
  // One byte too small, then exact: the second Recv gets all 3000 bytes only if the refused one
  // removed nothing.
  std::vector<uint8_t> small(2999), big(3000);
  ExpectError(p.b.Recv(small), ErrMessageTooLarge);
  auto n = p.b.Recv(big);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3000u);
}

TEST(Session, InputRejectsMalformedDatagrams) {
  std::vector<uint8_t> good;
  AppendSegment(good, {.conv = 5, .cmd = kCmdPush, .wnd = 32, .len = 0}, std::vector<uint8_t>{1, 2, 3});
  // Copies the valid datagram and changes one byte, so these cases differ from accepted input in a
  // single place.
  auto with = [&](size_t off, uint8_t v) {
    auto d = good;
    d[off] = v;
    return d;
  };
  // The header takes 24 bytes and the payload 3, so 26 bytes lack the last one.
  const std::vector<uint8_t> truncated(good.begin(), good.begin() + 26);
  auto trailing = good;
  trailing.push_back(0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    common::Error want;
  } cases[] = {
      {"short", std::vector<uint8_t>(23), ErrBadSegment},
      {"other conv", with(0, 6), ErrConvMismatch},
      {"bad cmd", with(4, 80), ErrBadSegment},
      {"bad cmd high", with(4, 85), ErrBadSegment},
      {"data past end", truncated, ErrBadSegment},
      {"len overflow", with(23, 0xff), ErrBadSegment},
      {"trailing bytes", trailing, ErrBadSegment},
  };
  for (const auto& c : cases) {
    Session s(5, [](std::span<const uint8_t>) {});
    auto r = s.Input(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Text();
  }
  // Shows that the rejections come from the changes, not from the base datagram.
  Session s(5, [](std::span<const uint8_t>) {});
  EXPECT_TRUE(s.Input(good).has_value());
}

TEST(Session, SegmentsOutsideTheReceiveWindowAreDropped) {
  std::vector<std::vector<uint8_t>> out;
  Session s(5, [&](std::span<const uint8_t> b) { out.emplace_back(b.begin(), b.end()); });
  s.SetStreamMode(true);
  s.Update(0);
  std::vector<uint8_t> d;
  // sn 0 is next; sn 128 is past the default window of 128 and must neither be kept nor acked.
  AppendSegment(d, {.conv = 5, .cmd = kCmdPush, .wnd = 32, .sn = 128}, std::vector<uint8_t>(100, 1));
  AppendSegment(d, {.conv = 5, .cmd = kCmdPush, .wnd = 32, .sn = 1}, std::vector<uint8_t>(10, 2));
  // The repeat of sn 1 must be acknowledged again but stored once.
  AppendSegment(d, {.conv = 5, .cmd = kCmdPush, .wnd = 32, .sn = 1}, std::vector<uint8_t>(10, 2));
  ASSERT_TRUE(s.Input(d).has_value());
  EXPECT_EQ(s.PeekSize(), 0u);  // sn 1 waits for sn 0
  d.clear();
  AppendSegment(d, {.conv = 5, .cmd = kCmdPush, .wnd = 32, .sn = 0}, std::vector<uint8_t>(5, 3));
  ASSERT_TRUE(s.Input(d).has_value());
  EXPECT_EQ(s.PeekSize(), 15u);  // the duplicate of sn 1 counted once
  // Flush sends here only because Update(0) ran earlier; before the first Update it returns at
  // once. The three acknowledgements of 24 bytes fit one datagram.
  s.Flush();
  ASSERT_EQ(out.size(), 1u);
  std::span<const uint8_t> in(out[0]);
  std::vector<uint32_t> acked;
  while (!in.empty()) {
    std::span<const uint8_t> data;
    auto h = ReadSegment(in, data);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->cmd, kCmdAck);
    // una is filled in when Flush runs, after sn 0 and 1 were both taken in, so even the first
    // acknowledgement says 2.
    EXPECT_EQ(h->una, 2u);
    acked.push_back(h->sn);
  }
  // Acknowledgements keep arrival order, with sn 1 twice and sn 128 missing.
  EXPECT_EQ(acked, (std::vector<uint32_t>{1, 1, 0}));
}

TEST(Session, MisnumberedFragmentsEndAMessageWithoutOverrun) {
  Session s(5, [](std::span<const uint8_t>) {});
  s.Update(0);
  std::vector<uint8_t> d;
  // Fragment counts 1 then 3: the message is the two segments the first one announces.
  AppendSegment(d, {.conv = 5, .cmd = kCmdPush, .frg = 1, .wnd = 32, .sn = 0}, std::vector<uint8_t>(10, 'a'));
  AppendSegment(d, {.conv = 5, .cmd = kCmdPush, .frg = 3, .wnd = 32, .sn = 1}, std::vector<uint8_t>(1, 'b'));
  AppendSegment(d, {.conv = 5, .cmd = kCmdPush, .frg = 0, .wnd = 32, .sn = 2}, std::vector<uint8_t>(2, 'c'));
  ASSERT_TRUE(s.Input(d).has_value());
  std::vector<uint8_t> buf(64);
  auto n = s.Recv(buf);
  ASSERT_TRUE(n.has_value());
  // 10 + 1 bytes; the frg of 3 on the second segment is not followed into sn 2, which is then a
  // message of its own.
  EXPECT_EQ(*n, 11u);
  n = s.Recv(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(s.PeekSize(), 0u);
}

TEST(Session, ClosedWindowIsProbedAndReopened) {
  Pair p(0, 3);
  for (Session* s : {&p.a, &p.b}) {
    s->SetStreamMode(true);
    s->SetNoDelay(1, 10, 2, true);
  }
  const auto data = Pattern(1376 * 400, 4);
  ASSERT_TRUE(p.a.Send(data).has_value());
  // The receiver reads nothing: the sender fills the 128-segment window and stops.
  for (int i = 0; i < 300; ++i) p.Tick();
  EXPECT_EQ(p.b.PeekSize(), 1376u * 128);
  const size_t waiting = p.a.WaitSnd();
  EXPECT_EQ(waiting, 400u - 128);
  // Probes keep the link alive without sending data.
  for (int i = 0; i < 1000; ++i) p.Tick();
  // These 10 seconds are longer than the first probe wait of 7. Queued segments have no number yet
  // and are not sent, so they cannot run into the dead-link count.
  EXPECT_EQ(p.a.WaitSnd(), waiting);
  EXPECT_FALSE(p.a.dead());
  std::vector<uint8_t> got, buf(1 << 20);
  for (int i = 0; i < 2000 && got.size() < data.size(); ++i) {
    // Taking data from a full queue makes Recv ask for a window notice, so the sender need not
    // wait for its next probe.
    auto n = p.b.Recv(buf);
    ASSERT_TRUE(n.has_value());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    p.Tick();
  }
  EXPECT_EQ(got, data);
}

TEST(Session, FastResendRepairsALossBeforeTheTimeout) {
  Pair p(0, 3);
  for (Session* s : {&p.a, &p.b}) s->SetNoDelay(1, 10, 2, true);
  for (int i = 0; i < 5; ++i) p.Tick();
  // First segment of a burst is lost; the later ones arrive and their acks skip it.
  p.link.drop_all_ = true;
  ASSERT_TRUE(p.a.Send(Pattern(100, 1)).has_value());
  p.Tick();
  p.link.drop_all_ = false;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(p.a.Send(Pattern(100, 2)).has_value());
    p.Tick();
  }
  for (int i = 0; i < 6; ++i) p.Tick();
  EXPECT_GE(p.a.fast_retransmits(), 1u);
  // The lost segment's time-out is 200 ms away and only 100 ms pass after it is sent, so the
  // repair has to come from later acknowledgements skipping it twice.
  EXPECT_EQ(p.a.retransmits(), 0u);
  EXPECT_EQ(p.a.WaitSnd(), 0u);
}

TEST(Session, UnansweredSegmentMarksTheLinkDead) {
  Pair p(0, 3);
  p.a.SetDeadLink(5);
  p.link.drop_all_ = true;
  ASSERT_TRUE(p.a.Send(Pattern(10, 1)).has_value());
  uint32_t rto_before = 0;
  for (int i = 0; i < 20000 && !p.a.dead(); ++i) {
    p.Tick();
    if (p.a.retransmits() == 1 && rto_before == 0) rto_before = p.link.now;
  }
  EXPECT_TRUE(p.a.dead());
  // The first sending plus four resends make the five that SetDeadLink allows.
  EXPECT_EQ(p.a.retransmits(), 4u);
  EXPECT_GT(rto_before, 0u);
}

}  // namespace
}  // namespace transport::kcp
