// The AEADs written in this directory (AEZ, Deoxys-II, LEA-GCM, Ascon): published vectors, the
// behaviour every AEAD shares, and agreement with independent implementations run under nodejs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/crypto/aes.h"
#include "lib/crypto/aes_round.h"
#include "lib/crypto/aez.h"
#include "lib/crypto/gcm.h"
#include "lib/crypto/lea.h"
#include "test/kit/peer.h"
#include "test/kit/temp_dir.h"

namespace lib::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// Test data is looked up under KORVEX_SOURCE_DIR, or under the working directory when the variable
// is unset.
std::string SourcePath(const std::string& rel) {
  const char* root = std::getenv("KORVEX_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + rel;
}

// Takes two digits per byte and drops an odd digit at the end: "abc" gives the single byte 0xab.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes lower-case digits. Tests that compare this text directly with a field of a vector file
// therefore need that field in lower case too.
std::string ToHex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// A vector file: "name=hex" lines, records separated by blank lines, '#' comments.
using Vector = std::map<std::string, std::string>;

// A file that cannot be read is recorded as a failure and gives an empty list, so tests that count
// their records fail on it a second time.
std::vector<Vector> ReadVectors(const std::string& file) {
  std::ifstream in(SourcePath("lib/crypto/testdata/" + file));
  EXPECT_TRUE(in) << "cannot read " << file;
  std::vector<Vector> out;
  Vector cur;
  std::string line;
  auto flush = [&] {
    // Skipping an empty record lets several blank lines in a row, or one at the top of the file,
    // pass without adding a vector.
    if (!cur.empty()) out.push_back(std::move(cur));
    // A moved-from map is valid but its contents are unspecified, so it is cleared before the next
    // record is gathered.
    cur.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    const size_t eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    // The line is split at its first '=', and a name repeated within one record keeps the later
    // value.
    if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The last record may end at the end of the file with no blank line after it.
  flush();
  return out;
}

// Returns null after recording the failure, because the ASSERT macros cannot leave a function that
// returns a value. Callers assert on the pointer before they use it.
AeadPtr Make(std::string_view name, const Bytes& key) {
  auto aead = NewAead(name, key);
  EXPECT_TRUE(aead) << name << ": " << (aead ? "" : aead.error().Text());
  return aead ? std::move(*aead) : nullptr;
}

// The result has the plaintext's length plus the tag's. A failed seal is only recorded here, and
// the buffer is still returned.
Bytes Seal(Aead& aead, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  Bytes out(plain.size() + aead.TagSize());
  auto ok = aead.Seal(nonce, aad, plain, out);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Text());
  return out;
}

// Opens `sealed`; nullopt-like empty result plus `failed` when the tag is refused.
common::Result<Bytes> Open(Aead& aead, const Bytes& nonce, const Bytes& aad, const Bytes& sealed) {
  // The 0xee fill tells untouched bytes from written ones. Input shorter than a tag gets an empty
  // output, since the unsigned subtraction would wrap to a huge size.
  Bytes out(sealed.size() >= aead.TagSize() ? sealed.size() - aead.TagSize() : 0, 0xee);
  auto n = aead.Open(nonce, aad, sealed, out);
  if (!n) {
    // After a refusal each output byte must still be the fill or have been zeroed; other values
    // count as leaked plaintext.
    for (uint8_t b : out) {
      EXPECT_TRUE(b == 0 || b == 0xee) << "plaintext left after a refused open";
    }
    return common::Unexpected(n.error());
  }
  out.resize(*n);
  return out;
}

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes on each run. Each call keeps the low 8 bits of one output.
Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// Every cipher of this directory, with the vector file that holds its published vectors.
struct Kind {
  // Passed to NewAead and FindAead, and matched against the "cipher" field of the vector records.
  const char* name;
  // Null makes PublishedVectors skip the cipher.
  const char* vectors;
};
// A cipher added here joins each test that loops over this table;
// MatchesIndependentImplementations keeps its own list of names.
const Kind kOwn[] = {
    {"ascon128", "ascon.txt"},
    {"ascon128a", "ascon.txt"},
    // LEA-GCM: the block cipher's published vectors and GCM over AES against libcrypto, below.
    {"lea-128-gcm", nullptr},
    {"lea-192-gcm", nullptr},
    {"lea-256-gcm", nullptr},
    {"deoxys-ii-256-128", nullptr},
    {"aez-384", nullptr},
};

const AeadKind* Find(const char* name) {
  const AeadKind* kind = FindAead(name);
  EXPECT_NE(kind, nullptr) << name;
  return kind;
}

// Runs the tests of each cipher with the AES-NI rounds and again with the portable ones.
class OwnAead : public testing::TestWithParam<bool> {
 protected:
  // The parameter is true for the portable run and switches off both the AES rounds and the
  // carry-less multiplication.
  void SetUp() override {
    aes_round::DisableAesNiForTesting(GetParam());
    gcm::DisableClmulForTesting(GetParam());
  }
  // TearDown also runs after a fatal assertion has ended the test body, so a failed portable run
  // still turns the fast paths back on for later tests.
  void TearDown() override {
    aes_round::DisableAesNiForTesting(false);
    gcm::DisableClmulForTesting(false);
  }
};

INSTANTIATE_TEST_SUITE_P(Rounds, OwnAead, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Native"; });

TEST_P(OwnAead, PublishedVectors) {
  for (const Kind& k : kOwn) {
    if (!k.vectors) continue;
    int seen = 0;
    for (const Vector& v : ReadVectors(k.vectors)) {
      // One file can hold several ciphers, as ascon.txt does for ascon128 and ascon128a.
      if (v.at("cipher") != k.name) continue;
      ++seen;
      SCOPED_TRACE(std::string(k.name) + " vector " + std::to_string(seen));
      AeadPtr aead = Make(k.name, Hex(v.at("key")));
      ASSERT_TRUE(aead);
      const Bytes nonce = Hex(v.at("nonce")), aad = Hex(v.at("aad")), pt = Hex(v.at("pt"));
      const Bytes ct = Hex(v.at("ct"));
      // The ct field holds the whole sealed message, tag included. Both sides go through ToHex, so
      // a mismatch prints as readable text and the letter case of the file does not matter.
      EXPECT_EQ(ToHex(Seal(*aead, nonce, aad, pt)), ToHex(ct));
      auto opened = Open(*aead, nonce, aad, ct);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, pt);
    }
    // Without this count, a name that matches no record would let the test pass with nothing
    // checked.
    EXPECT_GT(seen, 0) << k.name << " has no vectors";
  }
}

TEST_P(OwnAead, RefusesTamperingAndWipesOutput) {
  for (const Kind& k : kOwn) {
    SCOPED_TRACE(k.name);
    const AeadKind* kind = Find(k.name);
    ASSERT_TRUE(kind);
    AeadPtr aead = Make(k.name, Pattern(kind->key_size, 1));
    ASSERT_TRUE(aead);
    const Bytes nonce = Pattern(kind->nonce_size, 2), aad = Pattern(13, 3), pt = Pattern(77, 4);
    const Bytes sealed = Seal(*aead, nonce, aad, pt);
    ASSERT_TRUE(Open(*aead, nonce, aad, sealed));

    struct Case {
      const char* what;
      Bytes nonce, aad, sealed;
    };
    std::vector<Case> cases;
    // With 77 bytes of plaintext these are offsets 0, 38 and 76, then 77, the first byte beyond
    // the plaintext's length, and the last byte of the sealed message.
    for (size_t at : {size_t{0}, pt.size() / 2, pt.size() - 1, pt.size(), sealed.size() - 1}) {
      Bytes bad = sealed;
      bad[at] ^= 0x01;
      cases.push_back({"flipped byte", nonce, aad, bad});
    }
    Bytes bad_aad = aad;
    bad_aad[5] ^= 0x80;
    cases.push_back({"aad", nonce, bad_aad, sealed});
    cases.push_back({"aad dropped", nonce, {}, sealed});
    Bytes bad_nonce = nonce;
    bad_nonce.back() ^= 1;
    cases.push_back({"nonce", bad_nonce, aad, sealed});
    // One byte short still leaves room for a tag, so this reaches the tag check, while the
    // three-byte case below must be refused for its length.
    cases.push_back({"truncated", nonce, aad, Bytes(sealed.begin(), sealed.end() - 1)});
    cases.push_back({"shorter than a tag", nonce, aad, Bytes(sealed.begin(), sealed.begin() + 3)});
    for (const Case& c : cases) {
      auto r = Open(*aead, c.nonce, c.aad, c.sealed);
      ASSERT_FALSE(r) << c.what;
      // A message that is too short has to give the same error as one whose tag does not match.
      EXPECT_TRUE(r.error().Is(ErrOpen)) << c.what << ": " << r.error().Text();
    }
  }
}

TEST_P(OwnAead, SealsAndOpensInPlace) {
  for (const Kind& k : kOwn) {
    SCOPED_TRACE(k.name);
    const AeadKind* kind = Find(k.name);
    ASSERT_TRUE(kind);
    AeadPtr aead = Make(k.name, Pattern(kind->key_size, 5));
    ASSERT_TRUE(aead);
    const Bytes nonce = Pattern(kind->nonce_size, 6), aad = Pattern(20, 7), pt = Pattern(100, 8);
    const Bytes want = Seal(*aead, nonce, aad, pt);
    Bytes buf = pt;
    buf.resize(pt.size() + aead->TagSize());
    // Input and output start at the same byte: the plaintext fills the first 100 bytes and the
    // output span also covers the room for the tag.
    ASSERT_TRUE(aead->Seal(nonce, aad, std::span(buf).first(pt.size()), buf));
    EXPECT_EQ(buf, want);
    auto n = aead->Open(nonce, aad, buf, buf);
    ASSERT_TRUE(n);
    // The output span was the whole buffer, so only the first *n bytes are plaintext; what lies
    // after them is not checked.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), pt);
    // A refused open in place leaves no plaintext either.
    Bytes bad = want;
    bad.back() ^= 1;
    ASSERT_FALSE(aead->Open(nonce, aad, bad, bad));
    // Stricter than the check in Open: the buffer started out as ciphertext, so the plaintext's
    // length of it must be zeroed and not merely left alone.
    EXPECT_EQ(Bytes(bad.begin(), bad.begin() + pt.size()), Bytes(pt.size(), 0));
  }
}

TEST_P(OwnAead, RoundTripsEveryLengthShape) {
  // Empty, inside one block, block edges, several blocks with a ragged tail, and long messages.
  const size_t sizes[] = {0,  1,  7,  8,  15, 16,  17,  31,   32,   33,
                          47, 48, 63, 64, 65, 100, 255, 1000, 4099, 16383};
  for (const Kind& k : kOwn) {
    SCOPED_TRACE(k.name);
    const AeadKind* kind = Find(k.name);
    ASSERT_TRUE(kind);
    AeadPtr aead = Make(k.name, Pattern(kind->key_size, 9));
    ASSERT_TRUE(aead);
    // The object and its entry in the cipher table must report the same sizes, since callers may
    // size their buffers from either.
    EXPECT_EQ(aead->NonceSize(), kind->nonce_size);
    EXPECT_EQ(aead->TagSize(), kind->tag_size);
    for (size_t n : sizes) {
      // The associated data length varies with n between 0 and 36 bytes: n = 100 gives 26 and n =
      // 1000 gives 1.
      const Bytes nonce = Pattern(kind->nonce_size, 10 + n), aad = Pattern(n % 37, 11), pt = Pattern(n, 12);
      const Bytes sealed = Seal(*aead, nonce, aad, pt);
      ASSERT_EQ(sealed.size(), n + kind->tag_size);
      // A very short ciphertext can equal its plaintext by chance, about once in 256 for a single
      // byte, so the two are compared only from 16 bytes up.
      if (n >= 16) {
        EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + n), pt) << n;
      }
      auto opened = Open(*aead, nonce, aad, sealed);
      ASSERT_TRUE(opened) << n;
      EXPECT_EQ(*opened, pt) << n;
    }
  }
}

TEST(Lea, PublishedVectors) {
  int seen = 0;
  for (const Vector& v : ReadVectors("lea.txt")) {
    SCOPED_TRACE(v.at("cipher"));
    ++seen;
    auto lea = NewLea(Hex(v.at("key")));
    ASSERT_TRUE(lea);
    Bytes block = Hex(v.at("pt"));
    (*lea)->EncryptBlocks(block.data(), block.data(), 1);
    EXPECT_EQ(ToHex(block), v.at("ct"));
    // Nine copies at once: two runs of four blocks side by side, and one alone.
    Bytes blocks, want;
    // The copies are identical, so each block of the batch must equal the block encrypted alone
    // above, whichever path handles it.
    for (int i = 0; i < 9; ++i) {
      const Bytes pt = Hex(v.at("pt"));
      blocks.insert(blocks.end(), pt.begin(), pt.end());
      want.insert(want.end(), block.begin(), block.end());
    }
    (*lea)->EncryptBlocks(blocks.data(), blocks.data(), 9);
    EXPECT_EQ(ToHex(blocks), ToHex(want));
  }
  // An exact count, so that a record lost from the file is noticed.
  EXPECT_EQ(seen, 3);
  // LEA keys are 16, 24 or 32 bytes, so 20 must be refused.
  EXPECT_FALSE(NewLea(Bytes(20)));
}

// AES-128 through libcrypto one block at a time, so that the GCM mode written here can be compared
// with libcrypto's own AES-GCM.
class AesBlocks : public BlockCipher {
 public:
  explicit AesBlocks(Bytes key) : key_(std::move(key)) {}
  void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t n) const override {
    for (size_t i = 0; i < n; ++i) {
      // Each block is encrypted into a separate result before it is copied out, so in and out may
      // be the same memory.
      auto b = Aes128EncryptBlock(key_, std::span(in + 16 * i, 16));
      ASSERT_TRUE(b);
      std::memcpy(out + 16 * i, b->data(), 16);
    }
  }

 private:
  Bytes key_;
};

// The AEAD passes one associated-data string; the reference vectors have three and 16-byte nonces.
TEST_P(OwnAead, AezReferenceVectors) {
  int seen = 0;
  for (const Vector& v : ReadVectors("aez.txt")) {
    SCOPED_TRACE("aez vector " + std::to_string(++seen));
    std::vector<Bytes> strings;
    // The added comma gives each string an end to search for: "aa,bb" yields two strings, and an
    // empty field still yields one empty string.
    std::string ad = v.at("ad") + ",";
    for (size_t at = 0, comma; (comma = ad.find(',', at)) != std::string::npos; at = comma + 1) {
      strings.push_back(Hex(ad.substr(at, comma - at)));
    }
    // The spans point into `strings`, which must not change until AezSeal has returned.
    std::vector<std::span<const uint8_t>> spans(strings.begin(), strings.end());
    const Bytes pt = Hex(v.at("pt"));
    Bytes out(pt.size() + 16);
    ASSERT_TRUE(AezSeal(Hex(v.at("key")), Hex(v.at("nonce")), spans, pt, out));
    EXPECT_EQ(ToHex(out), v.at("ct"));
  }
  EXPECT_EQ(seen, 21);
}

TEST_P(OwnAead, GcmModeMatchesLibcrypto) {
  // The lengths fall on and beside the 16-byte block edge and the 128-byte edge of eight blocks.
  const size_t sizes[] = {0, 1, 15, 16, 17, 32, 100, 127, 128, 129, 1000};
  uint32_t seed = 500;
  for (size_t n : sizes) {
    for (size_t a : {size_t{0}, size_t{5}, size_t{16}, size_t{40}}) {
      // Each declarator is evaluated in turn, so the seeds advance in a fixed order and a failing
      // case can be repeated exactly.
      const Bytes key = Pattern(16, ++seed), nonce = Pattern(12, ++seed), aad = Pattern(a, ++seed);
      const Bytes pt = Pattern(n, ++seed);
      Bytes want(n + 16);
      ASSERT_TRUE(Aes128GcmSeal(key, nonce, aad, pt, want));
      AeadPtr gcm = NewGcm(std::make_unique<AesBlocks>(key));
      EXPECT_EQ(ToHex(Seal(*gcm, nonce, aad, pt)), ToHex(want)) << n << " " << a;
      // Opens the message libcrypto sealed, so Open is not tested only against the Seal written
      // beside it.
      auto opened = Open(*gcm, nonce, aad, want);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, pt);
    }
  }
}

TEST(OwnAeadKeys, WrongSizesRefused) {
  for (const Kind& k : kOwn) {
    SCOPED_TRACE(k.name);
    const AeadKind* kind = Find(k.name);
    ASSERT_TRUE(kind);
    for (size_t size : {size_t{0}, kind->key_size - 1, kind->key_size + 1}) {
      const Bytes key(size, 7);
      auto via_name = NewAead(k.name, key);
      ASSERT_FALSE(via_name);
      EXPECT_EQ(via_name.error().Text(), "crypto: invalid key size");
      // The table's own factory must check the size as well, since it can be called without going
      // through NewAead.
      EXPECT_FALSE(kind->make(key));
    }
    AeadPtr aead = Make(k.name, Bytes(kind->key_size, 1));
    ASSERT_TRUE(aead);
    // Just large enough for 16 bytes of plaintext and the tag, so the first Seal below can fail
    // only for its nonce and the second only for its output size.
    Bytes out(16 + kind->tag_size);
    const Bytes short_nonce(kind->nonce_size - 1), plain(16);
    EXPECT_FALSE(aead->Seal(short_nonce, {}, plain, out));
    EXPECT_FALSE(aead->Seal(Bytes(kind->nonce_size), {}, plain, std::span(out).first(out.size() - 1)));
  }
}

// The ciphers sealed by an independent implementation under nodejs (test/node/ciphers-b), on
// messages and associated data of many lengths. A missing nodejs or module fails the test.
std::vector<std::string> PeerSeal(const std::string& cipher, const std::vector<std::string>& lines) {
  testkit::TempDir dir("ciphers-b");
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  const auto in = dir.Write("cases.txt", input);
  const std::string cmd =
      "node '" + SourcePath("test/node/ciphers-b/peer.mjs") + "' " + cipher + " < '" + in.string() + "'";
  int status = 0;
  const std::string out = testkit::CommandOutput(cmd, &status);
  EXPECT_EQ(status, 0) << "nodejs peer failed for " << cipher
                       << " (scripts/setup.sh installs its modules under test/node/ciphers-b)";
  std::vector<std::string> result;
  std::istringstream s(out);
  std::string line;
  while (std::getline(s, line)) result.push_back(line);
  return result;
}

TEST_P(OwnAead, MatchesIndependentImplementations) {
  const char* peers[] = {"ascon128", "ascon128a", "deoxys-ii-256-128", "aez-384"};
  const size_t sizes[] = {0,  1,  2,  3,  8,  13, 15, 16, 17, 24,  31,
                          32, 33, 48, 63, 64, 65, 95, 96, 97, 200, 1029};
  for (const char* name : peers) {
    SCOPED_TRACE(name);
    const AeadKind* kind = Find(name);
    ASSERT_TRUE(kind);
    std::vector<std::string> lines, want;
    uint32_t seed = 100;
    // Fields are separated by spaces, so an empty one would vanish from the line; "-" stands in
    // its place.
    auto dash = [](const Bytes& b) { return b.empty() ? std::string("-") : ToHex(b); };
    for (size_t n : sizes) {
      // The third length runs from 2 to 20: n = 200 gives 12. Six lengths for each of 22 message
      // sizes make 132 cases per cipher, all sent to one nodejs run.
      for (size_t a : {size_t{0}, size_t{1}, n % 19 + 2, size_t{16}, size_t{33}, size_t{200}}) {
        const Bytes key = Pattern(kind->key_size, ++seed), nonce = Pattern(kind->nonce_size, ++seed);
        const Bytes aad = Pattern(a, ++seed), pt = Pattern(n, ++seed);
        AeadPtr aead = Make(name, key);
        ASSERT_TRUE(aead);
        lines.push_back(ToHex(key) + " " + ToHex(nonce) + " " + dash(aad) + " " + dash(pt));
        want.push_back(ToHex(Seal(*aead, nonce, aad, pt)));
      }
    }
    const auto got = PeerSeal(name, lines);
    // Stops here if the peer printed too few lines, because the loop below indexes `got` by the
    // size of `want`.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(want[i], got[i]) << lines[i];
    }
  }
}

}  // namespace
}  // namespace lib::crypto
