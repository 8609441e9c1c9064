#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/digest.h"
#include "lib/crypto/hkdf.h"

namespace lib::crypto {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 9001 Appendix A.1: the client Initial keys of connection ID 8394c8f03e515708, and A.2's header
// protection sample and mask.
TEST(QuicInitialKeys, Rfc9001Vectors) {
  auto salt = Hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  auto dcid = Hex("8394c8f03e515708");
  auto initial = HkdfExtractSha256(salt, dcid);
  EXPECT_EQ(std::vector<uint8_t>(initial.begin(), initial.end()),
            Hex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"));
  auto client = HkdfExpandLabelSha256(initial, "client in", {}, 32);
  ASSERT_TRUE(client);
  EXPECT_EQ(*client, Hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  auto server = HkdfExpandLabelSha256(initial, "server in", {}, 32);
  EXPECT_EQ(*server, Hex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));
  EXPECT_EQ(*HkdfExpandLabelSha256(*client, "quic key", {}, 16), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(*HkdfExpandLabelSha256(*client, "quic iv", {}, 12), Hex("fa044b2f42a3fd3b46fb255c"));
  auto hp = HkdfExpandLabelSha256(*client, "quic hp", {}, 16);
  EXPECT_EQ(*hp, Hex("9f50449e04a0e810283a1e9933adedd2"));
  auto mask = Aes128EncryptBlock(*hp, Hex("d1b1c98dd7689fb8ec11d242b123dc9b"));
  ASSERT_TRUE(mask);
  EXPECT_EQ(std::vector<uint8_t>(mask->begin(), mask->begin() + 5), Hex("437b9aec36"));
}

// RFC 5869 test case 1 covers a salt, an info and a length that is not a whole block.
TEST(Hkdf, Rfc5869Case1) {
  auto prk = HkdfExtractSha256(Hex("000102030405060708090a0b0c"),
                               Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"));
  EXPECT_EQ(std::vector<uint8_t>(prk.begin(), prk.end()),
            Hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  auto okm = HkdfExpandSha256(prk, Hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(*okm,
            Hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  EXPECT_FALSE(HkdfExpandSha256(prk, {}, 255 * 32 + 1));
}

// RFC 5869's SHA-1 cases: a short key (4), inputs longer than a block, the salt hashed as an HMAC key
// (5), and no salt or info (7).
TEST(Hkdf, Sha1Rfc5869) {
  auto range = [](int from, int to) {
    std::vector<uint8_t> v;
    for (int b = from; b < to; ++b) v.push_back(static_cast<uint8_t>(b));
    return v;
  };
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    std::string okm;
  };
  const Case cases[] = {
      {Hex("0b0b0b0b0b0b0b0b0b0b0b"), Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"),
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {range(0, 80), range(0x60, 0xb0), range(0xb0, 0x100),
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b2173c486e"
       "a37ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      {std::vector<uint8_t>(22, 0x0c),
       {},
       {},
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> want = Hex(c.okm);
    auto okm = HkdfSha1(c.ikm, c.salt, c.info, want.size());
    ASSERT_TRUE(okm);
    EXPECT_EQ(*okm, want);
  }
  EXPECT_FALSE(HkdfSha1(cases[0].ikm, {}, {}, 255 * 20 + 1));
}

std::string Random(size_t n) {
  std::string s(n, '\0');
  EXPECT_TRUE(RandomBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), n)));
  return s;
}

// Small requests come from a block per thread: no request repeats another, across blocks, threads
// and a fork (the child must not hand out what the parent's block still holds).
TEST(RandomBytes, NoRequestRepeatsAcrossBlocksThreadsAndAFork) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    for (size_t n : {size_t{1}, size_t{12}, size_t{32}, size_t{64}, size_t{65}, size_t{1000}}) {
      std::string r = Random(n);
      ASSERT_EQ(r.size(), n);
      if (n >= 12) {
        EXPECT_TRUE(seen.insert(r).second) << "a request of " << n << " repeated";
      }
    }
  }
  std::vector<std::string> other;
  std::thread([&] {
    for (int i = 0; i < 500; ++i) other.push_back(Random(32));
  }).join();
  for (const auto& r : other) EXPECT_TRUE(seen.insert(r).second) << "another thread repeated a request";

  (void)Random(32);  // the block now holds bytes the parent has not handed out
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string r = Random(32);
    _exit(::write(fds[1], r.data(), r.size()) == 32 ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child(32, '\0');
  EXPECT_EQ(::read(fds[0], child.data(), child.size()), 32);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  for (int i = 0; i < 64; ++i) EXPECT_NE(Random(32), child) << "the child repeated the parent's bytes";
}

// The published AES-GCM test case 2 (zero key, zero nonce, one zero block), sealed and opened, and a
// flipped bit anywhere refused.
TEST(Aes128Gcm, SealOpenAndTamper) {
  std::vector<uint8_t> key(16), nonce(12), plain(16);
  std::vector<uint8_t> sealed(32);
  ASSERT_TRUE(Aes128GcmSeal(key, nonce, {}, plain, sealed));
  EXPECT_EQ(sealed, Hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"));
  std::vector<uint8_t> out(16, 0xff);
  auto n = Aes128GcmOpen(key, nonce, {}, sealed, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 16u);
  EXPECT_EQ(out, plain);
  // In place, as the QUIC sniffer opens.
  auto copy = sealed;
  ASSERT_TRUE(Aes128GcmOpen(key, nonce, {}, copy, copy));
  EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + 16), plain);
  for (size_t i : {size_t{0}, size_t{20}, size_t{31}}) {
    auto bad = sealed;
    bad[i] ^= 1;
    auto r = Aes128GcmOpen(key, nonce, {}, bad, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrOpen));
  }
  uint8_t aad[] = {1};
  EXPECT_FALSE(Aes128GcmOpen(key, nonce, aad, sealed, out));
  EXPECT_FALSE(Aes128GcmOpen(key, nonce, {}, std::span(sealed).first(15), out));
}

}  // namespace
}  // namespace lib::crypto
