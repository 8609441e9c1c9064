/*
 * Checks DomainSet against hand-written cases, against the DomainTrie it is built from and against
 * damaged binary bodies. Most tests insert patterns into a trie, turn it into a set with
 * NewDomainSet and compare the set's answers with the trie's Search. Encode and Body write the
 * binary form here, so ReadDomainSetBin is tested on bytes built independently of it. The random
 * tests use fixed seeds, so a failure comes back with the same input.
 */
#include "component/trie/domain_set.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <random>
#include <string>
#include <variant>

namespace component::trie {
namespace {

using Trie = DomainTrie<std::monostate>;

// The trie dies on return, which is fine because NewDomainSet copies the patterns out of it first.
// A refused pattern is reported but does not stop the helper: the set is then built from the rest,
// or is null when nothing is left.
std::shared_ptr<const DomainSet> SetOf(std::initializer_list<std::string_view> patterns) {
  Trie t;
  for (std::string_view p : patterns) EXPECT_TRUE(t.Insert(p, {})) << p;
  return NewDomainSet(t);
}

TEST(DomainSetTest, Matching) {
  struct Case {
    std::initializer_list<std::string_view> patterns;
    std::string_view name;
    bool want;
  };
  // The wildcard forms differ on two names: "*.d.t" takes neither d.t nor a.m.d.t, "+.d.t" takes
  // both, and ".d.t" takes only the deeper one. A lone "+" does not answer for "a" here, while the
  // trie's Search does; the random tests below never generate it.
  const Case cases[] = {
      {{"*.d.t", "a.b.d.t"}, "b.d.t", true},  // unmarked exact path, then the saved "*"
      {{"c.e.*.d.t", "*.b.d.t"}, "c.e.b.d.t", true},
      {{"*.d.t"}, "m.d.t", true},
      {{"*.d.t"}, "d.t", false},
      {{"*.d.t"}, "a.m.d.t", false},
      {{"+.d.t"}, "d.t", true},
      {{"+.d.t"}, "a.m.d.t", true},
      {{".d.t"}, "a.m.d.t", true},
      {{".d.t"}, "d.t", false},
      {{"d.t"}, "d.t.", false},
      {{"D.T"}, "d.t", true},
      {{"d.t"}, "D.T", true},
      {{"\xc3\x84.t"}, "\xc3\xa4.T", true},
      {{"w.*.d.t"}, "w.x.d.t", true},
      {{"w.*.d.t"}, "w.d.t", false},
      {{"a.!.x", "*.x"}, "!.x", true},  // "!" sorts before "*": the wildcard is still tried
      {{"+"}, "a", false},
      {{"+"}, "", true},
  };
  for (const Case& c : cases) {
    auto set = SetOf(c.patterns);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->Has(c.name), c.want) << *c.patterns.begin() << " / " << c.name;
  }
}

TEST(DomainSetTest, AbsentSet) {
  Trie t;
  EXPECT_EQ(NewDomainSet(t), nullptr);
  EXPECT_FALSE(Has(nullptr, "a.b"));
  EXPECT_FALSE(DomainSet().Has("a.b"));
}

// Random patterns over a tiny alphabet, so that they overlap and wildcards compete with exact paths.
std::string RandomName(std::mt19937& rng, bool pattern) {
  // "a" and "b" are also first bytes of "ab" and "ba", so keys part in the middle of a label as
  // well as at dots.
  static const char* const kLabels[] = {"a", "b", "ab", "ba", "c-d", "0"};
  int n = 1 + static_cast<int>(rng() % 4);
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += '.';
    if (pattern && rng() % 5 == 0) {
      s += '*';
    } else {
      s += kLabels[rng() % std::size(kLabels)];
    }
  }
  if (pattern) {
    // Half of the patterns stay as they are; a quarter get "+." and a quarter a leading dot, which
    // can also precede a "*" label, as in "+.*.a".
    switch (rng() % 4) {
      case 0:
        return "+." + s;
      case 1:
        return "." + s;
      default:
        return s;
    }
  }
  // Upper case is given to names only, to test folding at lookup. Labels are never empty, so s[0]
  // exists; a leading "0" stays unchanged.
  if (rng() % 8 == 0) s[0] = static_cast<char>(std::toupper(s[0]));
  return s;
}

std::vector<uint8_t> Encode(const DomainSet& s) {
  std::vector<uint8_t> out{1};
  auto put64 = [&](uint64_t v) {
    // Big-endian, highest byte first: 0x0102 becomes six zero bytes, then 01 and 02.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (i * 8)));
  };
  put64(s.Leaves().size());
  for (uint64_t w : s.Leaves()) put64(w);
  put64(s.LabelBitmap().size());
  for (uint64_t w : s.LabelBitmap()) put64(w);
  put64(s.Labels().size());
  out.insert(out.end(), s.Labels().begin(), s.Labels().end());
  return out;
}

TEST(DomainSetTest, AnswersLikeTheTrieAndSurvivesTheBinaryForm) {
  std::mt19937 rng(42);
  // Counted over all 200 x 60 = 12,000 lookups, so the floors of 1,000 at the end ask for about a
  // twelfth of each answer.
  int matched = 0, missed = 0;
  for (int round = 0; round < 200; ++round) {
    Trie t;
    int patterns = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < patterns; ++i) ASSERT_TRUE(t.Insert(RandomName(rng, true), {}));
    auto set = NewDomainSet(t);
    ASSERT_NE(set, nullptr);

    std::vector<uint8_t> bin = Encode(*set);
    bin.push_back(0xEE);  // what follows the body is not read
    std::span<const uint8_t> in(bin);
    auto read = ReadDomainSetBin(in);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    // Exactly the appended 0xEE is left, so the reader took the whole body and nothing beyond it.
    EXPECT_EQ(in.size(), 1u);

    for (int q = 0; q < 60; ++q) {
      std::string name = RandomName(rng, false);
      bool want = t.Search(name) != nullptr;
      ++(want ? matched : missed);
      ASSERT_EQ(set->Has(name), want) << "round " << round << " name " << name;
      ASSERT_EQ(read->Has(name), want) << "round " << round << " name " << name << " (read back)";
    }
  }
  // Both answers must be well represented for the comparison to mean anything.
  EXPECT_GT(matched, 1000);
  EXPECT_GT(missed, 1000);
}

// Many patterns, so that lookups select across many words and samples; labels include a byte that
// sorts before "*", whose edge then precedes the wildcards of its node.
TEST(DomainSetTest, LargeSetAnswersLikeTheTrie) {
  std::mt19937 rng(9);
  auto name = [&](bool pattern) {
    static const char kChars[] = "ab!z-";
    std::string s;
    for (int i = 0, n = 2 + static_cast<int>(rng() % 4); i < n; ++i) {
      if (i > 0) s += '.';
      // The last label is never a wildcard, so a "*" always has a literal label to its right.
      if (pattern && i + 1 < n && rng() % 6 == 0) {
        s += '*';
        continue;
      }
      // The modulus is 5, not the array size of 6, which would let the terminating zero byte into
      // a label.
      for (int k = 0, len = 1 + static_cast<int>(rng() % 4); k < len; ++k) s += kChars[rng() % 5];
    }
    return pattern && rng() % 10 == 0 ? "+." + s : s;
  };
  Trie t;
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(t.Insert(name(true), {}));
  auto set = NewDomainSet(t);
  ASSERT_NE(set, nullptr);
  // More than 1,000 words means over 64,000 bits, enough to make lookups cross many words.
  ASSERT_GT(set->LabelBitmap().size(), 1000u);
  int matched = 0;
  for (int q = 0; q < 20000; ++q) {
    std::string n = name(false);
    bool want = t.Search(n) != nullptr;
    matched += want;
    ASSERT_EQ(set->Has(n), want) << n;
  }
  EXPECT_GT(matched, 2000);
  EXPECT_LT(matched, 18000);
}

// Writes the counts as given but at most four items per list, so a huge count costs no memory and
// a negative one is followed by no items. `keep` then cuts the body to that many bytes. Body(1, 1,
// 1) has 1 + 16 + 16 + 9 = 42 bytes.
std::vector<uint8_t> Body(int64_t leaves, int64_t bitmap, int64_t labels, size_t keep = SIZE_MAX) {
  std::vector<uint8_t> out{1};
  auto put64 = [&](int64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (i * 8)));
  };
  put64(leaves);
  for (int64_t i = 0; i < leaves && i < 4; ++i) put64(1);
  put64(bitmap);
  for (int64_t i = 0; i < bitmap && i < 4; ++i) put64(0b10);
  put64(labels);
  for (int64_t i = 0; i < labels && i < 4; ++i) out.push_back('a');
  if (keep < out.size()) out.resize(keep);
  return out;
}

TEST(DomainSetTest, MalformedBinaryBodies) {
  const std::vector<uint8_t> good = Body(1, 1, 1);
  auto with_version = good;
  with_version[0] = 2;
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    std::string want;
  };
  // Data ending where a field would start gives "EOF", and ending inside one gives "unexpected
  // EOF": 17 bytes are the version, the leaves count and one word, while 5 bytes stop within the
  // first count. (1 << 31) / 64 = 33,554,432 bitmap words hold 2^31 bits, one more than a signed
  // 32-bit number can count. In the last case 43 of 44 bytes remain, so two of three labels.
  const Case cases[] = {
      {"empty", {}, "EOF"},
      {"version 2", with_version, "version is invalid"},
      {"leaves count 0", Body(0, 1, 1), "length is invalid"},
      {"negative bitmap count", Body(1, -1, 1), "length is invalid"},
      {"labels length 0", Body(1, 1, 0), "length is invalid"},
      {"huge leaves count", Body(int64_t{1} << 60, 1, 1), "length is invalid"},
      {"bitmap count past the rank fields", Body(1, (int64_t{1} << 31) / 64, 1), "length is invalid"},
      {"large count, little data", Body(1 << 24, 1, 1), "unexpected EOF"},
      {"cut inside a count", Body(1, 1, 1, 5), "unexpected EOF"},
      {"cut before the bitmap count", Body(1, 1, 1, 17), "EOF"},
      {"cut inside the labels", Body(1, 1, 3, good.size() + 1), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    std::span<const uint8_t> in(c.in);
    auto r = ReadDomainSetBin(in);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Text(), c.want) << c.what;
  }
  // The unchanged body must be accepted; otherwise the failures above could come from Body itself
  // and not from the damage.
  std::span<const uint8_t> in(good);
  EXPECT_TRUE(ReadDomainSetBin(in).has_value());
}

// Lists that do not fit together must never be read outside their bounds.
TEST(DomainSetTest, InconsistentListsAnswerWithoutOverrun) {
  std::mt19937_64 rng(5);
  const std::string names[] = {"a", "a.b", "ab.ba.a", "*.a", "x.y.z", "aaaa.aaaa", ""};
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bin{1};
    auto put64 = [&](uint64_t v) {
      for (int i = 7; i >= 0; --i) bin.push_back(static_cast<uint8_t>(v >> (i * 8)));
    };
    auto words = [&](int n, bool sparse) {
      // ANDing three random words leaves each bit set with a chance of 1 in 8 instead of 1 in 2,
      // which gives long runs of zero bits.
      put64(n);
      for (int i = 0; i < n; ++i) put64(sparse ? rng() & rng() & rng() : rng());
    };
    // The list sizes are drawn independently: 64 to 192 bitmap bits meet at most 20 labels, so a
    // walk can be led past the end of the label list.
    words(1 + static_cast<int>(rng() % 2), false);
    words(1 + static_cast<int>(rng() % 3), rng() % 2 == 0);
    int labels = 1 + static_cast<int>(rng() % 20);
    put64(labels);
    for (int i = 0; i < labels; ++i) bin.push_back("ab.*+"[rng() % 5]);
    std::span<const uint8_t> in(bin);
    auto set = ReadDomainSetBin(in);
    // Reading succeeds because each list has a valid count; that the lists do not fit together is
    // left for the lookups to cope with.
    ASSERT_TRUE(set.has_value());
    // The answer is dropped since such lists have no right one; the test is that the call returns
    // without leaving its bounds.
    for (const std::string& n : names) (void)set->Has(n);
  }
}

// Runs `fn` on a thread with a small stack, so that a walk recursing once per label overflows it.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 512 KiB shared among 50,000 labels is about 10 bytes each, less than a stack frame needs.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // pthread_create takes a plain function and a void pointer, so `run` captures nothing and gets
  // `fn` by address. The const cast is undone inside `run`.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  // Joining before the return keeps `fn`, and whatever it captured by reference, alive while the
  // thread uses them.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// One rule-set line of 50,000 labels (100 KB): building, exporting, compacting, searching, turning
// into a set and freeing must not take stack per label.
TEST(DomainSetTest, VeryDeepPatternNeedsNoStackPerLabel) {
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += i == 0 ? "a" : ".a";
  // A failed ASSERT in here leaves only this lambda, not the test body.
  OnSmallStack([&] {
    {
      // The inner scope ends on the small stack, so freeing this trie and set is tested there too.
      Trie t;
      ASSERT_TRUE(t.Insert("+." + deep, {}));
      ASSERT_TRUE(t.Insert("*." + deep, {}));
      EXPECT_NE(t.Search("x." + deep), nullptr);
      // Without its first "a." the name has 49,999 labels "a" below "x", one too few for either
      // pattern.
      EXPECT_EQ(t.Search("x." + deep.substr(2)), nullptr);
      size_t exported = 0;
      t.Foreach([&](std::string_view p) { return exported += p.size(), true; });
      // "+." + deep is written out twice, as deep and as "+." + deep, and "*." + deep once: three
      // times the text plus two prefixes of two bytes.
      EXPECT_EQ(exported, 3 * deep.size() + 4);
      auto set = NewDomainSet(t);
      ASSERT_NE(set, nullptr);
      EXPECT_TRUE(set->Has(deep));
      EXPECT_TRUE(set->Has("x.y." + deep));
      EXPECT_FALSE(set->Has(deep.substr(2)));
    }
    DomainTrie<int> t;
    ASSERT_TRUE(t.Insert(deep, 7));
    ASSERT_TRUE(t.Insert("b." + deep, 8));
    // Both patterns share the 50,000-label path, and the second goes one label further. The values
    // 7 and 8 show that compacting keeps the two ends apart.
    t.Optimize();
    ASSERT_NE(t.Search(deep), nullptr);
    EXPECT_EQ(t.Search(deep)->Data(), 7);
    EXPECT_EQ(t.Search("b." + deep)->Data(), 8);
  });
}

}  // namespace
}  // namespace component::trie
