/*
 * Checks how option texts turn into client and server instances, how padding rules are parsed and
 * drawn, and how long issued tickets stay valid. A text goes through NewClient or NewServer, which
 * gives an error with an exact message, a null instance for no encryption, or an instance whose
 * mode, lifetimes, keys and padding rules are read back. The ticket tests drive the purge by hand
 * with explicit times and a manual clock, so they need no real waiting. Only the last test runs
 * the purge task itself, on a context of its own.
 */
#include "transport/vless/encryption/instance.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "test/kit/clock.h"
#include "transport/vless/encryption/encryption_testutil.h"
#include "transport/vless/encryption/padding.h"

namespace transport::vless::encryption {
namespace {

using namespace testutil;

// The purge task's executor; never run here, so no timer keeps a test waiting.
boost::asio::io_context purge_io;

// No encryption is a success that holds a null pointer, not an error, so a caller has to test the
// result first and the pointer second.
TEST(EncryptionOptions, NoneAndEmptyGiveNoInstance) {
  for (const char* text : {"", "none"}) {
    auto c = NewClient(text);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(*c, nullptr);
    auto s = NewServer(text, purge_io.get_executor());
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(*s, nullptr);
  }
}

// The texts break one part at a time: no key at all, a key of 31 bytes, a wrong first, second or
// third word, a stray character after the key, and four extra characters that lengthen it. The
// client error repeats the whole text, which holds only public keys; the server's error masks its
// keys.
TEST(EncryptionOptions, MalformedClientTexts) {
  const auto x = X25519Key();
  const std::string key = B64(x.pub);
  const std::string short_key = B64(std::span(x.pub).first(31));
  for (const std::string& text : {
           std::string("mlkem768x25519plus.native.0rtt"),
           "mlkem768x25519plus.native.0rtt." + short_key,
           "mlkem768x25519plu.native.0rtt." + key,
           "mlkem768x25519plus.plain.0rtt." + key,
           "mlkem768x25519plus.native.2rtt." + key,
           "mlkem768x25519plus.native.0rtt." + key + "!",
           "mlkem768x25519plus.native.0rtt." + key + "AAAA",
       }) {
    auto c = NewClient(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().Text(), "invaild vless encryption value: " + text);
  }
}

TEST(EncryptionOptions, ClientTextFillsTheInstance) {
  const auto x = X25519Key();
  // The padding items alternate: 100-200-300 is a segment rule and lands in PaddingLens, 50-10-20
  // is a pause rule and lands in PaddingGaps. The word 1rtt shows as 0 Seconds, where 0rtt gives
  // 1.
  auto c = NewClient(Text("xorpub", "1rtt", {x}, false, "100-200-300.50-10-20"));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_NE(*c, nullptr);
  EXPECT_EQ((*c)->Mode(), kXorPub);
  EXPECT_EQ((*c)->Seconds(), 0u);
  EXPECT_EQ((*c)->RelaysLength(), 32u);
  EXPECT_EQ((*c)->PaddingLens(), (std::vector<PaddingRule>{{100, 200, 300}}));
  EXPECT_EQ((*c)->PaddingGaps(), (std::vector<PaddingRule>{{50, 10, 20}}));
  ASSERT_EQ((*c)->Keys().size(), 1u);
  EXPECT_EQ((*c)->Keys()[0].public_bytes, x.pub);
}

TEST(EncryptionOptions, RelaysLengthPerKeyKind) {
  const auto x = X25519Key(), m = MlKemKey();
  struct Case {
    std::vector<KeyPair> keys;
    size_t relays;
  };
  // An X25519 hop takes 32 bytes and an ML-KEM-768 hop 1088, and the expected sizes add 32 more
  // for each hop after the first: 32 + 1088 + 32 = 1152 for two hops, 1088 + 32 + 32 + 2 * 32 =
  // 1216 for three.
  for (const auto& [keys, relays] :
       {Case{{x}, 32}, Case{{m}, 1088}, Case{{x, m}, 1152}, Case{{m, x, x}, 1216}}) {
    auto c = NewClient(Text("native", "0rtt", keys, false));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->RelaysLength(), relays);
    EXPECT_EQ((*c)->Seconds(), 1u);
    auto s = NewServer(Text("native", "600s", keys, true), purge_io.get_executor());
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->RelaysLength(), relays);
    // The server derives the same public keys the client was given.
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ((*s)->Keys()[i].public_bytes, keys[i].pub);
      // Both sides must also agree on the hash of each hop, though one starts from private keys
      // and the other from public ones.
      EXPECT_EQ((*s)->Keys()[i].hash, (*c)->Keys()[i].hash);
    }
  }
}

TEST(EncryptionOptions, ServerLifetimes) {
  const auto x = X25519Key();
  struct Case {
    const char* third;
    int64_t from, to;
  };
  // A single number sets the lower bound and leaves the upper at 0; a range sets both, and the
  // trailing s may be left out. 65535 is the largest value two bytes can hold, and 0 is the one
  // case here that turns 0-RTT off.
  for (const auto& [third, from, to] :
       {Case{"600s", 600, 0}, Case{"300-600", 300, 600}, Case{"300-600s", 300, 600}, Case{"0", 0, 0},
        Case{"65535s", 65535, 0}}) {
    auto s = NewServer(Text("random", third, {x}, true), purge_io.get_executor());
    ASSERT_TRUE(s) << third << ": " << s.error().Text();
    EXPECT_EQ((*s)->SecondsFrom(), from) << third;
    EXPECT_EQ((*s)->SecondsTo(), to) << third;
    EXPECT_EQ((*s)->ZeroRTT(), from > 0 || to > 0) << third;
    EXPECT_EQ((*s)->Mode(), kXorRandom);
  }
}

TEST(EncryptionOptions, BadServerTextsAreRefusedWithoutShowingKeys) {
  const auto x = X25519Key();
  const std::string key = B64(x.priv);
  // Lifetimes that do not fit the ticket's two bytes are refused, not wrapped.
  for (const std::string& third :
       std::vector<std::string>{"65536", "70000s", "1-65536", "5--3", "abc", "s", "600ss", "-600"}) {
    const std::string text = "mlkem768x25519plus.native." + third + "." + key;
    auto s = NewServer(text, purge_io.get_executor());
    ASSERT_FALSE(s) << third;
    EXPECT_EQ(s.error().Text(),
              "invaild vless decryption value: mlkem768x25519plus.native." + third + ".***");
    EXPECT_EQ(s.error().Text().find(key), std::string::npos);
  }
  // A 1184-byte public key is no server key.
  const auto m = MlKemKey();
  auto s = NewServer("mlkem768x25519plus.native.0." + B64(m.pub), purge_io.get_executor());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invaild vless decryption value: mlkem768x25519plus.native.0.***");
}

TEST(EncryptionOptions, PaddingErrors) {
  const auto x = X25519Key();
  struct Case {
    std::string padding;
    std::string error;    // empty: accepted
    bool in_text = true;  // short enough to be a padding item of an option text
  };
  // The limit cases add up the larger bound of each segment rule: 65000 + 554 = 65554 is one too
  // many, while 65000 + 553 = 65553 just fits, even with the bounds swapped. The 0-0-0 item
  // between them is a pause and does not count. 1--2 fails because splitting at each dash leaves
  // an empty middle part.
  const Case cases[] = {
      {"99-100-200", "first padding length must not be smaller than 35"},
      {"100-34-200", "first padding length must not be smaller than 35"},
      {"100-200-34", "first padding length must not be smaller than 35"},
      {"1-2", "invalid padding lenth/gap parameter: 1-2"},
      {"100-35-35.1--2", "invalid padding lenth/gap parameter: 1--2"},
      {"100-35-65000.0-0-0.100-0-554", "total padding length must not be larger than 65553"},
      {"100-35-65000.0-0-0.100-553-0", ""},
      {"100-35-99999999999999999999", "invalid padding number: 99999999999999999999", false},
      {"100-35-40.5-1-2.50-0-100", ""},
  };
  for (const auto& c : cases) {
    std::vector<PaddingRule> lens, gaps;
    // The parser is called directly first, so that a case too long for an option text is still
    // checked.
    auto r = ParsePadding(c.padding, lens, gaps);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.padding << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.padding;
      EXPECT_EQ(r.error().Text(), c.error);
      if (!c.in_text) continue;
      // Through the option text the error is wrapped.
      auto client = NewClient(Text("native", "1rtt", {x}, false, c.padding));
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Text(), "failed to use encryption: " + c.error);
      auto server = NewServer(Text("native", "0", {x}, true, c.padding), purge_io.get_executor());
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().Text(), "failed to use decryption: " + c.error);
    }
  }
}

TEST(EncryptionOptions, InitRunsOnce) {
  const auto x = X25519Key();
  ClientInstance c;
  // A call refused for having no keys leaves the instance unused, so the next call with a key
  // succeeds; only after that success is a further call turned down.
  EXPECT_EQ(c.Init({}, 0, 0, "").error().Text(), "empty nfsPKeysBytes");
  ASSERT_TRUE(c.Init({x.pub}, 0, 0, ""));
  EXPECT_EQ(c.Init({x.pub}, 0, 0, "").error().Text(), "already initialized");
  ServerInstance s(purge_io.get_executor());
  EXPECT_EQ(s.Init({}, 0, 0, 0, "").error().Text(), "empty nfsSKeysBytes");
  ASSERT_TRUE(s.Init({x.priv}, 0, 0, 0, ""));
  EXPECT_EQ(s.Init({x.priv}, 0, 0, 0, "").error().Text(), "already initialized");
  // An encapsulation key whose coefficients are out of range fails like the library says.
  ClientInstance bad;
  // 1184 bytes is the right length for an ML-KEM-768 key, so the length is not what fails. With
  // all bits set each 12-bit coefficient is 4095, above the modulus 3329.
  EXPECT_FALSE(bad.Init({std::vector<uint8_t>(1184, 0xFF)}, 0, 0, ""));
}

TEST(EncryptionPadding, RandBetween) {
  EXPECT_EQ(RandBetween(5, 5), 5);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    // Reversed bounds are swapped and the upper one stays exclusive, which leaves 3 to 9, seven
    // values. The chance that 2000 draws miss one of them is negligible, so the exact count can be
    // checked.
    const int64_t v = RandBetween(10, 3);
    ASSERT_GE(v, 3);
    ASSERT_LE(v, 9);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
}

TEST(EncryptionPadding, BuiltInShape) {
  // Segments (100, 111, 1111) and (50, 0, 3333), one pause (75, 0, 111); configured pauses unused.
  bool second_seen = false, second_zero = false;
  for (int i = 0; i < 2000; ++i) {
    // The two pause rules passed here must have no effect: used, they would give two pauses, of 5
    // and 7, instead of a single one.
    auto s = CreatPadding({}, {{100, 5, 6}, {100, 7, 8}});
    ASSERT_EQ(s.lens.size(), 2u);
    ASSERT_EQ(s.gaps_ms.size(), 1u);
    EXPECT_GE(s.lens[0], 111);
    EXPECT_LE(s.lens[0], 1110);
    EXPECT_LE(s.lens[1], 3332);
    EXPECT_LE(s.gaps_ms[0], 110);
    EXPECT_EQ(s.total, s.lens[0] + s.lens[1]);
    (s.lens[1] > 0 ? second_seen : second_zero) = true;
  }
  EXPECT_TRUE(second_seen && second_zero);
  // Equal bounds and a probability of 100 leave nothing to chance, so exact values can be
  // compared.
  auto s = CreatPadding({{100, 40, 40}, {100, 3, 3}}, {{100, 7, 7}});
  EXPECT_EQ(s.lens, (std::vector<int64_t>{40, 3}));
  EXPECT_EQ(s.gaps_ms, (std::vector<int64_t>{7}));
  EXPECT_EQ(s.total, 43);
}

TEST(EncryptionTickets, LifetimesAndPurge) {
  const auto x = X25519Key();
  testkit::ManualSystemClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(6000)));
  struct Case {
    const char* third;
    int64_t low, high;
  };
  // A range of 300-600 gives lifetimes from 300 to 599, while a single 600 gives them from half of
  // it, 300, up to 594, which is 99 percent. The first two ticket bytes hold the lifetime, high
  // byte first: 300 is stored as 1 and 44.
  for (const auto& [third, low, high] : {Case{"300-600", 300, 599}, Case{"600", 300, 594}}) {
    auto s = NewServer(Text("native", third, {x}, true), purge_io.get_executor(), clock.Fn()).value();
    PfsKey key;
    std::set<int64_t> seen;
    for (int i = 0; i < 500; ++i) {
      const Ticket t = s->IssueTicket(key);
      const int64_t life = t[0] << 8 | t[1];
      ASSERT_GE(life, low) << third;
      ASSERT_LE(life, high) << third;
      seen.insert(life);
    }
    // The range has 300 possible values, so 500 draws may well miss 300 itself; more than 100
    // distinct values then show that the lifetime is drawn and not fixed.
    EXPECT_TRUE(seen.count(low) || seen.size() > 100) << third;
  }

  // Issued at 6000 with the largest bound 600: filed under minute (6000 + 600) / 60 + 2 = 112.
  auto s = NewServer(Text("native", "600", {x}, true), purge_io.get_executor(), clock.Fn()).value();
  const Ticket t = s->IssueTicket(PfsKey{});
  ASSERT_NE(s->FindSession(t), nullptr);
  // One second before minute 112 the session must still be found. Half a minute into it the
  // session is gone, so a round need not hit the exact start of the minute.
  EXPECT_TRUE(s->PurgeOnce(112 * 60 - 1));
  EXPECT_NE(s->FindSession(t), nullptr);
  EXPECT_TRUE(s->PurgeOnce(112 * 60 + 30));
  EXPECT_EQ(s->FindSession(t), nullptr);

  // A round that comes a minute late still purges what the missed round would have.
  const Ticket late = s->IssueTicket(PfsKey{});
  EXPECT_TRUE(s->PurgeOnce(114 * 60));
  EXPECT_EQ(s->FindSession(late), nullptr);

  // Later tickets outlive the purge of earlier minutes.
  const Ticket a = s->IssueTicket(PfsKey{});
  clock.Advance(std::chrono::seconds(120));
  // Issued at 6120, this one is filed under (6120 + 600) / 60 + 2 = 114, so the purge at minute
  // 112 takes the first ticket and leaves this one.
  const Ticket b = s->IssueTicket(PfsKey{});
  EXPECT_TRUE(s->PurgeOnce(112 * 60));
  EXPECT_EQ(s->FindSession(a), nullptr);
  EXPECT_NE(s->FindSession(b), nullptr);

  ASSERT_TRUE(s->Close());
  EXPECT_FALSE(s->PurgeOnce(200 * 60));
}

TEST(EncryptionTickets, PurgeTaskRunsOnTheGivenExecutorAndEndsOnClose) {
  const auto x = X25519Key();
  boost::asio::io_context io;
  auto s = NewServer(Text("native", "600", {x}, true), io.get_executor()).value();
  ASSERT_TRUE(s->Close());
  // The task's timer is cancelled by Close, so the context runs out of work at once.
  const auto start = std::chrono::steady_clock::now();
  // Nothing on this context has run before Close. run returns only when no work is left, so a
  // timer still pending would hold it until it expired.
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // Without 0-RTT no task is started at all.
  boost::asio::io_context idle;
  auto off = NewServer(Text("native", "0", {x}, true), idle.get_executor()).value();
  // poll runs what is ready without waiting and returns the number of handlers run, so 0 means
  // that nothing was queued.
  EXPECT_EQ(idle.poll(), 0u);
}

}  // namespace
}  // namespace transport::vless::encryption
