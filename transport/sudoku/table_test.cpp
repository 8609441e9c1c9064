/*
 * Checks the code tables from the bottom up: grid enumeration, the shuffle generator, hint keys,
 * whole tables, type texts, layouts and the client and server lists. Fixed values pin what two
 * peers must compute alike, while the decoder is compared with a plain map built from the
 * encoder's own codes. Factories return a result that is tested before it is dereferenced, and
 * refused input is checked by its exact error text.
 */
#include "transport/sudoku/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "lib/crypto/sha256.h"

namespace transport::sudoku {
namespace {

TEST(SudokuGrids, EnumerationIsOrderedAndComplete) {
  const auto& grids = GenerateAllGrids();
  ASSERT_EQ(grids.size(), 288u);
  EXPECT_EQ(grids.front(), (Grid{1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
  EXPECT_EQ(grids.back(), (Grid{4, 3, 2, 1, 2, 1, 4, 3, 3, 4, 1, 2, 1, 2, 3, 4}));
  EXPECT_TRUE(std::is_sorted(grids.begin(), grids.end()));
  // is_sorted lets equal neighbours pass, so the set size is what rules out duplicates.
  EXPECT_EQ(std::set<Grid>(grids.begin(), grids.end()).size(), 288u);
}

TEST(SudokuShuffle, TableIsThePublishedOne) {
  auto t = ShuffleRandTable();
  EXPECT_EQ(t[0], -4181792142133755926LL);
  EXPECT_EQ(t[1], -4576982950128230565LL);
  EXPECT_EQ(t[2], 1395769623340756751LL);
  EXPECT_EQ(t[3], 5333664234075297259LL);
  EXPECT_EQ(t[606], 4152330101494654406LL);
  // The words are written low byte first by shifting, so the digest does not depend on the
  // machine's byte order. It covers all 607 words, where the checks above touch five.
  std::vector<uint8_t> bytes;
  for (int64_t v : t) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  }
  auto digest = lib::crypto::Sha256(bytes);
  std::string hex;
  for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "1928503b93a563e491119a5889baba73d1605b90b63634c14a408805797a7c7b");
}

TEST(SudokuShuffle, SeedsThatMeanTheSameState) {
  constexpr int64_t kM = (1LL << 31) - 1;
  // 0 and kM both reduce to zero and take the replacement seed, -5 is lifted by kM, and kM + 7
  // leaves 7.
  const std::pair<int64_t, int64_t> same[] = {{0, 89482311}, {kM, 89482311}, {-5, kM - 5}, {kM + 7, 7}};
  for (auto [a, b] : same) {
    ShuffleRand ra(a), rb(b);
    // A thousand draws go more than once around the 607 words, so a difference in any state word
    // would show.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ra.Uint64(), rb.Uint64()) << a << " vs " << b;
  }
  ShuffleRand r1(1), r2(2);
  EXPECT_NE(r1.Uint64(), r2.Uint64());
}

TEST(SudokuShuffle, BoundedStaysBelowItsBound) {
  ShuffleRand r(42);
  // 1 allows only the result 0, 288 is the bound of a table's first shuffle draw, and 2^31 - 1 is
  // the largest bound the contract permits.
  for (uint32_t n : {1u, 2u, 3u, 288u, (1u << 31) - 1}) {
    for (int i = 0; i < 200; ++i) ASSERT_LT(r.Bounded(n), n);
  }
}

TEST(SudokuHintKey, IndependentOfOrder) {
  uint8_t h[4] = {0x4a, 0x01, 0xff, 0x20};
  const uint32_t key = packHintsToKey(h[0], h[1], h[2], h[3]);
  EXPECT_EQ(key, 0x01204affu);
  // next_permutation stops after the descending order, so only a sorted start visits all 24
  // arrangements.
  std::sort(h, h + 4);
  do {
    ASSERT_EQ(packHintsToKey(h[0], h[1], h[2], h[3]), key);
  } while (std::next_permutation(h, h + 4));
}

// Every code decodes to its byte, codes of different bytes never share a key, and each byte has 12 or 128.
void CheckCodes(const Table& t) {
  size_t total = 0;
  for (int b = 0; b < 256; ++b) {
    const auto& codes = t.EncodeTable[b];
    // A failed ASSERT leaves this helper only; the calling test goes on with its next layout.
    ASSERT_TRUE(codes.size() == 12 || codes.size() == 128) << b << ": " << codes.size();
    total += codes.size();
    for (const Code& c : codes) {
      for (uint8_t h : c) ASSERT_TRUE(t.layout.isHint(h));
      // A key shared by two bytes would decode wrongly for one of them, so this check also proves
      // that keys are distinct.
      ASSERT_EQ(t.Decode(packHintsToKey(c[0], c[1], c[2], c[3])), b);
    }
  }
  EXPECT_EQ(t.DecodeMapSize(), total);
}

// One row for each layout builder: entropy, ascii and custom. The code counts are the same for all
// three because they depend on the grids, not on the spelling.
TEST(SudokuTable, CodesOfEveryLayout) {
  // "a" hashes to a digest whose top bit is set: a negative table seed.
  for (auto [seed, type, pattern] :
       {std::tuple{"a", "prefer_entropy", ""}, std::tuple{"key", "prefer_ascii", ""},
        std::tuple{"key", "prefer_entropy", "xpxvvpvv"}}) {
    auto t = NewTableWithCustom(seed, type, pattern);
    ASSERT_TRUE(t) << t.error().Text();
    CheckCodes(**t);
  }
}

TEST(SudokuTable, DependsOnSeedOnlyThroughTheShuffle) {
  auto a = NewTableWithCustom("k1", "up_ascii_down_entropy", "");
  auto b = NewTableWithCustom("k1", "up_ascii_down_entropy", "");
  auto c = NewTableWithCustom("k2", "up_ascii_down_entropy", "");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)->EncodeTable, (*b)->EncodeTable);
  EXPECT_EQ((*a)->Hint(), (*b)->Hint());
  EXPECT_NE((*a)->EncodeTable, (*c)->EncodeTable);
  EXPECT_NE((*a)->Hint(), (*c)->Hint());
  // Both directions map a byte to the same grid, spelled in their own layouts.
  const Table& up = **a;
  const Table& down = up.Opposite();
  EXPECT_EQ(&down.Opposite(), &up);
  EXPECT_TRUE(up.IsASCII);
  EXPECT_EQ(down.layout.name, "entropy");
  EXPECT_EQ(down.Hint(), up.Hint());
  for (int b = 0; b < 256; ++b) {
    ASSERT_EQ(up.EncodeTable[b].size(), down.EncodeTable[b].size());
    // Both tables walk the same position sets in the same order, so code 0 names the same cells in
    // each, and hint k of one matches hint k of the other.
    const Code& u = up.EncodeTable[b][0];
    const Code& d = down.EncodeTable[b][0];
    for (int k = 0; k < 4; ++k) {
      // Same value index and cell position in both layouts.
      ASSERT_EQ(up.layout.decodeGroup[u[k]], down.layout.decodeGroup[d[k]]);
    }
  }
}

TEST(SudokuTable, EqualDirectionsShareOneTable) {
  auto t = NewTableWithCustom("k", "up_entropy_down_entropy", "");
  ASSERT_TRUE(t);
  EXPECT_EQ(&(*t)->Opposite(), t->get());
  EXPECT_EQ(*NormalizeASCIIMode("up_entropy_down_entropy"), "prefer_entropy");
  // The hint is taken over the normalized name, so the long spelling gives the fingerprint of
  // "prefer_entropy".
  EXPECT_EQ((*t)->Hint(), TableHintFingerprint("k", "prefer_entropy", "", ""));
}

// Any four bytes in any order decode exactly when they are the hints of one code: checked against a map
// of the code list on every code and on random groups, biased to hint bytes (ascii takes more bytes as
// hints than it sends).
TEST(SudokuTable, DecodeAgreesWithTheCodeList) {
  for (auto [type, pattern] : {std::pair{"prefer_entropy", ""}, std::pair{"prefer_ascii", ""},
                               std::pair{"prefer_entropy", "xpxvvpvv"}}) {
    auto t = NewTableWithCustom("decode key", type, pattern);
    ASSERT_TRUE(t);
    const Table& table = **t;
    // Keys are sorted hint bytes, so one entry stands for all orders of a code.
    std::map<uint32_t, int> codes;
    std::vector<uint8_t> hints;
    for (int b = 0; b < 256; ++b) {
      if (table.layout.isHint(static_cast<uint8_t>(b))) hints.push_back(static_cast<uint8_t>(b));
      for (const Code& c : table.EncodeTable[b]) codes[packHintsToKey(c[0], c[1], c[2], c[3])] = b;
    }
    const auto expect = [&](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
      const auto it = codes.find(packHintsToKey(a, b, c, d));
      return it == codes.end() ? -1 : it->second;
    };
    for (int b = 0; b < 256; ++b) {
      // A fixed scrambled order shows that DecodeHints does not need the ascending cell order in
      // which codes are stored.
      for (const Code& c : table.EncodeTable[b]) ASSERT_EQ(table.DecodeHints(c[3], c[1], c[0], c[2]), b);
    }
    // The fixed seed makes each run test the same groups, so the round number in a failure message
    // is enough to find it again.
    std::mt19937 gen(7);
    int found = 0;
    for (int i = 0; i < 300000; ++i) {
      uint8_t h[4];
      // About one byte in eight is drawn from all 256 values; the others come from the bytes the
      // layout accepts as hints.
      for (auto& x : h) x = gen() % 8 == 0 ? static_cast<uint8_t>(gen()) : hints[gen() % hints.size()];
      // A code with one hint swapped for another byte.
      if (i % 2 == 0) {
        // Even rounds start from a real code and replace one hint, which gives near misses and,
        // when the new byte happens to fit, further valid codes.
        const auto& list = table.EncodeTable[gen() % 256];
        const Code& c = list[gen() % list.size()];
        std::copy(c.begin(), c.end(), h);
        h[gen() % 4] = gen() % 2 ? static_cast<uint8_t>(gen()) : hints[gen() % hints.size()];
      }
      const int want = expect(h[0], h[1], h[2], h[3]);
      found += want >= 0;
      ASSERT_EQ(table.Decode(packHintsToKey(h[0], h[1], h[2], h[3])), want) << type << i;
      // DecodeHints expects hint bytes, so it is called for such groups only. Decode tests its
      // bytes itself and is compared on every group.
      if (table.layout.isHint(h[0]) && table.layout.isHint(h[1]) && table.layout.isHint(h[2]) &&
          table.layout.isHint(h[3])) {
        ASSERT_EQ(table.DecodeHints(h[0], h[1], h[2], h[3]), want) << type << i;
      }
    }
    // Guards against an empty test: if hardly any group were a code, agreeing on -1 would prove
    // little.
    EXPECT_GT(found, 1000) << type;
  }
}

TEST(SudokuTableType, ParseAndNormalize) {
  struct Case {
    const char* text;
    const char* normalized;  // nullptr: refused
  };
  // An empty part after "_down_" counts as entropy, while "up_ascii" has no "_down_" at all and is
  // refused. The mixed-case rows show that prefer_ is also accepted within a direction.
  const Case cases[] = {
      {"PREFER_ASCII", "prefer_ascii"},
      {"  ascii ", "prefer_ascii"},
      {"prefer_entropy", "prefer_entropy"},
      {"entropy", "prefer_entropy"},
      {"", "prefer_entropy"},
      {"up_ascii_down_entropy", "up_ascii_down_entropy"},
      {"UP_Prefer_Entropy_down_ascii", "up_entropy_down_ascii"},
      {"up_ascii_down_", "up_ascii_down_entropy"},
      {"up_ascii", nullptr},
      {"up_foo_down_ascii", nullptr},
      {"ascii2", nullptr},
  };
  for (const Case& c : cases) {
    auto n = NormalizeASCIIMode(c.text);
    if (c.normalized == nullptr) {
      ASSERT_FALSE(n) << c.text;
      // The message quotes the text as given, before trimming and lowering.
      EXPECT_EQ(n.error().Text(), fmt::format("invalid ascii mode: {}", c.text));
    } else {
      ASSERT_TRUE(n) << c.text;
      EXPECT_EQ(*n, c.normalized);
    }
  }
}

TEST(SudokuLayout, Ascii) {
  // The pattern is valid but has no effect, since an ascii mode never reads it.
  auto l = ResolveLayout("ASCII", "xxppvvvv");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->name, "ascii");
  EXPECT_EQ(l->padMarker, 0x3F);
  EXPECT_EQ(l->paddingPool.size(), 32u);
  EXPECT_EQ(l->encodeHint[3][15], 0x0A);
  EXPECT_EQ(l->decodeGroup[0x0A], 63);
  for (const auto& row : l->encodeHint) {
    // Value index 3 at position 15 would be 0x7F; the newline takes its place.
    for (uint8_t h : row) EXPECT_NE(h, 0x7F);
  }
  for (uint8_t p : l->paddingPool) EXPECT_FALSE(l->isHint(p));
  // This holds from group to byte and back only. The reverse fails in ascii, where 0x7F decodes to
  // 63 but 63 is sent as 0x0A.
  for (int g = 0; g < 64; ++g) EXPECT_EQ(l->decodeGroup[l->encodeGroup[g]], g);
}

TEST(SudokuLayout, Entropy) {
  // A pattern of blanks counts as none and selects the plain entropy layout.
  auto l = ResolveLayout("prefer_entropy", "  ");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->name, "entropy");
  EXPECT_EQ(l->padMarker, 0x80);
  // The order is checked too: the pool alternates between the 0x80 and the 0x10 range.
  EXPECT_EQ(l->paddingPool, (std::vector<uint8_t>{0x80, 0x10, 0x81, 0x11, 0x82, 0x12, 0x83, 0x13, 0x84, 0x14,
                                                  0x85, 0x15, 0x86, 0x16, 0x87, 0x17}));
  // Value index 1 and position 15 give 32 + 15 = 47.
  EXPECT_EQ(l->encodeHint[1][15], 0x2F);
  for (uint8_t p : l->paddingPool) EXPECT_FALSE(l->isHint(p));
  for (int g = 0; g < 64; ++g) EXPECT_EQ(l->decodeGroup[l->encodeGroup[g]], g);
}

TEST(SudokuLayout, Custom) {
  auto l = ResolveLayout("", "xxppvvvv");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->name, "custom(xxppvvvv)");
  EXPECT_EQ(l->encodeHint[0][0], 0xC0);
  EXPECT_EQ(l->encodeHint[3][15], 0xFF);
  // 0x4F is the smallest byte with one x bit and five bits set: 0x40 plus the four lowest bits.
  EXPECT_EQ(l->padMarker, 0x4F);
  EXPECT_EQ(l->hintMask, 0xC0);
  EXPECT_EQ(l->hintValue, 0xC0);
  for (const char* pattern : {"xxppvvvv", "vxpvxvvp", "pvvvvxpx"}) {
    auto c = ResolveLayout("entropy", pattern);
    ASSERT_TRUE(c);
    // With one x bit set, at least four of the other six bits must be set: 15 + 6 + 1 = 22 ways,
    // times two x bits.
    EXPECT_EQ(c->paddingPool.size(), 44u) << pattern;
    EXPECT_TRUE(std::is_sorted(c->paddingPool.begin(), c->paddingPool.end()));
    for (uint8_t p : c->paddingPool) EXPECT_FALSE(c->isHint(p));
    for (int g = 0; g < 64; ++g) EXPECT_EQ(c->decodeGroup[c->encodeGroup[g]], g) << pattern;
  }
  // Blanks are ignored by the layout but stay in the table hint.
  auto spaced = ResolveLayout("entropy", " x x p p v v v v ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->encodeGroup, l->encodeGroup);
  EXPECT_EQ(spaced->name, l->name);
  auto t1 = NewTableWithCustom("k", "prefer_entropy", "xxppvvvv");
  auto t2 = NewTableWithCustom("k", "prefer_entropy", "x x p p v v v v");
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE((*t1)->Hint(), (*t2)->Hint());
  EXPECT_EQ((*t1)->EncodeTable, (*t2)->EncodeTable);
}

TEST(SudokuLayout, BadInput) {
  // The rows follow the order of the checks: length first, then symbols, then how often each
  // occurs.
  const std::pair<const char*, const char*> cases[] = {
      {"xxppvvv", "custom table must have 8 symbols, got 7"},
      {"xxppvvvvv", "custom table must have 8 symbols, got 9"},
      {"xxppvvva", "invalid char 'a' in custom table"},
      {"xxxpvvvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
  };
  for (auto [pattern, text] : cases) {
    auto l = ResolveLayout("entropy", pattern);
    ASSERT_FALSE(l) << pattern;
    EXPECT_EQ(l.error().Text(), text);
  }
  auto m = ResolveLayout("Weird", "");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "invalid ascii mode: Weird");
}

TEST(SudokuTableList, ClientAndServerCandidates) {
  auto server = NewServerTablesWithCustomPatterns("k", "prefer_entropy", "", {"xpxvvpvv"});
  ASSERT_TRUE(server);
  ASSERT_EQ(server->size(), 2u);
  // The plain table comes first although only a custom pattern was passed in.
  EXPECT_EQ((*server)[0]->layout.name, "entropy");
  EXPECT_EQ((*server)[1]->layout.name, "custom(xpxvvpvv)");

  auto client = NewTablesWithCustomPatterns("k", "prefer_entropy", "", {"xpxvvpvv"});
  ASSERT_TRUE(client);
  ASSERT_EQ(client->size(), 1u);
  // The client's only table is the server's second candidate, and equal hints are what show the
  // match.
  EXPECT_EQ((*client)[0]->Hint(), (*server)[1]->Hint());

  auto single = NewTablesWithCustomPatterns("k", "prefer_ascii", "xxppvvvv", {});
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_TRUE((*single)[0]->IsASCII);  // an ASCII uplink ignores the pattern

  // The valid first pattern does not rescue the call; the second one, with three symbols, fails
  // it.
  auto bad = NewTablesWithCustomPatterns("k", "prefer_entropy", "", {"xxppvvvv", "bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "custom table must have 8 symbols, got 3");
  EXPECT_FALSE(NewTablesWithCustomPatterns("k", "nope", "", {}));
}

TEST(SudokuRand, SplitMix) {
  // State zero is replaced by this very constant, so both generators run alike.
  SudokuRand zero(0), golden(0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(zero.Uint64(), golden.Uint64());
  SudokuRand r(1);
  // SplitMix64 from state 1.
  EXPECT_EQ(r.Uint64(), 0x910a2dec89025cc1ULL);
  // A bound of 1 returns at once without drawing, so the state does not advance.
  EXPECT_EQ(r.Intn(1), 0u);
  for (int i = 0; i < 100; ++i) ASSERT_LT(r.Intn(24), 24u);
}

}  // namespace
}  // namespace transport::sudoku
