/*
 * Checks HPKE base mode from both ends. Known-answer vectors pin the derived keys, the
 * encapsulated key, the ciphertexts and the exports, and fresh-key round trips run the
 * combinations of KEM, KDF and AEAD. Sender and recipient contexts each carry a sequence number
 * that a successful Seal or Open advances, so the order of those calls within a test is part of
 * what it checks. The remaining tests cover refused keys and limits, and a sender context that is
 * moved between two messages.
 */
#include "lib/crypto/hpke.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lib/crypto/aes.h"
#include "lib/crypto/crypto_testutil.h"

namespace lib::crypto {
namespace {

using testutil::Hex;
using testutil::ToHex;

// A string of the peer's or the vector file's JSON; "<missing>" when it is not one.
std::string Text(const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : "<missing>"; }

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. With the file missing the text is empty and parse throws, so no test runs on an empty
// document.
nlohmann::json LoadVectors() {
  std::ifstream in(testutil::SourceDir() + "/lib/crypto/testdata/hpke_rfc9180_base.json");
  EXPECT_TRUE(in) << "vector file missing";
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST(Hpke, Rfc9180BaseModeVectors) {
  // Takes a copy: the document is a temporary, and a reference into it would dangle after this
  // statement.
  const auto vectors = LoadVectors()["vectors"];
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto suite = HpkeSuiteFromIds(v["kem_id"], v["kdf_id"], v["aead_id"]);
    ASSERT_TRUE(suite);
    auto ephemeral = HpkeDeriveKeyPair(suite->kem, Hex(v["ikmE"].get<std::string>()));
    auto recipient = HpkeDeriveKeyPair(suite->kem, Hex(v["ikmR"].get<std::string>()));
    ASSERT_TRUE(ephemeral && recipient);
    EXPECT_EQ(ToHex(ephemeral->private_key), Text(v["skEm"]));
    EXPECT_EQ(ToHex(ephemeral->public_key), Text(v["pkEm"]));
    EXPECT_EQ(ToHex(recipient->private_key), Text(v["skRm"]));
    // The lookup must be guarded, since operator[] on a const JSON object requires the key to
    // exist.
    if (v.contains("pkRm")) {
      EXPECT_EQ(ToHex(recipient->public_key), Text(v["pkRm"]));
    }

    const auto info = Hex(v["info"].get<std::string>());
    // Uses the same ikmE as `ephemeral` above, so the encapsulated key is reproducible and can be
    // compared with the vector.
    auto sender =
        HpkeSetupBaseSDerand(*suite, recipient->public_key, info, Hex(v["ikmE"].get<std::string>()));
    ASSERT_TRUE(sender);
    EXPECT_EQ(ToHex(sender->enc), Text(v["enc"]));
    auto receiver = HpkeSetupBaseR(*suite, sender->enc, recipient->private_key, info);
    ASSERT_TRUE(receiver);
    // Neither context can skip a number, so the entries have to be consecutive messages starting
    // at sequence 0.
    for (const auto& e : v["encryptions"]) {
      const auto aad = Hex(e["aad"].get<std::string>());
      auto ct = sender->context.Seal(aad, Hex(e["pt"].get<std::string>()));
      ASSERT_TRUE(ct);
      EXPECT_EQ(ToHex(*ct), Text(e["ct"]));
      // Opens the ciphertext from the vector, not `ct`, so the recipient is checked independently
      // of what the sender produced.
      auto pt = receiver->Open(aad, Hex(e["ct"].get<std::string>()));
      ASSERT_TRUE(pt);
      EXPECT_EQ(ToHex(*pt), Text(e["pt"]));
    }
    // Exports do not depend on the sequence number, so they still match after the messages above.
    for (const auto& x : v["exports"]) {
      const auto context = Hex(x["exporter_context"].get<std::string>());
      auto a = sender->context.Export(context, x["L"]);
      auto b = receiver->Export(context, x["L"]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(ToHex(*a), Text(x["exported_value"]));
      EXPECT_EQ(ToHex(*b), Text(x["exported_value"]));
    }
  }
}

// Every suite built here, sender to recipient with fresh keys: sequence numbers advance together, a
// forged message fails without costing the recipient its place, exports agree.
TEST(Hpke, EverySuiteRoundTrips) {
  // 2 KEMs, 3 KDFs and 4 AEADs give 24 suites, 6 of them export-only.
  for (auto kem : {HpkeKem::kDhkemX25519HkdfSha256, HpkeKem::kDhkemP256HkdfSha256}) {
    for (auto kdf : {HpkeKdf::kHkdfSha256, HpkeKdf::kHkdfSha384, HpkeKdf::kHkdfSha512}) {
      for (auto aead :
           {HpkeAead::kAes128Gcm, HpkeAead::kAes256Gcm, HpkeAead::kChaCha20Poly1305, HpkeAead::kExportOnly}) {
        const HpkeSuite suite{kem, kdf, aead};
        SCOPED_TRACE(testing::Message() << static_cast<int>(kem) << "/" << static_cast<int>(kdf) << "/"
                                        << static_cast<int>(aead));
        auto keys = HpkeGenerateKeyPair(kem);
        ASSERT_TRUE(keys);
        EXPECT_EQ(keys->public_key.size(), HpkePublicKeySize(kem));
        const auto info = testutil::BytesOf("info");
        auto sender = HpkeSetupBaseS(suite, keys->public_key, info);
        ASSERT_TRUE(sender);
        auto receiver = HpkeSetupBaseR(suite, sender->enc, keys->private_key, info);
        ASSERT_TRUE(receiver);
        // 100 bytes is longer than any of the hashes (32, 48 and 64 bytes), so HKDF-Expand has to
        // chain 4, 3 or 2 blocks.
        auto exported = sender->context.Export(testutil::BytesOf("ctx"), 100);
        ASSERT_TRUE(exported);
        EXPECT_EQ(*exported, *receiver->Export(testutil::BytesOf("ctx"), 100));
        // Such a suite has no message key: exporting worked above, while Seal and Open must both
        // fail.
        if (aead == HpkeAead::kExportOnly) {
          EXPECT_FALSE(sender->context.Seal({}, testutil::BytesOf("x")));
          EXPECT_FALSE(receiver->Open({}, std::vector<uint8_t>(16)));
          continue;
        }
        auto first = sender->context.Seal(testutil::BytesOf("aad0"), testutil::BytesOf("first"));
        // Sealed before anything is opened, so the sender is two messages ahead while the
        // recipient is still at sequence 0.
        auto second = sender->context.Seal({}, {});
        ASSERT_TRUE(first && second);
        // "first" is 5 bytes, so a 16-byte tag makes 21.
        EXPECT_EQ(first->size(), 5 + HpkeTagSize(aead));
        auto forged = *first;
        // The last byte belongs to the tag, which follows the ciphertext.
        forged.back() ^= 1;
        auto refused = receiver->Open(testutil::BytesOf("aad0"), forged);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().Is(ErrOpen));
        // The tag also covers the aad, so the untouched message fails under another one. If either
        // failed Open had advanced the sequence number, the next call would use the wrong nonce
        // and fail too.
        EXPECT_FALSE(receiver->Open(testutil::BytesOf("aad1"), *first));
        auto opened = receiver->Open(testutil::BytesOf("aad0"), *first);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, testutil::BytesOf("first"));
        // The second message, next in order, opens to its empty plaintext.
        auto empty = receiver->Open({}, *second);
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());
      }
    }
  }
}

TEST(Hpke, RefusesBadKeysAndLimits) {
  const HpkeSuite x25519{HpkeKem::kDhkemX25519HkdfSha256, HpkeKdf::kHkdfSha256, HpkeAead::kAes128Gcm};
  const HpkeSuite p256{HpkeKem::kDhkemP256HkdfSha256, HpkeKdf::kHkdfSha256, HpkeAead::kAes128Gcm};
  auto xkeys = HpkeGenerateKeyPair(x25519.kem);
  auto pkeys = HpkeGenerateKeyPair(p256.kem);
  ASSERT_TRUE(xkeys && pkeys);

  // The first three calls each put one unknown identifier among supported ones, so each field is
  // seen to be checked by itself.
  EXPECT_FALSE(HpkeSuiteFromIds(0x0021, 1, 1));
  EXPECT_FALSE(HpkeSuiteFromIds(0x0020, 4, 1));
  EXPECT_FALSE(HpkeSuiteFromIds(0x0020, 1, 4));
  EXPECT_TRUE(HpkeSuiteFromIds(0x0010, 3, 0xffff));

  auto short_pk = std::vector<uint8_t>(xkeys->public_key.begin(), xkeys->public_key.end() - 1);
  EXPECT_FALSE(HpkeSetupBaseS(x25519, short_pk, {}));
  EXPECT_FALSE(HpkeSetupBaseS(x25519, std::vector<uint8_t>(32, 0), {}));  // small order
  auto off_curve = pkeys->public_key;
  // Byte 64 is the last byte of Y in the 65-byte form 04 || X || Y, so the length and prefix stay
  // valid and only the curve check can refuse the key.
  off_curve[64] ^= 1;
  auto refused = HpkeSetupBaseS(p256, off_curve, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "hpke: invalid public key");
  auto compressed = pkeys->public_key;
  // The prefix now announces a compressed point while the length is still 65; only the
  // uncompressed form is accepted.
  compressed[0] = 0x02;
  EXPECT_FALSE(HpkeSetupBaseS(p256, compressed, {}));

  auto sender = HpkeSetupBaseS(p256, pkeys->public_key, {});
  ASSERT_TRUE(sender);
  // The recipient must apply the same point check to the encapsulated key, which comes from the
  // peer.
  EXPECT_FALSE(HpkeSetupBaseR(p256, off_curve, pkeys->private_key, {}));
  EXPECT_FALSE(HpkeSetupBaseR(p256, sender->enc, std::vector<uint8_t>(32, 0), {}));     // scalar 0
  EXPECT_FALSE(HpkeSetupBaseR(p256, sender->enc, std::vector<uint8_t>(32, 0xff), {}));  // >= n
  EXPECT_FALSE(HpkeSetupBaseR(p256, sender->enc, std::vector<uint8_t>(31, 1), {}));

  // HKDF-Expand numbers its blocks with one byte, so SHA-256 gives at most 255 * 32 = 8160 bytes:
  // 8161 is refused and 8160 still works.
  auto too_long = sender->context.Export({}, 255 * 32 + 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text(), "hpke: export length too large");
  EXPECT_TRUE(sender->context.Export({}, 255 * 32));
}

// The context survives the first message and seals the next under sequence number 1, as ECH's
// second ClientHello after a HelloRetryRequest needs.
TEST(Hpke, ContextKeptAcrossMessagesMatchesFreshSetup) {
  const HpkeSuite suite{HpkeKem::kDhkemX25519HkdfSha256, HpkeKdf::kHkdfSha256, HpkeAead::kAes128Gcm};
  auto keys = HpkeDeriveKeyPair(suite.kem, testutil::BytesOf("recipient ikm of some length"));
  const auto ikm_e = testutil::BytesOf("ephemeral ikm of some length");
  auto a = HpkeSetupBaseSDerand(suite, keys->public_key, {}, ikm_e);
  ASSERT_TRUE(a);
  // Only the context is moved out; `a->enc` stays usable for the recipient below.
  HpkeSenderContext kept = std::move(a->context);
  // The ciphertext is dropped; the call is there to move the context on to sequence 1.
  ASSERT_TRUE(kept.Seal({}, testutil::BytesOf("hello 1")));
  auto second = kept.Seal(testutil::BytesOf("outer 2"), testutil::BytesOf("hello 2"));
  ASSERT_TRUE(second);

  auto receiver = HpkeSetupBaseR(suite, a->enc, keys->private_key, {});
  ASSERT_TRUE(receiver);
  EXPECT_FALSE(receiver->Open(testutil::BytesOf("outer 2"), *second));  // still at sequence 0
  // The same ikm_e gives the same ephemeral key, so `b` starts as `a` did and its first message
  // stands in for the one dropped above. Opening it brings the recipient to sequence 1, where
  // `second` belongs.
  auto b = HpkeSetupBaseSDerand(suite, keys->public_key, {}, ikm_e);
  ASSERT_TRUE(receiver->Open({}, *b->context.Seal({}, testutil::BytesOf("hello 1"))));
  auto opened = receiver->Open(testutil::BytesOf("outer 2"), *second);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, testutil::BytesOf("hello 2"));
}

}  // namespace
}  // namespace lib::crypto
