// The AEADs that @noble/ciphers also implements, compared with it under Node in both directions:
// messages sealed here must seal to the same bytes there and open there, and messages sealed there
// must open here. scripts/setup.sh installs the package into test/node.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>

#include "lib/crypto/aead.h"
#include "lib/crypto/crypto_testutil.h"
#include "test/kit/peer.h"
#include "test/kit/temp_dir.h"

namespace lib::crypto {
namespace {

using testutil::Bytes;
using testutil::Hex;

// An empty field would vanish between the spaces when >> splits a line and shift the later fields
// by one, so empty data travels as a dash.
std::string HexOrDash(std::span<const uint8_t> b) { return b.empty() ? "-" : testutil::ToHex(b); }
Bytes FromField(const std::string& f) { return f == "-" ? Bytes{} : Hex(f); }

// Seals random messages into a case file, runs the node script on it, then opens each "case" line
// the script prints. A line that is neither "case" nor "done" is reported as a failure.
TEST(AeadDifferential, NobleCiphersAgreeBothWays) {
  const std::string dir = testutil::SourceDir() + "/test/node";
  if (!std::filesystem::exists(dir + "/node_modules/@noble/ciphers/package.json")) {
    // CI must run this comparison; elsewhere a missing install only skips it.
    if (std::getenv("CI")) FAIL() << "@noble/ciphers is not installed in " << dir << " (scripts/setup.sh)";
    GTEST_SKIP() << "@noble/ciphers is not installed in " << dir << "; run scripts/setup.sh";
  }
  // The seed is fixed, so a failing case comes back on the next run.
  std::mt19937 rng(2024);
  auto random = [&](size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
  };
  std::ostringstream cases;
  size_t sent = 0;
  for (const char* name : {"aes-128-gcm-siv", "aes-256-gcm-siv", "chacha8-ietf-poly1305",
                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "aes-128-gcm"}) {
    const AeadKind* kind = FindAead(name);
    ASSERT_NE(kind, nullptr) << name;
    for (size_t len : {0, 1, 16, 33, 64, 257, 1000, 4096 + 5}) {
      // The AAD length follows the message length: 0, 1, 16, 10, 18, 4, 11 and 7 bytes for the
      // eight lengths, so empty, whole-block and ragged AAD all occur.
      const Bytes key = random(kind->key_size), nonce = random(kind->nonce_size), aad = random(len % 23);
      const Bytes plain = random(len);
      auto a = kind->make(key);
      ASSERT_TRUE(a);
      Bytes sealed(len + kind->tag_size);
      ASSERT_TRUE((*a)->Seal(nonce, aad, plain, sealed));
      cases << name << ' ' << HexOrDash(key) << ' ' << HexOrDash(nonce) << ' ' << HexOrDash(aad) << ' '
            << HexOrDash(plain) << ' ' << HexOrDash(sealed) << '\n';
      ++sent;
    }
  }
  testkit::TempDir tmp;
  const auto file = tmp.Write("cases.txt", cases.str());
  // Standard error is merged in, so a crash of the script shows up as failing lines below.
  const std::string out =
      testkit::CommandOutput("cd '" + dir + "' && node aead_diff.mjs '" + file.string() + "' 20 2>&1");

  std::istringstream lines(out);
  std::string line;
  size_t opened = 0;
  // Output that merely stops leaves this false, and the test then fails with the full output
  // shown.
  bool done = false;
  while (std::getline(lines, line)) {
    if (line == "done") {
      done = true;
      continue;
    }
    std::istringstream fields(line);
    std::string tag, name, key, nonce, aad, plain, sealed;
    fields >> tag >> name >> key >> nonce >> aad >> plain >> sealed;
    if (tag != "case") {
      ADD_FAILURE() << line;
      continue;
    }
    SCOPED_TRACE(name + " plain " + plain);
    auto a = NewAead(name, FromField(key));
    ASSERT_TRUE(a);
    const Bytes s = FromField(sealed);
    Bytes back(s.size() - (*a)->TagSize());
    auto n = (*a)->Open(FromField(nonce), FromField(aad), s, back);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(back, FromField(plain));
    ++opened;
  }
  EXPECT_TRUE(done) << "node did not finish:\n" << out;
  // Six ciphers times the 20 given on the command line make 120 opened messages, and six times
  // eight lengths make 48 sent, so a cipher left out on either side is noticed.
  EXPECT_EQ(opened, 6u * 20u);
  EXPECT_EQ(sent, 6u * 8u);
}

}  // namespace
}  // namespace lib::crypto
