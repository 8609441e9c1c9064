/*
 * Exercises the small helpers for hashes, UUIDs, callbacks, text lists and HTTP headers.
 * Deterministic ones are compared with fixed results, while random ones are drawn repeatedly and
 * checked for shape or distinctness. The callback test waits on futures, so it does not depend on
 * which thread runs a callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "common/structure/value.h"
#include "common/utils/callback.h"
#include "common/utils/hash.h"
#include "common/utils/http.h"
#include "common/utils/maphash.h"
#include "common/utils/slice.h"
#include "common/utils/uuid.h"

namespace common::utils {
namespace {

using namespace std::chrono_literals;

TEST(HashType, DigestTextAndBinary) {
  HashType h = MakeHash("hello");
  EXPECT_EQ(h.String(), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_TRUE(h.IsValid());
  EXPECT_FALSE(HashType{}.IsValid());
  EXPECT_EQ(HashType::Len(), 16);

  HashType t;
  ASSERT_TRUE(UnmarshalText(t, "5D41402ABC4B2A76B9719D911017C592"));
  EXPECT_EQ(t, h);
  EXPECT_EQ(t.String(), "5d41402abc4b2a76b9719d911017c592");

  struct Bad {
    std::string in;
    const char* err;
  };
  // The rows also fix which error wins. 31 digits report the length rather than the odd count,
  // while 33 report the odd count. With 32 digits and a "z", also 33 characters, the invalid byte
  // comes first. A newline is reported by its code point alone, without a quoted character.
  const Bad bad[] = {
      {std::string(31, 'a'), "invalid hash length"},
      {std::string(34, 'a'), "invalid hash length"},
      {std::string(33, 'a'), "encoding/hex: odd length hex string"},
      {std::string(32, 'a').replace(5, 1, "g"), "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string(32, 'a') + "z", "encoding/hex: invalid byte: U+007A 'z'"},
      {std::string(31, 'a') + '\n', "encoding/hex: invalid byte: U+000A"},
  };
  for (const Bad& b : bad) {
    // Starting from a valid digest rather than zeros makes a partly written result visible in the
    // comparison below.
    HashType x = h;
    auto r = UnmarshalText(x, b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().Text(), b.err);
    EXPECT_EQ(x, h);  // unchanged on error
  }

  HashType bin;
  ASSERT_TRUE(bin.UnmarshalBinary(h.MarshalBinary()));
  EXPECT_EQ(bin, h);
  EXPECT_EQ(bin.UnmarshalBinary("short").error().Text(), "invalid hash length");
}

TEST(UUID, RandomV4) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    UUID u = NewUUIDV4();
    EXPECT_EQ(u.Version(), 4);
    // The top two bits of byte 8 hold the RFC 4122 variant, binary 10, so the masked value is
    // 0x80.
    EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
    seen.insert(u.String());
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUID, MapAcceptedFormsAndNames) {
  const std::string canonical = "a3bb189e-8bf9-3888-9912-ace4e6543002";
  for (std::string form : {canonical, std::string("A3BB189E-8BF9-3888-9912-ACE4E6543002"),
                           std::string("a3bb189e8bf938889912ace4e6543002"), "{" + canonical + "}",
                           "urn:uuid:" + canonical, std::string("{a3bb189e8bf938889912ace4e6543002}")}) {
    EXPECT_EQ(UUIDMap(form).String(), canonical) << form;
  }
  EXPECT_EQ(UUIDMap("example").String(), "feb54431-301b-52bb-a6dd-e1e93e81bb9e");
  EXPECT_EQ(UUIDMap("").String(), "e129f27c-5103-5c5c-844b-cdf0a15e160d");
  // Near misses are names, not UUIDs.
  for (std::string near :
       {canonical.substr(1), "{" + canonical, std::string("a3bb189e-8bf93888-9912-ace4e6543002-"),
        std::string("g3bb189e8bf938889912ace4e6543002")}) {
    // The four fail for different reasons: 35 characters, an unclosed brace making 37, 36
    // characters with a digit where the dash at index 13 belongs, and a non-hex "g". Version 5
    // shows that UUIDMap then hashed the text as a name.
    EXPECT_EQ(UUIDMap(near).Version(), 5) << near;
    EXPECT_FALSE(ParseUUID(near)) << near;
  }
}

TEST(MapHash, SeededSipHash) {
  // SipHash-2-4 reference vector: key 00..0f, message 00..0e.
  std::string msg;
  for (int i = 0; i < 15; ++i) msg += static_cast<char>(i);
  // The key is passed as two little-endian words, so bytes 00 to 07 become 0x0706050403020100.
  EXPECT_EQ(SipHash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(SipHash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_NE(MapHashSeed(), 0u);
  EXPECT_EQ(MapHash("10.0.0.1:5000"), MapHash("10.0.0.1:5000"));
  EXPECT_NE(MapHash("10.0.0.1:5000"), MapHash("10.0.0.1:5001"));
}

TEST(Callback, RegisterEmitClose) {
  Callback<bool> cb;
  // A promise accepts one value only, so a second delivery to the same callback would throw. Both
  // promises must outlive the callbacks, which hold them by reference.
  std::promise<bool> first, second;
  auto c1 = cb.Register([&](bool v) { first.set_value(v); });
  std::atomic<int> after_close{0};
  auto c2 = cb.Register([&](bool) { after_close++; });
  c2.Close();
  c2.Close();  // at most once
  auto c3 = cb.Register([&](bool v) { second.set_value(v); });
  cb.Emit(true);
  auto f1 = first.get_future(), f2 = second.get_future();
  // The time limit makes a lost callback fail the test instead of blocking it for ever.
  ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f1.get());
  EXPECT_TRUE(f2.get());
  EXPECT_EQ(after_close.load(), 0);

  // A closer that outlives its set is harmless.
  callbackCloser<bool> orphan;
  {
    Callback<bool> gone;
    orphan = gone.Register([](bool) {});
  }
  // The callback set was destroyed at the end of the block above, so this closer has nothing left
  // to unregister from.
  orphan.Close();
  // A default-constructed closer was never tied to a registration, and closing it must work too.
  callbackCloser<bool>().Close();
}

TEST(ToStringSlice, ListsAndTexts) {
  using structure::Value;
  EXPECT_EQ(*ToStringSlice(Value("1.1.1.1")), std::vector<std::string>{"1.1.1.1"});
  auto list =
      ToStringSlice(Value(structure::List{Value("a"), Value(1), Value(true), Value(2.5), Value(nullptr),
                                          Value(structure::List{Value(1), Value("b")})}));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "1", "true", "2.5", "<nil>", "[1 b]"}));
  EXPECT_EQ(*ToStringSlice(Value(structure::List{})), std::vector<std::string>{});
  // Numbers, booleans and null are accepted as list elements above but rejected as the outermost
  // value; an empty map is not taken for an empty list.
  for (const Value& bad : {Value(1), Value(true), Value(nullptr), Value(structure::Map{})}) {
    auto r = ToStringSlice(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "value format error, must be string or array");
  }
}

TEST(RandHost, Shape) {
  for (int i = 0; i < 200; ++i) {
    std::string h = RandHost();
    // Must stop the test on failure, because the checks below index up to h[17].
    ASSERT_GT(h.size(), 17u) << h;
    EXPECT_EQ(h.substr(3, 3), "---") << h;
    EXPECT_EQ(h[8], '-') << h;
    // Samples the positions around the fixed dashes; indexes 10 to 15 are left unchecked.
    for (size_t k : {0, 1, 2, 6, 7, 9, 16}) {
      char c = h[k];
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << h;
    }
    EXPECT_TRUE(h[17] == '.' || h[17] == '-') << h;
  }
}

TEST(SetUserAgent, KeepsExistingValue) {
  EXPECT_EQ(UserAgents().size(), 250u);
  EXPECT_EQ(std::set<std::string>(UserAgents().begin(), UserAgents().end()).size(), 250u);
  std::map<std::string, std::string, std::less<>> headers;
  SetUserAgent(headers);
  ASSERT_EQ(headers.count("User-Agent"), 1u);
  EXPECT_NE(std::find(UserAgents().begin(), UserAgents().end(), headers["User-Agent"]), UserAgents().end());
  headers["User-Agent"] = "mine";
  SetUserAgent(headers);
  EXPECT_EQ(headers["User-Agent"], "mine");
  // An empty header counts as missing and gets a value, unlike "mine", which is kept.
  headers["User-Agent"] = "";
  SetUserAgent(headers);
  EXPECT_FALSE(headers["User-Agent"].empty());
}

}  // namespace
}  // namespace common::utils
