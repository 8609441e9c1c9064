/*
 * Checks ML-KEM-768 key generation, encapsulation and decapsulation, then the hybrid key exchange
 * that joins it with X25519. Nothing here is compared with outside vectors: results are checked
 * against a second run, the other side of the exchange, or halves computed separately. Fixed byte
 * patterns stand in for randomness where two runs must agree. The refusal tests change one
 * property of a valid input at a time and compare the error text in most cases.
 */
#include "lib/crypto/mlkem.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/crypto/crypto_testutil.h"
#include "lib/crypto/x25519mlkem768.h"

namespace lib::crypto {
namespace {

using testutil::Hex;

// Returns 32 consecutive byte values from `first`, so Seed(100) is 100, 101, ... 131. Different
// starts give different seeds, and the same start repeats a run exactly.
std::vector<uint8_t> Seed(uint8_t first) {
  std::vector<uint8_t> s(32);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

// Decapsulation also succeeds, with a rejection secret, on a ciphertext that does not re-encrypt
// to itself. Success alone proves nothing, so the two secrets are compared.
TEST(MlKem768, RoundTripAndSizes) {
  auto key = MlKem768DecapsulationKey::Generate();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->EncapsulationKey().size(), kMlKem768EncapsulationKeySize);
  EXPECT_EQ(key->Bytes().size(), kMlKem768DecapsulationKeySize);
  for (int i = 0; i < 20; ++i) {
    auto enc = MlKem768Encapsulate(key->EncapsulationKey());
    ASSERT_TRUE(enc);
    auto secret = key->Decapsulate(enc->ciphertext);
    ASSERT_TRUE(secret);
    EXPECT_EQ(testutil::ToHex(*secret), testutil::ToHex(enc->shared_secret));
  }
}

TEST(MlKem768, DeterministicFromSeedsAndEncodingRoundTrips) {
  auto a = MlKem768DecapsulationKey::FromSeed(Seed(1), Seed(100));
  auto b = MlKem768DecapsulationKey::FromSeed(Seed(1), Seed(100));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(testutil::ToHex(a->Bytes()), testutil::ToHex(b->Bytes()));
  // The reloaded key must decapsulate what was encapsulated to the original, which shows that the
  // 2400 bytes carry all the state needed.
  auto again = MlKem768DecapsulationKey::FromBytes(a->Bytes());
  ASSERT_TRUE(again);
  auto enc = MlKem768EncapsulateDerand(a->EncapsulationKey(), Seed(7));
  auto enc2 = MlKem768EncapsulateDerand(a->EncapsulationKey(), Seed(7));
  ASSERT_TRUE(enc && enc2);
  EXPECT_EQ(enc->ciphertext, enc2->ciphertext);
  EXPECT_EQ(testutil::ToHex(*again->Decapsulate(enc->ciphertext)), testutil::ToHex(enc->shared_secret));
}

// A ciphertext that does not re-encrypt to itself gives J(z || c): a different, fixed secret for each
// tampered ciphertext, and another z gives another one.
TEST(MlKem768, TamperedCiphertextGivesImplicitRejection) {
  auto key = MlKem768DecapsulationKey::FromSeed(Seed(1), Seed(100));
  // Same d but another z: the encapsulation key is identical, so the ciphertext made for `key`
  // also belongs to `other_z`, and only the rejection secret differs.
  auto other_z = MlKem768DecapsulationKey::FromSeed(Seed(1), Seed(200));
  auto enc = MlKem768EncapsulateDerand(key->EncapsulationKey(), Seed(7));
  ASSERT_TRUE(key && other_z && enc);
  // Bytes 0 and 500 lie in the first ciphertext part, the compressed vector (bytes 0 to 959); byte
  // 1087 is the last one of the second part (960 to 1087).
  for (size_t pos : {size_t{0}, size_t{500}, kMlKem768CiphertextSize - 1}) {
    auto tampered = enc->ciphertext;
    tampered[pos] ^= 0x01;
    auto s1 = key->Decapsulate(tampered);
    auto s2 = key->Decapsulate(tampered);
    auto s3 = other_z->Decapsulate(tampered);
    ASSERT_TRUE(s1 && s2 && s3);
    EXPECT_NE(testutil::ToHex(*s1), testutil::ToHex(enc->shared_secret)) << pos;
    EXPECT_EQ(testutil::ToHex(*s1), testutil::ToHex(*s2)) << pos;
    EXPECT_NE(testutil::ToHex(*s1), testutil::ToHex(*s3)) << pos;
  }
}

TEST(MlKem768, RefusesMalformedInputs) {
  auto key = MlKem768DecapsulationKey::FromSeed(Seed(1), Seed(100));
  ASSERT_TRUE(key);
  std::vector<uint8_t> ek(key->EncapsulationKey().begin(), key->EncapsulationKey().end());

  struct Case {
    const char* name;
    std::vector<uint8_t> ek;
  };
  std::vector<uint8_t> short_ek(ek.begin(), ek.end() - 1);
  std::vector<uint8_t> long_ek = ek;
  long_ek.push_back(0);
  // The first coefficient set to 0xfff (>= q = 3329): fails the modulus check.
  std::vector<uint8_t> unreduced = ek;
  // Coefficients are packed as 12 bits, low byte first: byte 0 and the low nibble of byte 1 form
  // the first one. The OR leaves the high nibble, which belongs to the second coefficient.
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;
  // The same at q exactly, in the last coefficient of the third polynomial (bits 4..15 of its last 1.5
  // bytes).
  std::vector<uint8_t> at_q = ek;
  // Three polynomials of 384 bytes end at byte 1151; the 32-byte matrix seed follows. 3329 is
  // 0xd01, so its low nibble 1 goes into the high half of byte 1150 and 0xd0 into byte 1151. The
  // mask keeps the neighbouring coefficient's bits.
  at_q[1150] = static_cast<uint8_t>((at_q[1150] & 0x0f) | ((3329 & 0x0f) << 4));
  at_q[1151] = static_cast<uint8_t>(3329 >> 4);
  for (const Case& c : {Case{"short", short_ek}, Case{"long", long_ek}, Case{"empty", {}},
                        Case{"coefficient 4095", unreduced}, Case{"coefficient q", at_q}}) {
    auto enc = MlKem768EncapsulateDerand(c.ek, Seed(7));
    ASSERT_FALSE(enc) << c.name;
    EXPECT_EQ(enc.error().Text(), "mlkem: invalid encapsulation key") << c.name;
  }
  // The largest reduced value, q - 1, passes.
  std::vector<uint8_t> below_q = ek;
  // 3328 is 0xd00: byte 1151 stays 0xd0 and only the nibble in byte 1150 drops from 1 to 0. The
  // accepted and refused keys thus differ in a single bit, pinning the limit exactly.
  below_q[1150] = static_cast<uint8_t>((below_q[1150] & 0x0f) | ((3328 & 0x0f) << 4));
  below_q[1151] = static_cast<uint8_t>(3328 >> 4);
  EXPECT_TRUE(MlKem768EncapsulateDerand(below_q, Seed(7)));

  EXPECT_FALSE(MlKem768EncapsulateDerand(ek, std::vector<uint8_t>(31)));
  EXPECT_FALSE(MlKem768DecapsulationKey::FromSeed(Seed(1), std::vector<uint8_t>(33)));

  std::vector<uint8_t> dk(key->Bytes().begin(), key->Bytes().end());
  EXPECT_FALSE(MlKem768DecapsulationKey::FromBytes(std::span(dk).first(dk.size() - 1)));
  auto bad_hash = dk;
  // The encoding is 1152 bytes of secret vector, 1184 of encapsulation key, 32 of hash and 32 of
  // z, so 2400 - 64 = 2336 is the first hash byte.
  bad_hash[2400 - 64] ^= 1;  // H(ek)
  EXPECT_FALSE(MlKem768DecapsulationKey::FromBytes(bad_hash));
  auto bad_ek = dk;
  bad_ek[1152 + 10] ^= 1;  // the embedded ek no longer matches its hash
  auto refused = MlKem768DecapsulationKey::FromBytes(bad_ek);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "mlkem: invalid decapsulation key");

  // One byte too long is an error, unlike a tampered ciphertext of the right length, which yields
  // a secret.
  auto bad_ct = key->Decapsulate(std::vector<uint8_t>(kMlKem768CiphertextSize + 1));
  ASSERT_FALSE(bad_ct);
  EXPECT_EQ(bad_ct.error().Text(), "mlkem: invalid ciphertext");
}

TEST(X25519MlKem768, ClientAndServerAgree) {
  auto client = X25519MlKem768Client::Generate();
  ASSERT_TRUE(client);
  // 1184 + 32 bytes from the client; the answer below is 1088 + 32 = 1120.
  ASSERT_EQ(client->KeyShare().size(), 1216u);
  auto answer = X25519MlKem768Respond(client->KeyShare());
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->key_share.size(), 1120u);
  auto secret = client->Finish(answer->key_share);
  ASSERT_TRUE(secret);
  EXPECT_EQ(testutil::ToHex(*secret), testutil::ToHex(answer->shared_secret));
}

// The layout: ML-KEM first in the shares and in the secret, X25519 after it.
TEST(X25519MlKem768, LayoutIsMlKemThenX25519) {
  auto x_client = Seed(50), x_server = Seed(90);
  auto client = X25519MlKem768Client::FromSeeds(Seed(1), Seed(100), x_client);
  auto answer = X25519MlKem768RespondDerand(client->KeyShare(), Seed(7), x_server);
  ASSERT_TRUE(client && answer);

  // Recomputes both halves from the same seeds with the separate primitives, so a swapped order in
  // either share or in the secret shows up.
  auto mlkem = MlKem768DecapsulationKey::FromSeed(Seed(1), Seed(100));
  auto enc = MlKem768EncapsulateDerand(mlkem->EncapsulationKey(), Seed(7));
  auto client_pub = X25519PublicKey(x_client);
  auto server_pub = X25519PublicKey(x_server);
  auto dh = X25519(x_client, *server_pub);
  ASSERT_TRUE(enc && dh);
  EXPECT_EQ(testutil::ToHex(client->KeyShare()),
            testutil::ToHex(mlkem->EncapsulationKey()) + testutil::ToHex(*client_pub));
  EXPECT_EQ(testutil::ToHex(answer->key_share),
            testutil::ToHex(enc->ciphertext) + testutil::ToHex(*server_pub));
  EXPECT_EQ(testutil::ToHex(answer->shared_secret),
            testutil::ToHex(enc->shared_secret) + testutil::ToHex(*dh));
}

TEST(X25519MlKem768, RefusesBadPeerShares) {
  auto client = X25519MlKem768Client::Generate();
  ASSERT_TRUE(client);
  std::vector<uint8_t> share(client->KeyShare().begin(), client->KeyShare().end());
  auto short_share = std::vector<uint8_t>(share.begin(), share.end() - 1);
  auto zero_x25519 = share;  // the X25519 half replaced by the point of order 1 (all zero)
  // With an all-zero peer point X25519 gives an all-zero result whatever the private key, so the
  // share must be refused although its length is right.
  std::fill(zero_x25519.end() - 32, zero_x25519.end(), 0);
  auto unreduced = share;
  // The ML-KEM half comes first, so these bytes are its first coefficient, set to 4095.
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;
  for (const auto& bad : {short_share, zero_x25519, unreduced}) {
    auto answer = X25519MlKem768Respond(bad);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Text(), "x25519mlkem768: invalid client key share");
  }

  auto answer = X25519MlKem768Respond(share);
  ASSERT_TRUE(answer);
  auto zero_server = answer->key_share;
  std::fill(zero_server.end() - 32, zero_server.end(), 0);
  // A short share, a zero X25519 half and an empty share must give the same error text. The
  // ciphertext half is not varied, since a changed one leads to implicit rejection, not an error.
  for (const auto& bad : {std::vector<uint8_t>(answer->key_share.begin(), answer->key_share.end() - 1),
                          zero_server, std::vector<uint8_t>{}}) {
    auto secret = client->Finish(bad);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().Text(), "x25519mlkem768: invalid server key share");
  }
}

}  // namespace
}  // namespace lib::crypto
