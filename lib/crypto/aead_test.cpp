/*
 * Checks the registered AEADs and the primitives under them against vector files, against
 * libsodium and OpenSSL, and by properties that each registry entry must satisfy through the
 * parameterized EveryAead suite. BothPaths repeats a body with acceleration on and off; the switch
 * outlives the body, so it has to be turned on again afterwards. Random draws from a generator the
 * caller seeds with a constant, so the inputs are the same in each run.
 */
#include "lib/crypto/aead.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <random>

#include "lib/crypto/aegis.h"
#include "lib/crypto/aes.h"
#include "lib/crypto/chacha.h"
#include "lib/crypto/cpu.h"
#include "lib/crypto/crypto_testutil.h"
#include "lib/crypto/library_aead.h"
#include "lib/crypto/nonce_counter.h"
#include "lib/crypto/polyval.h"
#include "lib/crypto/rabbit.h"

namespace lib::crypto {

// Test names and messages show a cipher by its name.
static void PrintTo(const AeadKind& kind, std::ostream* os) { *os << kind.name; }

namespace {

using testutil::Bytes;
using testutil::Hex;
using testutil::ToHex;

// Runs the body with the accelerated paths on, then with only the portable code.
template <typename F>
void BothPaths(F body) {
  for (bool accelerate : {true, false}) {
    SCOPED_TRACE(accelerate ? "accelerated" : "portable");
    // Set before the body runs. Bodies create their ciphers inside, so that keying as well as
    // sealing happens on both paths.
    SetAccelerationForTest(accelerate);
    body();
  }
  // A failed ASSERT in the body returns only from the lambda, so this line still runs and later
  // tests find acceleration on.
  SetAccelerationForTest(true);
}

Bytes Random(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// A failed Seal is recorded as a test failure, but the buffer is returned all the same and the
// caller goes on to its comparison.
Bytes SealOrDie(Aead& a, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  Bytes out(plain.size() + a.TagSize());
  auto r = a.Seal(nonce, aad, plain, out);
  EXPECT_TRUE(r) << r.error().Text();
  return out;
}

TEST(AeadVectors, PublishedVectorsSealOpenAndRefuseTampering) {
  BothPaths([] {
    for (const char* file : {"aes-gcm.txt", "chacha20-poly1305.txt", "aes-gcm-siv.txt", "aegis.txt"}) {
      for (auto& v : testutil::ReadVectors(file)) {
        SCOPED_TRACE(std::string(file) + " " + v["cipher"] + " plain " + v["plain"]);
        auto a = NewAead(v["cipher"], Hex(v["key"]));
        ASSERT_TRUE(a) << a.error().Text();
        const Bytes nonce = Hex(v["nonce"]), aad = Hex(v["aad"]), plain = Hex(v["plain"]);
        const Bytes sealed = Hex(v["sealed"]);
        EXPECT_EQ(ToHex(SealOrDie(**a, nonce, aad, plain)), v["sealed"]);
        Bytes out(plain.size());
        auto n = (*a)->Open(nonce, aad, sealed, out);
        ASSERT_TRUE(n) << n.error().Text();
        EXPECT_EQ(out, plain);
        // Flips the top bit of the first, a middle and the last byte. For an empty message the
        // sealed data is the tag alone, so with a 16-byte tag the flips land on tag bytes 0, 8 and
        // 15.
        for (size_t i : {size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
          Bytes bad = sealed;
          bad[i] ^= 0x80;
          EXPECT_TRUE(IsError((*a)->Open(nonce, aad, bad, out), ErrOpen)) << "byte " << i;
        }
        Bytes other_aad = aad;
        // These constructions fill a partial AAD block with zeros, so an appended zero byte can
        // leave the padded block unchanged; then only the authenticated length gives it away.
        other_aad.push_back(0);
        EXPECT_TRUE(IsError((*a)->Open(nonce, other_aad, sealed, out), ErrOpen));
      }
    }
  });
}

TEST(ChachaKeystream, RoundCountVectors) {
  for (auto& v : testutil::ReadVectors("chacha.txt")) {
    SCOPED_TRACE("rounds " + v["rounds"] + " key " + v["key"]);
    const Bytes key = Hex(v["key"]), nonce = Hex(v["nonce"]);
    // Zero-filled, so XORing the keystream into it in place leaves the keystream itself.
    Bytes stream(Hex(v["stream"]).size());
    ChachaXor(std::span<const uint8_t, 32>(key.data(), 32), std::span<const uint8_t, 12>(nonce.data(), 12),
              static_cast<uint32_t>(std::stoul(v["counter"])), std::stoi(v["rounds"]), stream, stream);
    EXPECT_EQ(ToHex(stream), v["stream"]);
  }
}

// Twenty rounds of our core against libsodium's ChaCha20 and OpenSSL's ChaCha20-Poly1305, at lengths
// around the four-block stride.
TEST(ChachaKeystream, TwentyRoundsMatchTheLibraries) {
  // Returns 1 when the library is already initialised, so a second call from another test passes
  // too.
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(7);
  for (size_t len : {0, 1, 63, 64, 65, 255, 256, 257, 1000, 4096 + 3}) {
    const Bytes key = Random(rng, 32), nonce = Random(rng, 12), aad = Random(rng, len % 37);
    const Bytes plain = Random(rng, len);
    // Small enough that the 32-bit block counter cannot wrap: the longest message, 4099 bytes,
    // takes 65 blocks.
    const uint32_t counter = rng() % 1000;
    Bytes ours(len), theirs(len);
    ChachaXor(std::span<const uint8_t, 32>(key.data(), 32), std::span<const uint8_t, 12>(nonce.data(), 12),
              counter, 20, plain, ours);
    // An empty vector may have a null data pointer, so the library is called only when there is
    // something to XOR.
    if (len > 0) {
      crypto_stream_chacha20_ietf_xor_ic(theirs.data(), plain.data(), len, nonce.data(), counter, key.data());
    }
    EXPECT_EQ(ours, theirs) << len;
    // Comparing sealed messages covers the tag, its key and its padding as well, which the
    // keystream comparison above cannot see.
    auto mine = NewChachaPoly1305(key, 20);
    auto lib = NewChacha20Poly1305(key);
    ASSERT_TRUE(mine && lib);
    EXPECT_EQ(SealOrDie(**mine, nonce, aad, plain), SealOrDie(**lib, nonce, aad, plain)) << len;
  }
}

// The RFC 8439 AEAD example through our core at 20 rounds, as chacha8-ietf-poly1305 runs it at 8.
TEST(ChachaKeystream, TwentyRoundAeadMatchesRfc8439) {
  for (auto& v : testutil::ReadVectors("chacha20-poly1305.txt")) {
    if (v["cipher"] != "chacha20-ietf-poly1305") continue;
    auto a = NewChachaPoly1305(Hex(v["key"]), 20);
    ASSERT_TRUE(a);
    EXPECT_EQ(ToHex(SealOrDie(**a, Hex(v["nonce"]), Hex(v["aad"]), Hex(v["plain"]))), v["sealed"]);
  }
}

// RFC 4503 writes each key, IV and 16-byte keystream block most significant byte first; in bytes,
// as the cipher takes and gives them, byte 0 is the least significant.
Bytes Reversed(Bytes b, size_t unit) {
  // Reverses inside each unit and keeps the order of the units: with a unit of 4, 00 01 02 03 04
  // 05 06 07 becomes 03 02 01 00 07 06 05 04. A tail shorter than a unit stays as it is, and empty
  // input stays empty.
  for (size_t i = 0; i + unit <= b.size(); i += unit) std::reverse(b.begin() + i, b.begin() + i + unit);
  return b;
}

TEST(RabbitKeystream, Rfc4503Vectors) {
  for (auto& v : testutil::ReadVectors("rabbit.txt")) {
    SCOPED_TRACE("key " + v["key"] + " iv " + v["iv"]);
    const Bytes key = Reversed(Hex(v["key"]), 16), iv = Reversed(Hex(v["iv"]), 8);
    const std::span<const uint8_t, 16> k(key.data(), 16);
    // A vector without an IV needs the constructor that takes only the key, so the object is built
    // once that is known.
    std::optional<Rabbit> r;
    if (iv.empty()) {
      r.emplace(k);
    } else {
      r.emplace(k, std::span<const uint8_t, 8>(iv.data(), 8));
    }
    // Taken in uneven pieces: the keystream must not depend on how it is asked for.
    Bytes stream(Hex(v["stream"]).size());
    std::span<uint8_t> rest(stream);
    // The pieces end at bytes 1, 21 and 24: a 16-byte block is left partly used, then crossed,
    // then resumed in the middle of the next. The remainder follows in one call, so each vector's
    // stream must be at least 24 bytes long.
    for (size_t piece : {1, 20, 3}) {
      r->Xor(rest.first(piece), rest.first(piece));
      rest = rest.subspan(piece);
    }
    r->Xor(rest, rest);
    EXPECT_EQ(ToHex(Reversed(stream, 16)), v["stream"]);
  }
}

// The layout docs/ciphers.md promises peers, rebuilt from its parts: the Poly1305 key from keystream
// bytes 0-31, the message from byte 32 on, the tag over padded AAD, ciphertext and both lengths.
TEST(RabbitPoly1305, LayoutFromItsParts) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes key = Hex("912813292e3d36fe3bfc62f1dc51c3ac"), nonce = Hex("a6eb561ad2f41727");
  const Bytes aad = Hex("0102030405"), plain(70, 0x42);
  Rabbit r(std::span<const uint8_t, 16>(key.data(), 16), std::span<const uint8_t, 8>(nonce.data(), 8));
  Bytes stream(32 + plain.size());
  r.Xor(stream, stream);
  Bytes mac_input = aad;
  // Pads the 5 AAD bytes with zeros to one 16-byte block, so the ciphertext starts at offset 16.
  mac_input.resize(16);
  for (size_t i = 0; i < plain.size(); ++i) mac_input.push_back(plain[i] ^ stream[32 + i]);
  // Copied before the padding below is added, so the expected output holds just the 70 real
  // ciphertext bytes.
  const Bytes ct(mac_input.begin() + 16, mac_input.end());
  // 70 bytes of ciphertext round up to 80, the next multiple of 16, which makes 96 bytes with the
  // AAD block.
  mac_input.resize(16 + 80);
  for (uint64_t len : {aad.size(), plain.size()}) {
    // Each length is written as 8 bytes, least significant first: 5 gives 05 and 70 gives 46 in
    // hex, each followed by seven zero bytes. The MAC input ends at 112 bytes.
    for (int b = 0; b < 8; ++b) mac_input.push_back(static_cast<uint8_t>(len >> (8 * b)));
  }
  Bytes want = ct;
  want.resize(ct.size() + 16);
  // The tag goes right behind the ciphertext. Passing the start of the stream as the key uses its
  // first 32 bytes, which the message was not XORed with.
  crypto_onetimeauth_poly1305(want.data() + ct.size(), mac_input.data(), mac_input.size(), stream.data());
  auto a = NewAead("rabbit128-poly1305", key);
  ASSERT_TRUE(a);
  EXPECT_EQ(ToHex(SealOrDie(**a, nonce, aad, plain)), ToHex(want));
}

TEST(Polyval, Rfc8452ExampleAndPortableMatchesClmul) {
  // at(0) throws on an empty list, so a vector file that yields nothing fails the test instead of
  // passing unchecked.
  auto v = testutil::ReadVectors("polyval.txt").at(0);
  const Bytes h = Hex(v["h"]);
  BothPaths([&] {
    Polyval p(std::span<const uint8_t, 16>(h.data(), 16));
    p.Update(Hex(v["x"]));
    auto sum = p.Sum();
    EXPECT_EQ(ToHex(sum), v["sum"]);
  });
  std::mt19937 rng(3);
  // The first four are whole numbers of blocks (1, 3, 4 and 5); 200 is twelve blocks and a half,
  // which brings in a partial last block.
  for (size_t len : {16, 48, 64, 80, 200}) {
    const Bytes key = Random(rng, 16), data = Random(rng, len);
    std::array<uint8_t, 16> sums[2];
    // BothPaths is not used here because the two sums must outlive their passes to be compared:
    // index 0 is accelerated, index 1 portable.
    for (int path = 0; path < 2; ++path) {
      SetAccelerationForTest(path == 0);
      Polyval p(std::span<const uint8_t, 16>(key.data(), 16));
      p.Update(data);
      sums[path] = p.Sum();
    }
    SetAccelerationForTest(true);
    EXPECT_EQ(sums[0], sums[1]) << len;
  }
}

TEST(AesRound, DraftVector) {
  auto v = testutil::ReadVectors("aes-round.txt").at(0);
  const Bytes in = Hex(v["in"]), rk = Hex(v["rk"]);
  // AES has the same result on either path, so both are held to the one expected output.
  BothPaths([&] {
    auto out = AesRoundForTest(std::span<const uint8_t, 16>(in.data(), 16),
                               std::span<const uint8_t, 16>(rk.data(), 16));
    EXPECT_EQ(ToHex(out), v["out"]);
  });
}

// What every AEAD of the registry must do, whatever computes it.
class EveryAead : public testing::TestWithParam<AeadKind> {};

TEST_P(EveryAead, RoundTripsInPlaceAndAtRaggedLengths) {
  const AeadKind& kind = GetParam();
  BothPaths([&] {
    std::mt19937 rng(11);
    const Bytes key = Random(rng, kind.key_size);
    auto a = NewAead(kind.name, key);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ((*a)->NonceSize(), kind.nonce_size);
    EXPECT_EQ((*a)->TagSize(), kind.tag_size);
    // Lengths on and beside the 16, 32, 64 and 256-byte boundaries, where block and multi-block
    // loops hand over to their tails, then long messages with ragged ends.
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 257, 4099, 16383, 65536 + 7}) {
      SCOPED_TRACE(len);
      // A new nonce for each length, since the key stays the same. The AAD length varies from 0 to
      // 40, for example 40 for 4099 and 24 for 16383.
      const Bytes nonce = Random(rng, kind.nonce_size), aad = Random(rng, len % 41);
      const Bytes plain = Random(rng, len);
      const Bytes sealed = SealOrDie(**a, nonce, aad, plain);
      ASSERT_EQ(sealed.size(), len + kind.tag_size);
      Bytes out(len);
      auto n = (*a)->Open(nonce, aad, sealed, out);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, len);
      EXPECT_EQ(out, plain);

      // In place: the plaintext at the start of the buffer, the tag after it.
      Bytes buf = plain;
      // Grown after the copy, so the plaintext keeps its place at the front and the tag has room
      // behind it.
      buf.resize(len + kind.tag_size);
      ASSERT_TRUE((*a)->Seal(nonce, aad, std::span(buf).first(len), buf));
      // Must be compared before the next call, which decrypts over the ciphertext in this same
      // buffer.
      EXPECT_EQ(buf, sealed);
      ASSERT_TRUE((*a)->Open(nonce, aad, buf, std::span(buf).first(len)));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
    }
  });
}

TEST_P(EveryAead, RefusesTamperingAndReleasesNoPlaintext) {
  const AeadKind& kind = GetParam();
  BothPaths([&] {
    std::mt19937 rng(5);
    const Bytes key = Random(rng, kind.key_size), nonce = Random(rng, kind.nonce_size);
    const Bytes aad = Random(rng, 13);
    // 0x5c differs from both values the check below accepts, 0xaa and 0, so a leaked plaintext
    // byte cannot pass for an untouched or wiped one.
    const Bytes plain(300, 0x5c);
    auto a = NewAead(kind.name, key);
    ASSERT_TRUE(a);
    const Bytes sealed = SealOrDie(**a, nonce, aad, plain);
    // Opens altered input into a marked buffer and reports whether it failed with ErrOpen. The
    // buffer size is computed by subtraction, so `s` must be at least one tag long.
    auto refused = [&](const Bytes& n, const Bytes& ad, const Bytes& s) {
      Bytes out(s.size() - kind.tag_size, 0xaa);
      const bool failed = IsError((*a)->Open(n, ad, s, out), ErrOpen);
      // Left as it was, or wiped: no plaintext byte reaches the caller.
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t c) { return c == 0xaa || c == 0; }));
      return failed;
    };
    // The first and a middle ciphertext byte, then the first and last tag byte: offsets 0, 150,
    // 300 and 315 with a 16-byte tag.
    for (size_t i : {size_t{0}, size_t{150}, sealed.size() - kind.tag_size, sealed.size() - 1}) {
      Bytes bad = sealed;
      bad[i] ^= 1;
      EXPECT_TRUE(refused(nonce, aad, bad)) << "byte " << i;
    }
    Bytes other = nonce;
    other[0] ^= 1;
    EXPECT_TRUE(refused(other, aad, sealed));
    EXPECT_TRUE(refused(nonce, Bytes(aad.begin(), aad.end() - 1), sealed));
    // Cut short, or shorter than a tag.
    EXPECT_TRUE(refused(nonce, aad, Bytes(sealed.begin(), sealed.end() - 1)));
    Bytes out(1);
    // Called directly, since the subtraction in `refused` would wrap around for input shorter than
    // a tag.
    EXPECT_TRUE(IsError((*a)->Open(nonce, aad, Bytes(kind.tag_size - 1), out), ErrOpen));

    // The same object seals a second message as a fresh one does: no state carries over.
    const Bytes second = Random(rng, 77);
    auto fresh = NewAead(kind.name, key);
    // By now `a` has done one seal and eight refused opens, so leftovers from either would show as
    // a difference from the fresh object.
    EXPECT_EQ(SealOrDie(**a, nonce, {}, second), SealOrDie(**fresh, nonce, {}, second));
    // Only the nonce differs here, which rules out a cipher that ignores it after keying.
    EXPECT_NE(SealOrDie(**a, other, {}, second), SealOrDie(**fresh, nonce, {}, second));
  });
}

TEST_P(EveryAead, RejectsBadSizes) {
  const AeadKind& kind = GetParam();
  EXPECT_FALSE(NewAead(kind.name, Bytes(kind.key_size + 1)));
  // Calls the factory without the registry's own length check, so it has to refuse by itself. One
  // byte less, such as 23 for aes-192-gcm, is not the size of a sibling variant either.
  EXPECT_FALSE(kind.make(Bytes(kind.key_size - 1)));
  EXPECT_FALSE(kind.make(Bytes{}));
  auto a = NewAead(kind.name, Bytes(kind.key_size, 7));
  ASSERT_TRUE(a);
  const Bytes plain(10);
  Bytes out(10 + kind.tag_size);
  EXPECT_FALSE((*a)->Seal(Bytes(kind.nonce_size + 1), {}, plain, out));
  // One byte short of ciphertext plus tag must be an error, not a cut tag.
  EXPECT_FALSE((*a)->Seal(Bytes(kind.nonce_size), {}, plain, std::span(out).first(out.size() - 1)));
  // This good seal fills `out` for the opens below, so each of them has a size as its only reason
  // to fail.
  ASSERT_TRUE((*a)->Seal(Bytes(kind.nonce_size), {}, plain, out));
  // One byte less than the ten-byte message needs.
  Bytes back(9);
  EXPECT_FALSE((*a)->Open(Bytes(kind.nonce_size), {}, out, back));
  Bytes enough(10);
  EXPECT_FALSE((*a)->Open(Bytes(kind.nonce_size - 1), {}, out, enough));
}

// Takes its parameters from the registry table, so a new row there gets these tests without a
// change here.
INSTANTIATE_TEST_SUITE_P(Registry, EveryAead, testing::ValuesIn(AeadKinds().begin(), AeadKinds().end()),
                         [](const testing::TestParamInfo<AeadKind>& info) {
                           std::string name(info.param.name);
                           // gtest accepts only letters, digits and underscores in these names:
                           // aes-128-gcm becomes aes_128_gcm.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(AeadRegistry, NamesAndUnknownCiphers) {
  // Spelled out, because the suite driven by the table would not notice that one of these names
  // was dropped or changed.
  for (const char* name : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-ccm", "aes-192-ccm",
                           "aes-256-ccm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                           "xchacha8-ietf-poly1305", "chacha8-ietf-poly1305", "aes-128-gcm-siv",
                           "aes-256-gcm-siv", "rabbit128-poly1305", "aegis-128l", "aegis-256"}) {
    EXPECT_NE(FindAead(name), nullptr) << name;
  }
  EXPECT_EQ(FindAead("AES-128-GCM"), nullptr);
  auto r = NewAead("rc4-md5", Bytes(16));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cipher not supported");
  // 32 bytes would suit aes-256-gcm, which has the same factory, so the refusal has to come from
  // the size listed for the name.
  EXPECT_EQ(NewAead("aes-128-gcm", Bytes(32)).error().Text(), "crypto: invalid key size");
}

// The name keeps an 8 that peers never took literally: the 20-round construction on the wire.
TEST(AeadRegistry, XChacha8IsTwentyRoundXChacha) {
  const Bytes key(32, 1), nonce(24, 2), plain(100, 3);
  auto eight = NewAead("xchacha8-ietf-poly1305", key);
  auto twenty = NewAead("xchacha20-ietf-poly1305", key);
  ASSERT_TRUE(eight && twenty);
  EXPECT_EQ(SealOrDie(**eight, nonce, {}, plain), SealOrDie(**twenty, nonce, {}, plain));
}

TEST(NonceCounterTest, CountsLittleEndianAndStopsBeforeWrapping) {
  NonceCounter n(12);
  EXPECT_EQ(ToHex(n.Value()), "000000000000000000000000");
  ASSERT_TRUE(n.Increment());
  EXPECT_EQ(ToHex(n.Value()), "010000000000000000000000");
  // The value is 1 here; 255 more steps make 256, which carries into the second byte and gives 00
  // 01.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(n.Increment());
  EXPECT_EQ(ToHex(n.Value()), "000100000000000000000000");

  // Two bytes make the end reachable: 65535 steps from zero arrive at ffff, the last value.
  NonceCounter small(2);
  for (int i = 0; i < 65535; ++i) ASSERT_TRUE(small.Increment());
  EXPECT_EQ(ToHex(small.Value()), "ffff");
  EXPECT_TRUE(IsError(small.Increment(), ErrNonceExhausted));
  // Asked twice to show that the refusal lasts. The value must stay at ffff, since going on to
  // 0000 would repeat a nonce.
  EXPECT_TRUE(IsError(small.Increment(), ErrNonceExhausted));
  EXPECT_EQ(ToHex(small.Value()), "ffff");
}

}  // namespace
}  // namespace lib::crypto
