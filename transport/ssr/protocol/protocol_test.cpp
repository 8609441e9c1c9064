/*
 * Checks the protocol plug-ins and their helpers against fixed numbers and against a Mirror, which
 * plays the server's side. MakeBase supplies a fixed key, clock and scripted random source, so
 * that lengths and headers can be predicted. Codec tests encode on the client, decode on the
 * mirror, then send replies the other way; others hand the client broken chunks and compare the
 * error text. The last two tests run the plug-ins through the connection and packet wrappers.
 */
#include "transport/ssr/protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "test/kit/wire_conn.h"
#include "transport/shadowsocks/shadowstream/stream.h"
#include "transport/ssr/protocol/chunk.h"
#include "transport/ssr/protocol/mirror_testutil.h"
#include "transport/ssr/tools/rand_testutil.h"

namespace transport::ssr::protocol {
namespace {

using common::Result;
using common::net::Task;
using testkit::Bytes;
using testkit::RunTask;
using testkit::Str;
using testkit::WireConn;
using tools::FakeRand;

// The round-trip and wrapper tests loop over this list, so a protocol added to the registry is
// exercised there only once its name is added here too.
constexpr const char* kNames[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                  "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};

// Each call makes a FakeRand of its own, so draws scripted in one test case do not leak into the
// next. The fixed time is what the mirror is later expected to see in the first chunk.
Base MakeBase(std::string param = "", int overhead = 0) {
  Base b;
  b.Key = std::vector<uint8_t>(16, 0x33);
  b.Overhead = overhead;
  b.Param = std::move(param);
  b.rand = std::make_shared<FakeRand>();
  b.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  return b;
}

// Because 13 is odd, any 256 bytes in a row are all different, so lost or swapped bytes show up in
// a comparison. Different salts keep two messages in one test apart.
std::vector<uint8_t> Seq(size_t n, uint8_t salt = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 13 + salt);
  return v;
}

// A domain-name address for port 80, as the outbound's first write starts.
std::vector<uint8_t> Request(size_t extra) {
  // Two bytes, type 3 and name length 11. With the name and two port bytes the head is 15 long,
  // which is the value GetHeadSize must find.
  std::vector<uint8_t> v = {3, 11};
  const std::string host = "example.com";
  v.insert(v.end(), host.begin(), host.end());
  v.push_back(0);
  v.push_back(80);
  const auto tail = Seq(extra);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// Starting from 5 shows that the overhead is added and not assigned: auth_sha1_v4 gives 5 + 7 =
// 12.
TEST(ProtocolRegistry, OverheadAndNames) {
  const struct {
    const char* name;
    int overhead;
  } cases[] = {{"origin", 5},       {"auth_sha1_v4", 12}, {"auth_aes128_md5", 14}, {"auth_aes128_sha1", 14},
               {"auth_chain_a", 9}, {"auth_chain_b", 9}};
  for (const auto& c : cases) {
    Base b = MakeBase("", 5);  // after tls1.2_ticket_auth
    ASSERT_TRUE(PickProtocol(c.name, b)) << c.name;
    EXPECT_EQ(b.Overhead, c.overhead) << c.name;
  }
  Base b = MakeBase();
  auto bad = PickProtocol("auth_chain_c", b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "protocol auth_chain_c not supported");
  EXPECT_EQ(b.Overhead, 0);
}

TEST(Tools, XorShift128Plus) {
  tools::XorShift128Plus g;
  // The halves read little-endian as 1 and 2. Then x is 0x800001 and x >> 17 is 0x40, so s1 is
  // 0x800043, and adding 2 gives the expected value.
  const uint8_t seed[16] = {1, 0, 0, 0, 0, 0, 0, 0, 2};
  g.InitFromBin(seed);
  EXPECT_EQ(g.Next(), 0x800045u);  // x = 1 ^ 1 << 23; s1 = x ^ 2 ^ x >> 17; s1 + 2
  tools::XorShift128Plus a, b;
  const uint8_t eight[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  uint8_t padded[16] = {9, 8, 7, 6, 5, 4, 3, 2};
  // A seed shorter than 16 bytes has to act as if padded with zeros, so both generators must agree
  // over several draws and not just the first.
  a.InitFromBin(eight);
  b.InitFromBin(padded);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.Next(), b.Next());
  // With the length: the first two bytes replaced, then four draws dropped.
  a.InitFromBinAndLength(eight, 0x1234);
  padded[0] = 0x34, padded[1] = 0x12;
  b.InitFromBin(padded);
  for (int i = 0; i < 4; ++i) b.Next();
  EXPECT_EQ(a.Next(), b.Next());
}

TEST(Tools, Checksums) {
  EXPECT_EQ(tools::Crc32(Bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(tools::Adler32(Bytes("Wikipedia")), 0x11E60398u);
  // Two and four input bytes cover both padding forms, one and two equals signs.
  EXPECT_EQ(tools::Base64(Bytes("ab")), "YWI=");
  EXPECT_EQ(tools::Base64(Bytes("abcd")), "YWJjZA==");
}

// Each case scripts the single draw that is added to the head size. Seq(5) starts with type 0, so
// the default 30 plus 31 is cut to the 5 bytes there are; the 200-byte request gives 15 + 31 = 46.
// A single byte is too short to hold a head and takes the default as well.
TEST(Framework, DataLength) {
  const struct {
    std::vector<uint8_t> data;
    uint64_t draw;
    size_t want;
  } cases[] = {
      {Seq(5), 31, 5},
      {Request(200 - 15), 0, 15},
      {Request(200 - 15), 31, 46},
      {{1, 2, 3}, 31, 3},
      {std::vector<uint8_t>(100, 1), 0, 7},
      {std::vector<uint8_t>(100, 4), 1, 20},
      {std::vector<uint8_t>(100, 9), 2, 9},  // 9 & 7 = 1: IPv4
      {std::vector<uint8_t>(100, 5), 0, 30},
      {std::vector<uint8_t>(1, 1), 0, 1},
  };
  for (const auto& c : cases) {
    FakeRand rand;
    rand.draws = {c.draw};
    EXPECT_EQ(GetDataLength(c.data, rand), c.want) << int(c.data[0]) << " " << c.data.size();
  }
}

// Both edges of the refill rule are covered: 0xFF000000 still counts up and 0xFF000001 does not.
// The scripted draw 0xFFFFFF is the largest possible one, so a refilled counter comes back as
// 0x1000000.
TEST(Framework, CounterRefill) {
  const struct {
    uint32_t start;
    bool refill;
  } cases[] = {{0, true}, {1, false}, {0xFF000000u, false}, {0xFF000001u, true}};
  for (const auto& c : cases) {
    AuthCounters start;
    std::fill(std::begin(start.clientID), std::end(start.clientID), 0xAA);
    start.connectionID = c.start;
    AuthData auth(start);
    FakeRand rand;
    rand.fill = 0x55;
    rand.draws = {0xFFFFFF};
    const auto got = auth.Next(rand);
    EXPECT_EQ(got.clientID[0], c.refill ? 0x55 : 0xAA) << c.start;
    EXPECT_EQ(got.connectionID, c.refill ? 0x1000000u : c.start + 1) << c.start;
    // Starting at 0xFF000000 the first call returns 0xFF000001, and a second call would refill
    // instead of adding one, so that case is left out.
    if (got.connectionID <= 0xFF000000u) {
      EXPECT_EQ(auth.Next(rand).connectionID, got.connectionID + 1);
    }
  }
}

TEST(Framework, UserData) {
  Base base = MakeBase("1234:word");
  auto u = InitUserData(base, "auth_aes128_md5", true, Aes128MD5Functions().digest);
  // 1234 is 0x04D2, stored low byte first.
  EXPECT_EQ(std::vector<uint8_t>(u.userID, u.userID + 4), (std::vector<uint8_t>{0xD2, 0x04, 0, 0}));
  EXPECT_EQ(u.userKey, Aes128MD5Functions().digest(Bytes("word")));
  // With digest_key false the text itself is the key and the digest pointer is never called, so
  // null will do.
  u = InitUserData(base, "auth_chain_a", false, nullptr);
  EXPECT_EQ(Str(u.userKey), "word");
  // Each of these must fall back to the proxy key and a random id: no colon at all in the first
  // two, a letter in the id, an empty id, and a number too large for 32 bits.
  for (const char* param : {"", "1234", "12a:word", ":word", "99999999999:word"}) {
    base = MakeBase(param);
    static_cast<FakeRand&>(*base.rand).fill = 0x77;
    u = InitUserData(base, "auth_aes128_sha1", true, Aes128SHA1Functions().digest);
    EXPECT_EQ(u.userKey, base.Key) << param;
    EXPECT_EQ(u.userID[0], 0x77) << param;
  }
  base = MakeBase("7:");
  u = InitUserData(base, "auth_chain_b", false, nullptr);  // an empty key falls back too
  EXPECT_EQ(u.userKey, base.Key);
}

// The client codec against the test mirror: a request and a long write out, replies back.
struct Pair {
  // The random source is held by shared pointer, so draws scripted through base.rand after
  // MakePair still reach the client codec.
  Base base;
  ProtocolPtr protocol;
  std::unique_ptr<StreamCodec> client;
  std::unique_ptr<Mirror> server;
};

// Leave user_key empty when the client is expected to fall back to the proxy key; the mirror then
// uses the same one. The name must be a registered one, since the result is dereferenced
// unchecked.
Pair MakePair(const char* name, std::string param = "", std::vector<uint8_t> user_key = {}) {
  Pair p;
  p.base = MakeBase(std::move(param));
  p.protocol = *PickProtocol(name, p.base);
  const auto iv = Seq(16, 0x40);
  p.client = p.protocol->NewStreamCodec(iv);
  // Made after PickProtocol, so the base passed here already includes the protocol's overhead.
  // Both sides need the same IV.
  p.server = NewMirror(name, p.base, iv, user_key.empty() ? p.base.Key : user_key);
  return p;
}

TEST(StreamCodecs, RoundTripThroughMirror) {
  for (const char* name : kNames) {
    for (const std::string param : {"", "1234:word"}) {
      std::vector<uint8_t> user_key;
      if (param == "1234:word" && std::string_view(name).starts_with("auth_aes128")) {
        // The mirror needs the key InitUserData would derive: the digest of the text for
        // auth_aes128, the plain text for auth_chain. The other two protocols keep the proxy key
        // whatever the parameter says.
        user_key = (std::string_view(name).ends_with("md5") ? Aes128MD5Functions() : Aes128SHA1Functions())
                       .digest(Bytes("word"));
      } else if (param == "1234:word" && std::string_view(name).starts_with("auth_chain")) {
        user_key = std::vector<uint8_t>{'w', 'o', 'r', 'd'};
      }
      auto p = MakePair(name, param, user_key);
      std::vector<uint8_t> wire, got;
      // The first write carries an address head, which decides where the first chunk is split; the
      // second is long enough to need several chunks.
      const auto first = Request(300), second = Seq(20000, 7);
      ASSERT_TRUE(p.client->Encode(wire, first));
      ASSERT_TRUE(p.client->Encode(wire, second));
      ASSERT_TRUE(p.server->DecodeClient(got, wire)) << name;
      std::vector<uint8_t> want = first;
      want.insert(want.end(), second.begin(), second.end());
      EXPECT_EQ(got, want) << name << " " << param;
      EXPECT_TRUE(wire.empty()) << name;
      // The prefix "auth_a" matches the two auth_aes128 names but neither auth_sha1_v4 nor
      // auth_chain.
      if (param == "1234:word" && std::string_view(name).starts_with("auth_a")) {
        EXPECT_EQ(p.server->seen_user_id, 1234u) << name;
      }
      // Server chunks, fed one byte at a time.
      std::vector<uint8_t> reply;
      p.server->EncodeServer(reply, Seq(5000, 1));
      p.server->EncodeServer(reply, Seq(10, 2));
      std::vector<uint8_t> src, out;
      // Feeding single bytes stops at every possible split of a chunk: Decode must keep the
      // partial chunk in src and report no error until the rest arrives.
      for (uint8_t byte : reply) {
        src.push_back(byte);
        ASSERT_TRUE(p.client->Decode(out, src)) << name;
      }
      std::vector<uint8_t> want_reply = Seq(5000, 1);
      const auto tail = Seq(10, 2);
      want_reply.insert(want_reply.end(), tail.begin(), tail.end());
      EXPECT_EQ(out, want_reply) << name << " " << param;
    }
  }
}

TEST(AuthSHA1V4, ChunkSizes) {
  auto p = MakePair("auth_sha1_v4");
  std::vector<uint8_t> wire;
  ASSERT_TRUE(p.client->Encode(wire, Seq(3)));  // shorter than any address: all in the first chunk
  // The length field counts the whole chunk, itself included, so equality means that one chunk
  // holds everything.
  EXPECT_EQ(tools::BE16(wire.data()), wire.size());
  std::vector<uint8_t> data;
  ASSERT_TRUE(p.server->DecodeClient(data, wire));
  EXPECT_EQ(data, Seq(3));
  EXPECT_EQ(p.server->seen_time, 1700000000u);
  ASSERT_TRUE(p.client->Encode(wire, Seq(20000)));
  std::vector<size_t> totals;
  // Walks from chunk to chunk by the length fields. This relies on DecodeClient having emptied
  // wire, so that the new output starts at offset 0.
  for (size_t at = 0; at < wire.size(); at += tools::BE16(wire.data() + at))
    totals.push_back(tools::BE16(wire.data() + at));
  ASSERT_EQ(totals.size(), 3u);
  // 20000 bytes split into 8100 + 8100 + 3800, each with 9 bytes of framing.
  EXPECT_EQ(totals[0], 8109u);
  EXPECT_EQ(totals[1], 8109u);
  EXPECT_EQ(totals[2], 3800u + 9);  // n > 1200: no random bytes
  // An N = 300 chunk: R from 0..511, the long form from 128 on.
  FakeRand rand;
  for (uint64_t r : {0, 127, 128, 511}) {
    rand.draws = {r};
    const size_t got_r = Sha1V4RandLength(300, rand);
    EXPECT_EQ(got_r, r);
    std::vector<uint8_t> chunk;
    PackSha1V4Data(chunk, Seq(300), got_r, rand);
    // The long form costs two more bytes: R = 127 gives 300 + 127 + 9 = 436, R = 128 gives 300 +
    // 128 + 11 = 439. Byte 4, right after length and checksum, is 0xFF in the long form only.
    EXPECT_EQ(chunk.size(), 300 + r + (r < 128 ? 9 : 11));
    EXPECT_EQ(chunk[4] == 0xFF, r >= 128);
  }
}

// Builds a chunk whose header checksum, over the two length bytes, is right or off by one bit,
// followed by zeros. The zero body can never satisfy the closing Adler-32, so a good header leads
// on to that later error.
std::vector<uint8_t> Sha1Chunk(uint16_t total, bool good_crc) {
  std::vector<uint8_t> c;
  tools::PutBE16(c, total);
  tools::PutLE16(c, uint16_t(tools::Crc32(c) ^ (good_crc ? 0 : 1)));
  c.resize(std::max<size_t>(total, 5), 0);
  return c;
}

// The two bad lengths carry a correct checksum, since a wrong one would be reported first. The
// raw_after field records what a later Decode does: after a length or Adler-32 error further bytes
// still come out, after a header checksum error none do.
TEST(AuthSHA1V4, HostileServerChunks) {
  const struct {
    std::vector<uint8_t> chunk;
    const char* error;
    bool raw_after;
  } cases[] = {
      {Sha1Chunk(6, true), "auth_sha1_v4 decode data wrong length", true},
      {Sha1Chunk(8192, true), "auth_sha1_v4 decode data wrong length", true},
      {Sha1Chunk(100, false), "auth_sha1_v4 decode data wrong crc32", false},
      {Sha1Chunk(100, true), "auth_sha1_v4 decode data wrong adler32", true},
  };
  for (const auto& c : cases) {
    auto p = MakePair("auth_sha1_v4");
    std::vector<uint8_t> src = c.chunk, out;
    auto r = p.client->Decode(out, src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(src.empty());
    src = {1, 2, 3, 4, 5, 6};
    (void)p.client->Decode(out, src);
    EXPECT_EQ(!out.empty(), c.raw_after) << c.error;
  }
  // A random part that reaches past the checksum.
  std::vector<uint8_t> c;
  // The 12 bytes are length 2, checksum 2, body 4 and Adler-32 4. Both checksums are correct, so
  // only the random length of 50, which exceeds the chunk, can cause the refusal.
  tools::PutBE16(c, 12);
  tools::PutLE16(c, uint16_t(tools::Crc32(c)));
  c.insert(c.end(), {50, 1, 2, 3});
  tools::PutLE32(c, tools::Adler32(c));
  auto p = MakePair("auth_sha1_v4");
  std::vector<uint8_t> out;
  EXPECT_FALSE(p.client->Decode(out, c));
}

TEST(AuthAES128, FirstChunkAndRandomLengths) {
  auto p = MakePair("auth_aes128_md5");
  auto& rand = static_cast<FakeRand&>(*p.base.rand);
  // Draws are used in order, first the split and then the random length. Of the 40 bytes 30 go
  // into the first chunk and 10 into the next, so the mirror has to join two chunks.
  rand.draws = {30 - 19 + 0, 700};  // L1: head 19 (IPv6) + 11 = 30; R1 = 700
  std::vector<uint8_t> b(40, 4), wire;
  ASSERT_TRUE(p.client->Encode(wire, b));
  std::vector<uint8_t> got;
  ASSERT_TRUE(p.server->DecodeClient(got, wire));
  EXPECT_EQ(got, b);
  p = MakePair("auth_aes128_md5");
  static_cast<FakeRand&>(*p.base.rand).draws = {11, 700};
  wire.clear();
  ASSERT_TRUE(p.client->Encode(wire, std::vector<uint8_t>(30, 4)));
  // Here all 30 bytes fit the first chunk: 30 data + 700 random + 35 of framing.
  EXPECT_EQ(wire.size(), 765u);

  const int o = 9;
  FakeRand r;
  EXPECT_EQ(Aes128RandLength(1451, 1451, o, r), 0u);
  EXPECT_EQ(Aes128RandLength(100, 32768 - o, o, r), 0u);
  EXPECT_EQ(Aes128RandLength(8100, 40000, o, r), 0u);
  // These lengths are drawn, so only their bounds can be checked, over many rounds. Going from
  // 1451 to 1452 moves from a fixed 0 to a draw below 1459.
  for (int i = 0; i < 200; ++i) {
    EXPECT_LT(Aes128RandLength(1452, 1452, o, r), 1459u);
    EXPECT_LT(Aes128RandLength(3000, 3000, o, r), 32u);
    EXPECT_LE(Aes128RandLength(1000, 1000, o, r), 450u);
    EXPECT_LT(Aes128RandLength(100, 100, o, r), 1351u);
  }
  // The trapezoid's ends: s = 0 gives 0, s just below 1 gives M - 1.
  r.draws = {0, ~uint64_t{0}};
  EXPECT_EQ(TrapezoidRandom(1000, r), 0u);
  EXPECT_EQ(TrapezoidRandom(1000, r), 999u);
  // A data chunk of 1451 bytes has T = 1460.
  std::vector<uint8_t> chunk;
  // With no random bytes the total is 1451 + 9.
  PackAes128Data(chunk, Seq(1451), 0, ChunkKey(p.base.Key, 1), Aes128MD5Functions(), r);
  EXPECT_EQ(tools::LE16(chunk.data()), 1460);
}

TEST(AuthAES128, HostileServerChunksAndDatagrams) {
  auto p = MakePair("auth_aes128_sha1");
  // The tag covers just the two length bytes, and its first two bytes follow them. ChunkKey gets 1
  // because the chunk is meant for a codec that has decoded nothing yet, hence the new pair for
  // each case below.
  auto chunk = [&](uint16_t total, bool good) {
    std::vector<uint8_t> c;
    tools::PutLE16(c, total);
    auto tag = Aes128SHA1Functions().hmac(ChunkKey(p.base.Key, 1), c);
    if (!good) tag[0] ^= 1;
    c.insert(c.end(), tag.begin(), tag.begin() + 2);
    c.resize(std::max<size_t>(total, 5));
    return c;
  };
  const struct {
    std::vector<uint8_t> chunk;
    const char* error;
  } cases[] = {{chunk(6, true), "auth_aes128 decode data wrong length"},
               {chunk(8192, true), "auth_aes128 decode data wrong length"},
               {chunk(100, false), "auth_aes128 decode data wrong mac"},
               {chunk(100, true), "auth_aes128 decode data wrong checksum"}};
  for (const auto& c : cases) {
    auto q = MakePair("auth_aes128_sha1");
    std::vector<uint8_t> src = c.chunk, out;
    auto r = q.client->Decode(out, src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  auto codec = p.protocol->NewPacketCodec();
  std::vector<uint8_t> d = {1, 2, 3};
  auto r = codec->DecodePacket(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "auth_aes128 decode data wrong length");
  auto server = NewMirror("auth_aes128_sha1", p.base, {}, p.base.Key);
  // An empty payload leaves only the 4-byte checksum, the smallest datagram that is accepted; the
  // three bytes above fall just short of it.
  d = server->EncodeServerPacket({});
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(codec->DecodePacket(d)->size(), 0u);
  d[0] ^= 1;
  EXPECT_EQ(codec->DecodePacket(d).error().Text(), "auth_aes128 decode data wrong checksum");
}

TEST(AuthChain, RandomLengthRules) {
  tools::XorShift128Plus g;
  const auto hash = Seq(16);
  // 1440 is the last length that may get random bytes; from 1301 up to there the result stays
  // below 31.
  EXPECT_EQ(ChainARandLength(1441, hash, g), 0u);
  for (size_t n : {1440, 1301}) EXPECT_LT(ChainARandLength(n, hash, g), 31u);
  std::vector<int> l1, l2;
  ChainInitDataSize(std::vector<uint8_t>(16, 0x33), l1, l2);
  // The tables must be filled by ChainInitDataSize before this call, which reads them.
  EXPECT_EQ(ChainBRandLength(1440, hash, g, l1, l2, 4), 0u);
  EXPECT_GE(l1.size(), 4u);
  EXPECT_LE(l1.size(), 11u);
  EXPECT_GE(l2.size(), 8u);
  EXPECT_LE(l2.size(), 23u);
  EXPECT_TRUE(std::is_sorted(l1.begin(), l1.end()));
  EXPECT_TRUE(std::is_sorted(l2.begin(), l2.end()));
  for (int v : l1) EXPECT_LT(v, 1440);
  // Both ends build the tables on their own from the key, so the same key must give identical
  // ones, while another key should give others.
  std::vector<int> m1, m2;
  ChainInitDataSize(std::vector<uint8_t>(16, 0x33), m1, m2);
  EXPECT_EQ(l1, m1);
  EXPECT_EQ(l2, m2);
  ChainInitDataSize(std::vector<uint8_t>(16, 0x34), m1, m2);
  EXPECT_NE(std::make_pair(l1, l2), std::make_pair(m1, m2));
  // A length that lands in a table gives that entry less the length and the overhead.
  for (size_t n = 0; n < 1440; n += 37) {
    const size_t r = ChainBRandLength(n, hash, g, l1, l2, 9);
    EXPECT_LT(r, 1440u);
  }
}

TEST(AuthChain, HostileServerChunks) {
  auto p = MakePair("auth_chain_a");
  std::vector<uint8_t> wire, got;
  // The order matters: the client cannot decode before its first Encode, and the mirror takes in
  // that request before it replies.
  ASSERT_TRUE(p.client->Encode(wire, Request(10)));
  ASSERT_TRUE(p.server->DecodeClient(got, wire));
  // A masked length of 4096: refused from its first five bytes.
  std::vector<uint8_t> reply;
  p.server->EncodeServer(reply, Seq(10));
  // The length field of this 10-byte reply holds 12 beneath the mask, so XOR with 12 leaves the
  // mask itself. XOR of the mask with 4096 then plants exactly that length.
  const auto lsh_mask = tools::LE16(reply.data()) ^ 12;
  std::vector<uint8_t> src = {uint8_t(4096 ^ lsh_mask), uint8_t((4096 ^ lsh_mask) >> 8), 0, 0, 0}, out;
  auto r = p.client->Decode(out, src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "auth_chain decode data wrong length");
  // A wrong tag.
  auto q = MakePair("auth_chain_b");
  wire.clear();
  ASSERT_TRUE(q.client->Encode(wire, Request(10)));
  ASSERT_TRUE(q.server->DecodeClient(got, wire));
  reply.clear();
  q.server->EncodeServer(reply, Seq(10));
  // The last byte belongs to the tag, so the length still reads correctly and the failure comes
  // from the checksum.
  reply.back() ^= 1;
  r = q.client->Decode(out, reply);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "auth_chain decode data wrong checksum");
  // Reading before the first write has nothing to decode with.
  auto fresh = p.protocol->NewStreamCodec({});
  src = Seq(10);
  EXPECT_FALSE(fresh->Decode(out, src));
}

TEST(AuthChain, Datagrams) {
  Base base = MakeBase();
  auto protocol = *PickProtocol("auth_chain_a", base);
  auto codec = protocol->NewPacketCodec();
  auto server = NewMirror("auth_chain_a", base, {}, base.Key);
  std::vector<uint8_t> out;
  ASSERT_TRUE(codec->EncodePacket(out, Bytes("hello")));
  EXPECT_EQ(Str(*server->DecodeClientPacket(out)), "hello");
  auto d = server->EncodeServerPacket(Bytes("back"));
  EXPECT_EQ(Str(*codec->DecodePacket(d)), "back");
  // One byte short of the minimum: a datagram needs at least one data byte besides the 7-byte
  // trailer and the 1-byte tag.
  std::vector<uint8_t> eight(8);
  EXPECT_EQ(codec->DecodePacket(eight).error().Text(), "auth_chain decode data wrong length");
  d.back() ^= 1;
  EXPECT_EQ(codec->DecodePacket(d).error().Text(), "auth_chain decode data wrong checksum");
  // A 9-byte datagram whose R is 0 carries one byte; find a trailer that draws R = 0.
  for (int t = 0; t < 100000; ++t) {
    // The counter t varies the trailer, bytes 1 to 7, whose HMAC seeds the generator. About one
    // trailer in 127 draws R = 0, so the loop ends long before its limit.
    std::vector<uint8_t> dg = {'x', uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), 0, 0, 0, 0};
    const auto h = tools::HmacMD5(base.Key, std::span(dg).subspan(1, 7));
    tools::XorShift128Plus g;
    g.InitFromBin(h);
    if (g.Next() % 127 != 0) continue;
    auto k = lib::crypto::NewRc4(ChainRc4Key(base.Key, h));
    (void)(*k)->Xor(std::span(dg).first(1), std::span(dg).first(1));
    // The tag is computed last, over the encrypted byte and the trailer, and brings the datagram
    // to 9 bytes.
    dg.push_back(tools::HmacMD5(base.Key, dg)[0]);
    auto p = codec->DecodePacket(dg);
    ASSERT_TRUE(p);
    EXPECT_EQ(Str(*p), "x");
    break;
  }
}

// Every protocol over the stream cipher on a pipe, through the connection wrapper.
TEST(ProtocolConn, OverStreamCipherOnPipe) {
  for (const char* name : kNames) {
    Base base = MakeBase();
    auto protocol = *PickProtocol(name, base);
    auto cipher = *shadowsocks::shadowstream::AESCFB(base.Key);
    boost::asio::io_context io;
    auto [a, b] = testkit::ConnPair(io);
    auto client_cipher = std::make_shared<shadowsocks::shadowstream::Conn>(a, cipher);
    auto server_cipher = std::make_shared<shadowsocks::shadowstream::Conn>(b, cipher);
    // Fetched before wrapping, because the client codec and the mirror must both be made with the
    // IV this connection will send.
    const auto iv = *client_cipher->ObtainWriteIV();
    auto conn = protocol->StreamConn(client_cipher, iv);
    auto mirror = NewMirror(name, base, iv, base.Key);
    RunTask(io, [&]() -> Task<void> {
      const auto req = Request(50);
      auto w = co_await conn->Write(req);
      EXPECT_EQ(w.value(), req.size());
      std::vector<uint8_t> src, got, buf(4096);
      // A request may take several reads to arrive. What the mirror cannot decode yet stays in src
      // for the next round.
      while (got.size() < req.size()) {
        auto r = co_await server_cipher->Read(buf);
        if (!r) break;
        src.insert(src.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
        EXPECT_TRUE(mirror->DecodeClient(got, src));
      }
      EXPECT_EQ(got, req) << name;
      std::vector<uint8_t> reply;
      mirror->EncodeServer(reply, Bytes("pong"));
      (void)co_await server_cipher->Write(reply);
      auto r = co_await conn->Read(buf);
      EXPECT_EQ(Str(std::span(buf).first(r.value_or(0))), "pong") << name;
      // A bad chunk after good data: the data first, then the error.
      reply.clear();
      mirror->EncodeServer(reply, Bytes("more"));
      // Origin has no framing, so these bytes would be ordinary data there and spoil the
      // comparison with "more".
      if (std::string_view(name) != "origin") {
        reply.insert(reply.end(), {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02});
      }
      (void)co_await server_cipher->Write(reply);
      (void)server_cipher->Close();  // a bad chunk may look like the start of a long one
      // The good data and the bad chunk may arrive together. The wrapper has to hand over the data
      // now and keep the error for the next Read.
      r = co_await conn->Read(buf);
      EXPECT_EQ(Str(std::span(buf).first(r.value_or(0))), "more") << name;
      if (std::string_view(name) != "origin") {
        r = co_await conn->Read(buf);
        EXPECT_FALSE(r) << name;
      }
    }());
  }
}

TEST(ProtocolPacketConn, DatagramsThroughMirror) {
  for (const char* name : kNames) {
    Base base = MakeBase();
    auto protocol = *PickProtocol(name, base);
    auto wire = std::make_shared<testkit::WirePacketConn>();
    auto pc = protocol->PacketConn(wire);
    auto mirror = NewMirror(name, base, {}, base.Key);
    const auto to = common::net::Socksaddr::FromFqdn("example.com", 53);
    RunTask([&]() -> Task<void> {
      auto w = co_await pc->WriteTo(Bytes("query"), to);
      // WriteTo reports the caller's payload size, not the longer framed datagram.
      EXPECT_EQ(w.value(), 5u);
      const auto& sent = wire->sent.back().bytes;
      auto dec = mirror->DecodeClientPacket(Bytes(sent));
      EXPECT_EQ(Str(dec.value()), "query") << name;
      const auto reply = mirror->EncodeServerPacket(Bytes("answer"));
      wire->inbox.push_back({Str(reply), to});
      wire->inbox.push_back({"bad", to});
      std::vector<uint8_t> buf(2048);
      auto r = co_await pc->ReadFrom(buf);
      EXPECT_EQ(Str(std::span(buf).first(r.value().n)), "answer") << name;
      auto bad = co_await pc->ReadFrom(buf);
      // Only these protocols frame datagrams. For origin and auth_sha1_v4 the three bytes "bad"
      // are a valid payload, and the read must succeed.
      const bool framed =
          std::string_view(name).starts_with("auth_aes") || std::string_view(name).starts_with("auth_chain");
      EXPECT_EQ(!bad, framed) << name;
      wire->inbox.push_back({Str(reply), to});
      auto z = co_await pc->WaitReadFrom();
      EXPECT_EQ(Str(z.value().data), "answer") << name;
      // The data is compared before release is called, since the view may not outlive its buffer.
      if (z && z->release) z->release();
    }());
  }
}

}  // namespace
}  // namespace transport::ssr::protocol
