/*
 * Checks the cipher registry from key derivation to wrapped connections. Expected keys are rebuilt
 * from plain MD5 calls, and names are checked by the concrete class they give and its salt or IV
 * size. The last test sends bytes written through one cipher into a second one made from the same
 * password.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <gtest/gtest.h>

#include "lib/crypto/digest.h"
#include "test/kit/run.h"
#include "test/kit/wire_conn.h"

namespace transport::shadowsocks::core {
namespace {

// Joins two byte runs, used to build the expected two-digest key.
std::vector<uint8_t> Cat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> v(a.size() + b.size());
  std::copy(a.begin(), a.end(), v.begin());
  std::copy(b.begin(), b.end(), v.begin() + static_cast<std::ptrdiff_t>(a.size()));
  return v;
}

TEST(ShadowsocksRegistry, Kdf) {
  const std::string pw = "secret";
  auto d1 = lib::crypto::Md5(testkit::Bytes(pw));
  // The second block covers the first digest followed by the password, so the two together make a
  // 32-byte key.
  auto d2 = lib::crypto::Md5(d1, testkit::Bytes(pw));
  const auto both = Cat(d1, d2);
  EXPECT_EQ(Kdf(pw, 32), both);
  // 24 bytes is not a multiple of the digest size, so this covers the cut in the middle of the
  // second block.
  EXPECT_EQ(Kdf(pw, 24), std::vector<uint8_t>(both.begin(), both.begin() + 24));
  // An empty password still gives a key: the digest of no bytes.
  auto empty = lib::crypto::Md5({});
  EXPECT_EQ(Kdf("", 16), std::vector<uint8_t>(empty.begin(), empty.end()));

  // The same derivation seen through the registry: the alias leads to a 32-byte row, so the key is
  // both digests.
  auto picked = PickCipher("aes-256-gcm", {}, pw);
  ASSERT_TRUE(picked);
  auto* aead = dynamic_cast<const AeadCipher*>(picked->get());
  ASSERT_NE(aead, nullptr);
  EXPECT_EQ(aead->Key(), Cat(d1, d2));
  EXPECT_EQ(aead->Aead()->SaltSize(), 32u);
}

TEST(ShadowsocksRegistry, Names) {
  enum Family { kDummy, kAead, kStream, kNone };
  struct Case {
    const char* name;
    Family family;
    // Not the key size: AES-192-CFB has a 24-byte key but a 16-byte IV. The dummy and unknown rows
    // do not use it.
    size_t size;  // salt or IV
  };
  const std::vector<Case> cases = {
      {"dummy", kDummy, 0},
      {"Dummy", kDummy, 0},
      {"DUMMY", kDummy, 0},
      {"aes-128-gcm", kAead, 16},
      {"AEAD_AES_128_GCM", kAead, 16},
      {"aead_aes_192_gcm", kAead, 24},
      {"AES-256-GCM", kAead, 32},
      {"aes-128-ccm", kAead, 16},
      {"aes-256-ccm", kAead, 32},
      {"chacha20-ietf-poly1305", kAead, 32},
      {"xchacha20-ietf-poly1305", kAead, 32},
      {"chacha8-ietf-poly1305", kAead, 32},
      {"xchacha8-ietf-poly1305", kAead, 32},
      {"rc4-md5", kStream, 16},
      {"aes-128-ctr", kStream, 16},
      {"AES-192-CFB", kStream, 16},
      {"chacha20", kStream, 8},
      {"chacha20-ietf", kStream, 12},
      {"xchacha20", kStream, 24},
      {"none", kNone, 0},
      {"aes-128-gcm-siv", kNone, 0},
      {"", kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dummy takes no key, so it must be accepted with an empty password too.
    auto picked = PickCipher(c.name, {}, c.family == kDummy ? "" : "pw");
    if (c.family == kNone) {
      ASSERT_FALSE(picked);
      EXPECT_TRUE(picked.error().Is(ErrCipherNotSupported));
      // A failed result holds no cipher, so the casts below must not be reached.
      continue;
    }
    ASSERT_TRUE(picked) << picked.error().Text();
    if (c.family == kDummy) {
      EXPECT_NE(dynamic_cast<const DummyCipher*>(picked->get()), nullptr);
    } else if (c.family == kAead) {
      // A cast to a reference throws on the wrong class, so a name that lands in the other family
      // fails the test here.
      EXPECT_EQ(dynamic_cast<const AeadCipher&>(**picked).Aead()->SaltSize(), c.size);
    } else {
      EXPECT_EQ(dynamic_cast<const StreamCipher&>(**picked).IVSize(), c.size);
    }
  }
}

TEST(ShadowsocksRegistry, ExplicitKeys) {
  const std::vector<uint8_t> k16(16, 1), k32(32, 2);
  // A given key is neither cut nor stretched: 32 bytes for a 16-byte cipher is an error of that
  // family's own type.
  auto rc4 = PickCipher("rc4-md5", k32, "");
  ASSERT_FALSE(rc4);
  EXPECT_EQ(rc4.error().Text(), "key size error: need 16 bytes");
  EXPECT_NE(rc4.error().As<shadowstream::KeySizeError>(), nullptr);
  auto gcm = PickCipher("aes-128-gcm", k32, "");
  ASSERT_FALSE(gcm);
  EXPECT_NE(gcm.error().As<shadowaead::KeySizeError>(), nullptr);
  EXPECT_EQ(gcm.error().As<shadowaead::KeySizeError>()->size, 16);
  // With a key present the password plays no part, so Key() must return the given bytes.
  auto ok = PickCipher("rc4-md5", k16, "ignored");
  ASSERT_TRUE(ok);
  EXPECT_EQ(dynamic_cast<const StreamCipher&>(**ok).Key(), k16);
}

// The same password on both ends gives ciphers that understand each other; the dummy passes through.
TEST(ShadowsocksRegistry, WrappedConnectionsTalk) {
  for (const char* name :
       {"aes-128-gcm", "xchacha8-ietf-poly1305", "aes-256-cfb", "chacha20-ietf", "dummy"}) {
    SCOPED_TRACE(name);
    // Two separate ciphers, so that nothing but the password is shared between the ends.
    auto a = *PickCipher(name, {}, "shared");
    auto b = *PickCipher(name, {}, "shared");
    auto wire = std::make_shared<testkit::WireConn>();
    auto out = a->StreamConn(wire);
    ASSERT_TRUE(testkit::RunTask(out->Write(testkit::Bytes("over the wire"))));
    // Made only after the write, because the second wire is filled from what the first one has
    // recorded by then.
    auto in = b->StreamConn(std::make_shared<testkit::WireConn>(wire->written));
    auto got = testkit::RunTask(testkit::ReadText(in, 100));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "over the wire");
    if (std::string_view(name) == "dummy") {
      // The dummy must hand back the very same connection, not a wrapper around it.
      EXPECT_EQ(out, wire);
    }
  }
}

}  // namespace
}  // namespace transport::shadowsocks::core
