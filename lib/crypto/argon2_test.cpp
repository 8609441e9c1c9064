// Argon2id against libsodium's own implementation (one lane), and the library's refusals.
#include "lib/crypto/argon2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

namespace lib::crypto {
namespace {

// A view of the string's own bytes, not a copy: the string must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Argon2id, MatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  // 16 bytes because crypto_pwhash takes a salt of that fixed size and no length for it.
  const std::array<uint8_t, 16> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const struct {
    std::string password;
    uint32_t passes;
    // 8 KiB is the least Argon2 accepts for one lane.
    uint32_t memory_kib;
  } cases[] = {{"", 1, 8}, {"password", 3, 8}, {"a longer password of the test", 2, 64}};
  for (const auto& c : cases) {
    std::array<uint8_t, 32> want, got;
    // libsodium counts memory in bytes, so 8 KiB is passed as 8192; its lane count is fixed at
    // one, hence the 1 in the call below.
    ASSERT_EQ(crypto_pwhash(want.data(), want.size(), c.password.data(), c.password.size(), salt.data(),
                            c.passes, size_t{c.memory_kib} * 1024, crypto_pwhash_ALG_ARGON2ID13),
              0);
    ASSERT_TRUE(Argon2id(Bytes(c.password), salt, {c.passes, c.memory_kib, 1}, got)) << c.password;
    EXPECT_EQ(got, want) << c.password;
  }
}

TEST(Argon2id, RefusesBadParameters) {
  std::array<uint8_t, 32> out;
  const std::array<uint8_t, 4> short_salt{};
  const std::array<uint8_t, 16> salt{};
  // Each call breaks one rule: a salt under 8 bytes, then zero passes, then zero lanes.
  EXPECT_FALSE(Argon2id(Bytes("p"), short_salt, {3, 8, 1}, out));
  EXPECT_FALSE(Argon2id(Bytes("p"), salt, {0, 8, 1}, out));
  EXPECT_FALSE(Argon2id(Bytes("p"), salt, {3, 8, 0}, out));
}

}  // namespace
}  // namespace lib::crypto
