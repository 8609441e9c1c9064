#include "transport/sudoku/seed.h"

#include <gtest/gtest.h>

namespace transport::sudoku {
namespace {

// RFC 8032, test 1: the public key, and its secret scalar (SHA-512 of the seed, clamped, reduced).
#define RFC_PUBLIC "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
#define RFC_SCALAR "7c2cac12e69be96ae9065065462385e8fcff2768d980c0a3a520f006904de90f"
#define RFC_SCALAR_MINUS_ONE "7b2cac12e69be96ae9065065462385e8fcff2768d980c0a3a520f006904de90f"
#define ZERO32 "0000000000000000000000000000000000000000000000000000000000000000"
#define ONE32 "0100000000000000000000000000000000000000000000000000000000000000"
#define FF32 "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
constexpr char kRfcPublic[] = RFC_PUBLIC;
constexpr char kOne32[] = ONE32;
// 2 x base point; y = 2 has no x on the curve, so "02 00..." is read as the scalar 2.
constexpr char kTwoB[] = "c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022";
constexpr char kTwo32[] = "0200000000000000000000000000000000000000000000000000000000000000";

TEST(SudokuSeed, Table) {
  const std::string upper = [] {
    std::string s = kRfcPublic;
    for (char& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }();
  struct Case {
    std::string key, seed;
  };
  // clang-format off
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  my password ", "my password"},
      {"abc", "abc"},                    // odd length
      {"zz", "zz"},                      // not hex
      {"abcd", "abcd"},                  // hex of another length
      {kRfcPublic, kRfcPublic},          // a canonical public key
      {upper, kRfcPublic},               // either letter case
      {" " RFC_PUBLIC "\n", kRfcPublic},
      // y = p + 1 is a non-canonical encoding of the neutral element (0, 1).
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", kOne32},
      // Its sign bit set: x = 0 has no sign, so it names the same point.
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", kOne32},
      {kTwo32, kTwoB},                                        // no such point: a master scalar
      {RFC_SCALAR ZERO32, kRfcPublic},        // split key r + 0
      {RFC_SCALAR_MINUS_ONE ONE32, kRfcPublic}, // split key (r - 1) + 1
      {ZERO32 ZERO32, kOne32},               // the zero scalar: the neutral element
      // A split key whose k is at or above the group order is taken as text.
      {RFC_SCALAR FF32, RFC_SCALAR FF32},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(ClientAEADSeed(c.key), c.seed) << "key '" << c.key << "'";
    EXPECT_EQ(ServerAEADSeed(c.key), c.seed) << "key '" << c.key << "'";
  }
}

TEST(SudokuSeed, NonPointAboveTheOrderIsText) {
  // y = 2 with the top bits making the number exceed the group order: neither point nor scalar.
  const std::string key = "02000000000000000000000000000000000000000000000000000000000000f0";
  auto pub = RecoverPublicKey(key);
  ASSERT_FALSE(pub);
  EXPECT_TRUE(pub.error().Text().starts_with("invalid scalar: ")) << pub.error().Text();
  EXPECT_EQ(ClientAEADSeed(key), key);
}

TEST(SudokuSeed, RecoverPublicKeyErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"zz", "invalid hex: "},
      {"abcd", "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"},
      {FF32 ZERO32, "invalid scalar r: "},
      {ZERO32 FF32, "invalid scalar k: "},
  };
  for (const auto& [key, prefix] : cases) {
    auto r = RecoverPublicKey(key);
    ASSERT_FALSE(r) << key;
    EXPECT_TRUE(r.error().Text().starts_with(prefix)) << r.error().Text();
  }
  auto ok = RecoverPublicKey(kTwo32);
  ASSERT_TRUE(ok);
  EXPECT_EQ(EncodePoint(*ok), kTwoB);
}

}  // namespace
}  // namespace transport::sudoku
