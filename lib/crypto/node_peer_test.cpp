// ML-KEM-768 and HPKE against independent implementations: @noble/post-quantum and hpke-js, run by
// nodejs from test/node/pqhpke (installed by scripts/setup.sh).
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "lib/crypto/crypto_testutil.h"
#include "lib/crypto/hpke.h"
#include "lib/crypto/mlkem.h"
#include "test/kit/child.h"
#include "test/kit/temp_dir.h"

namespace lib::crypto {
namespace {

using nlohmann::json;
using testutil::Hex;
using testutil::ToHex;

// A string of the peer's or the vector file's JSON; "<missing>" when it is not one.
std::string Text(const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : "<missing>"; }

// Runs the reference peer over `tasks` and returns its results, one per task.
json RunPeer(const json& tasks) {
  const std::string dir = testutil::SourceDir() + "/test/node/pqhpke";
  // Checked before node starts, so a missing package is reported by name instead of as a peer that
  // gives no answer.
  for (const char* module :
       {"@noble/post-quantum", "@hpke/core", "@hpke/dhkem-x25519", "@hpke/chacha20poly1305"}) {
    if (!std::filesystem::exists(dir + "/node_modules/" + module)) {
      // ADD_FAILURE does not return by itself, and the fatal ASSERT macros cannot be used in a
      // function with a result. The empty array returned here then trips the callers' ASSERT on
      // the result count.
      ADD_FAILURE() << module << " is not installed under " << dir << " (run scripts/setup.sh)";
      return json::array();
    }
  }
  // Declared before the child, so it is destroyed after it; the peer gets the task file by path.
  testkit::TempDir tmp;
  const auto file = tmp.Write("tasks.json", tasks.dump());
  testkit::Child node;
  if (!node.Start({"/usr/bin/env", "node", dir + "/peer.mjs", file.string()})) {
    ADD_FAILURE() << "cannot start node";
    return json::array();
  }
  // The peer answers with a single line holding the JSON array for the whole batch, so one read is
  // enough.
  const std::string line = node.ReadLine();
  if (line.empty()) {
    ADD_FAILURE() << "the node peer gave no answer";
    return json::array();
  }
  json results = json::parse(line);
  EXPECT_EQ(results.size(), tasks.size());
  return results;
}

// Returns n bytes from OpenSSL's generator, whose success value is 1. The check is an EXPECT
// because this function returns a value.
std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
  return out;
}

// Runs each seed set through both implementations and compares keys, ciphertexts and secrets byte
// for byte. Deterministic calls make that possible; two further tasks cover each side's own
// randomness.
TEST(NodePeer, MlKem768MatchesNoble) {
  struct Seeds {
    std::vector<uint8_t> d, z, m;
  };
  // Two extreme patterns and four random sets make six in all.
  std::vector<Seeds> seeds{
      {std::vector<uint8_t>(32, 0), std::vector<uint8_t>(32, 0), std::vector<uint8_t>(32, 0)},
      {std::vector<uint8_t>(32, 0xff), std::vector<uint8_t>(32, 0xff), std::vector<uint8_t>(32, 0xff)}};
  for (int i = 0; i < 4; ++i) seeds.push_back({Random(32), Random(32), Random(32)});

  // Our side of one seed set, kept until the peer has answered the whole batch. `rejected` is the
  // secret our key gives for `tampered`.
  struct Ours {
    MlKem768DecapsulationKey key;
    MlKem768Encapsulation enc;
    std::vector<uint8_t> tampered;
    MlKemSharedSecret rejected;
  };
  std::vector<Ours> ours;
  json tasks = json::array();
  for (size_t i = 0; i < seeds.size(); ++i) {
    auto key = MlKem768DecapsulationKey::FromSeed(seeds[i].d, seeds[i].z);
    ASSERT_TRUE(key);
    auto enc = MlKem768EncapsulateDerand(key->EncapsulationKey(), seeds[i].m);
    ASSERT_TRUE(enc);
    std::vector<uint8_t> tampered(enc->ciphertext.begin(), enc->ciphertext.end());
    // Moves the flipped bit with the set: set 0 changes bit 0 of byte 0, set 1 bit 1 of byte 197,
    // set 5 bit 5 of byte 985. Both parts of the ciphertext are reached.
    tampered[(i * 197) % tampered.size()] ^= static_cast<uint8_t>(1 << (i % 8));
    auto rejected = key->Decapsulate(tampered);
    ASSERT_TRUE(rejected);
    // Three tasks per set, in this order. Results are matched by position alone: set i owns 3i
    // (key generation), 3i + 1 (encapsulation) and 3i + 2 (decapsulation), so a task added here
    // shifts the indexes below.
    tasks.push_back({{"op", "mlkem_keygen"}, {"d", ToHex(seeds[i].d)}, {"z", ToHex(seeds[i].z)}});
    tasks.push_back(
        {{"op", "mlkem_encaps"}, {"ek", ToHex(key->EncapsulationKey())}, {"m", ToHex(seeds[i].m)}});
    tasks.push_back({{"op", "mlkem_decaps"}, {"dk", ToHex(key->Bytes())}, {"ct", ToHex(tampered)}});
    // The moves come last, after the tasks have taken their hex copies.
    ours.push_back({std::move(*key), std::move(*enc), std::move(tampered), *rejected});
  }
  // Their randomness: a key pair and an encapsulation made by noble, decapsulated here; ours the other way.
  tasks.push_back({{"op", "mlkem_random"}});
  // Index 2 is the first random set, after the two fixed patterns.
  auto to_them = MlKem768Encapsulate(ours[2].key.EncapsulationKey());
  ASSERT_TRUE(to_them);
  tasks.push_back(
      {{"op", "mlkem_decaps"}, {"dk", ToHex(ours[2].key.Bytes())}, {"ct", ToHex(to_them->ciphertext)}});

  const json results = RunPeer(tasks);
  // Stops before any indexing when the peer failed and the array is empty. A full run has 6 * 3 +
  // 2 = 20 results.
  ASSERT_EQ(results.size(), tasks.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(results[3 * i]["ek"]), ToHex(ours[i].key.EncapsulationKey()));
    EXPECT_EQ(Text(results[3 * i]["dk"]), ToHex(ours[i].key.Bytes()));
    EXPECT_EQ(Text(results[3 * i + 1]["ct"]), ToHex(ours[i].enc.ciphertext));
    EXPECT_EQ(Text(results[3 * i + 1]["ss"]), ToHex(ours[i].enc.shared_secret));
    // Both sides must derive the same rejection secret. The next check makes sure it is not the
    // real one, which would mean that the tampering went unnoticed.
    EXPECT_EQ(Text(results[3 * i + 2]["ss"]), ToHex(ours[i].rejected));
    EXPECT_NE(Text(results[3 * i + 2]["ss"]), ToHex(ours[i].enc.shared_secret));
  }
  // The results after the six sets: index 18 is noble's own key pair and encapsulation, index 19
  // its decapsulation of `to_them`.
  const json& theirs = results[3 * ours.size()];
  auto their_key = MlKem768DecapsulationKey::FromBytes(Hex(theirs["dk"].get<std::string>()));
  ASSERT_TRUE(their_key);
  EXPECT_EQ(ToHex(their_key->EncapsulationKey()), Text(theirs["ek"]));
  auto secret = their_key->Decapsulate(Hex(theirs["ct"].get<std::string>()));
  ASSERT_TRUE(secret);
  EXPECT_EQ(ToHex(*secret), Text(theirs["ss"]));
  EXPECT_EQ(Text(results[3 * ours.size() + 1]["ss"]), ToHex(to_them->shared_secret));
}

// For each suite, compares the derived key pair, then sends messages and exported secrets in both
// directions. Encapsulation is randomized, so ciphertexts are not compared; each side opens what
// the other sealed.
TEST(NodePeer, HpkeMatchesHpkeJs) {
  const std::vector<HpkeSuite> suites{
      {HpkeKem::kDhkemX25519HkdfSha256, HpkeKdf::kHkdfSha256, HpkeAead::kAes128Gcm},
      {HpkeKem::kDhkemX25519HkdfSha256, HpkeKdf::kHkdfSha256, HpkeAead::kAes256Gcm},
      {HpkeKem::kDhkemX25519HkdfSha256, HpkeKdf::kHkdfSha256, HpkeAead::kChaCha20Poly1305},
      {HpkeKem::kDhkemX25519HkdfSha256, HpkeKdf::kHkdfSha384, HpkeAead::kAes256Gcm},
      {HpkeKem::kDhkemX25519HkdfSha256, HpkeKdf::kHkdfSha512, HpkeAead::kExportOnly},
      {HpkeKem::kDhkemP256HkdfSha256, HpkeKdf::kHkdfSha256, HpkeAead::kAes128Gcm},
      {HpkeKem::kDhkemP256HkdfSha256, HpkeKdf::kHkdfSha512, HpkeAead::kChaCha20Poly1305},
  };
  // Contexts are hex. 77 bytes is more than one hash output for each KDF used here (32, 48 or 64
  // bytes), so the expansion has to join several blocks; 32 bytes fits in one.
  const json exports =
      json::array({{{"context", ""}, {"length", 32}}, {{"context", "0102"}, {"length", 77}}});
  // Paired by index with `aads`. An empty plaintext and an empty aad sit in different pairs, so
  // each is tried beside a non-empty partner.
  const std::vector<std::vector<uint8_t>> plains{testutil::BytesOf("first message"), {}, Random(1000)};
  const std::vector<std::vector<uint8_t>> aads{testutil::BytesOf("aad"), Random(5), {}};

  struct Ours {
    HpkeSuite suite;
    HpkeKeyPair keys;
    std::vector<uint8_t> ikm, info, enc;
    std::vector<std::vector<uint8_t>> sealed, exported;
  };
  std::vector<Ours> ours;
  json tasks = json::array();
  for (const HpkeSuite& suite : suites) {
    // The two random values are `ikm` (40 bytes) and `info` (20 bytes); the empty ones are filled
    // in below.
    Ours o{suite, {}, Random(40), Random(20), {}, {}, {}};
    auto keys = HpkeDeriveKeyPair(suite.kem, o.ikm);
    ASSERT_TRUE(keys);
    o.keys = std::move(*keys);
    auto sender = HpkeSetupBaseS(suite, o.keys.public_key, o.info);
    ASSERT_TRUE(sender);
    o.enc = sender->enc;
    json pts = json::array(), aad_list = json::array(), cts = json::array();
    // An export-only suite cannot seal. Its lists stay empty, so the message loops below run zero
    // times and only keys and exports are compared.
    if (suite.aead != HpkeAead::kExportOnly) {
      for (size_t i = 0; i < plains.size(); ++i) {
        // The nonce depends on the message's sequence number in the context, so the receiver must
        // open the messages in the order they are sealed here.
        auto sealed = sender->context.Seal(aads[i], plains[i]);
        ASSERT_TRUE(sealed);
        o.sealed.push_back(*sealed);
        pts.push_back(ToHex(plains[i]));
        aad_list.push_back(ToHex(aads[i]));
        cts.push_back(ToHex(*sealed));
      }
    }
    for (const auto& e : exports) {
      auto x = sender->context.Export(Hex(e["context"].get<std::string>()), e["length"]);
      ASSERT_TRUE(x);
      o.exported.push_back(*x);
    }
    // The enum values go to the peer as plain numbers, so they must be the identifiers it expects.
    const json ids = {{"kem", static_cast<int>(suite.kem)},
                      {"kdf", static_cast<int>(suite.kdf)},
                      {"aead", static_cast<int>(suite.aead)}};
    // Again three tasks per suite: derive at 3s, open at 3s + 1, seal at 3s + 2.
    tasks.push_back({{"op", "hpke_derive"}, {"kem", ids["kem"]}, {"ikm", ToHex(o.ikm)}});
    json open = ids;
    // The opening side gets the private key and our `enc`, while the sealing task below gets only
    // the public key and makes its own `enc`.
    open.update({{"op", "hpke_open"},
                 {"sk", ToHex(o.keys.private_key)},
                 {"enc", ToHex(o.enc)},
                 {"info", ToHex(o.info)},
                 {"aad", aad_list},
                 {"ct", cts},
                 {"exports", exports}});
    tasks.push_back(open);
    json seal = ids;
    seal.update({{"op", "hpke_seal"},
                 {"pk", ToHex(o.keys.public_key)},
                 {"info", ToHex(o.info)},
                 {"aad", aad_list},
                 {"pt", pts},
                 {"exports", exports}});
    tasks.push_back(seal);
    ours.push_back(std::move(o));
  }

  const json results = RunPeer(tasks);
  ASSERT_EQ(results.size(), tasks.size());
  for (size_t s = 0; s < ours.size(); ++s) {
    const Ours& o = ours[s];
    SCOPED_TRACE(testing::Message() << static_cast<int>(o.suite.kem) << "/" << static_cast<int>(o.suite.kdf)
                                    << "/" << static_cast<int>(o.suite.aead));
    const json& derived = results[3 * s];
    // Derivation is deterministic: the same `ikm` has to give the same pair on both sides.
    EXPECT_EQ(Text(derived["sk"]), ToHex(o.keys.private_key));
    EXPECT_EQ(Text(derived["pk"]), ToHex(o.keys.public_key));

    // Sealed here, opened there.
    const json& opened = results[3 * s + 1];
    // The sizes must agree before the elements are indexed; for the export-only suite both are 0.
    ASSERT_EQ(opened["pt"].size(), o.sealed.size());
    for (size_t i = 0; i < o.sealed.size(); ++i) EXPECT_EQ(Text(opened["pt"][i]), ToHex(plains[i])) << i;
    for (size_t i = 0; i < o.exported.size(); ++i)
      EXPECT_EQ(Text(opened["exports"][i]), ToHex(o.exported[i])) << i;

    // Sealed there, opened here.
    const json& sealed = results[3 * s + 2];
    // The key schedule takes in the shared secret, the suite and `info`; a difference in any of
    // them would make the opens below fail.
    auto receiver =
        HpkeSetupBaseR(o.suite, Hex(sealed["enc"].get<std::string>()), o.keys.private_key, o.info);
    ASSERT_TRUE(receiver);
    for (size_t i = 0; i < sealed["ct"].size(); ++i) {
      // One context opens the whole list, so this also checks that both sides advance the sequence
      // number alike.
      auto plain = receiver->Open(aads[i], Hex(sealed["ct"][i].get<std::string>()));
      ASSERT_TRUE(plain) << i;
      EXPECT_EQ(ToHex(*plain), ToHex(plains[i])) << i;
    }
    for (size_t i = 0; i < exports.size(); ++i) {
      // Exports come from the exporter secret, not from the message count, so they can be taken
      // after the opens and, for the export-only suite, without any.
      auto x = receiver->Export(Hex(exports[i]["context"].get<std::string>()), exports[i]["length"]);
      ASSERT_TRUE(x);
      EXPECT_EQ(Text(sealed["exports"][i]), ToHex(*x)) << i;
    }
  }
}

}  // namespace
}  // namespace lib::crypto
