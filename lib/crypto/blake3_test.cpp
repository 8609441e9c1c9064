// BLAKE3 against Debian's b3sum, for inputs around the block and chunk boundaries and for outputs of
// one, two and a part of a third root block.
#include "lib/crypto/blake3.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/crypto/crypto_testutil.h"
#include "test/kit/peer.h"
#include "test/kit/temp_dir.h"

namespace lib::crypto {
namespace {

using testutil::Bytes;
using testutil::ToHex;

const size_t kInputLengths[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3073, 31744, 102400};
const size_t kOutputLengths[] = {32, 64, 131};

Bytes Input(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

const std::string kKey = "whats the Elvish word for friend";

std::span<const uint8_t, 32> KeySpan() {
  return std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(kKey.data()), 32);
}

struct Mode {
  std::string name;
  std::string b3sum_args;  // after "b3sum"; the key, where one is used, comes on standard input
  std::function<Blake3()> make;
  std::function<void(std::span<const uint8_t>, std::span<uint8_t>)> one_shot;
};

std::vector<Mode> Modes() {
  const std::string ss_context = "shadowsocks 2022 session subkey";
  // Longer than a chunk, so that the context key itself comes from a tree.
  std::string long_context;
  while (long_context.size() < 1100) long_context += "context " + std::to_string(long_context.size()) + " ";
  std::vector<Mode> modes;
  modes.push_back({"plain", "", [] { return Blake3(); }, [](auto in, auto out) { Blake3Hash(in, out); }});
  modes.push_back({"keyed", "--keyed", [] { return Blake3::Keyed(KeySpan()); },
                   [](auto in, auto out) {
                     Blake3 h = Blake3::Keyed(KeySpan());
                     h.Update(in);
                     h.Finalize(out);
                   }});
  for (const std::string& ctx : {ss_context, long_context}) {
    modes.push_back({"derive-key " + std::to_string(ctx.size()), "--derive-key '" + ctx + "'",
                     [ctx] { return Blake3::DeriveKey(ctx); },
                     [ctx](auto in, auto out) { Blake3DeriveKey(ctx, in, out); }});
  }
  return modes;
}

std::string Ours(const Mode& mode, size_t in_len, size_t out_len) {
  Bytes out(out_len);
  mode.one_shot(Input(in_len), out);
  return ToHex(out);
}

// One b3sum run over every input file: one hex line per file, in order.
TEST(Blake3, MatchesB3sum) {
  testkit::TempDir dir("blake3");
  std::string files;
  for (size_t n : kInputLengths) {
    const Bytes in = Input(n);
    files += " '" + dir.Write("in" + std::to_string(n), std::string(in.begin(), in.end())).string() + "'";
  }
  const auto key_file = dir.Write("key", kKey);
  for (const Mode& mode : Modes()) {
    for (size_t out_len : kOutputLengths) {
      SCOPED_TRACE(mode.name + ", output " + std::to_string(out_len));
      std::string cmd =
          "b3sum --no-names --length " + std::to_string(out_len) + " " + mode.b3sum_args + files;
      if (mode.name == "keyed") cmd += " < '" + key_file.string() + "'";
      int status = -1;
      std::istringstream lines(testkit::CommandOutput(cmd, &status));
      ASSERT_EQ(status, 0) << cmd << " (scripts/setup.sh installs b3sum)";
      for (size_t n : kInputLengths) {
        std::string want;
        ASSERT_TRUE(std::getline(lines, want)) << "input " << n;
        EXPECT_EQ(Ours(mode, n, out_len), want) << "input " << n;
      }
    }
  }
}

TEST(Blake3, ShortOutputIsPrefixOfLongAndFixedSizeHashAgrees) {
  const Bytes in = Input(1025);
  Bytes long_out(131), short_out(7);
  Blake3Hash(in, long_out);
  Blake3Hash(in, short_out);
  EXPECT_EQ(ToHex(short_out), ToHex(std::span(long_out).first(7)));
  const auto fixed = Blake3Hash(in);
  EXPECT_EQ(ToHex(fixed), ToHex(std::span(long_out).first(32)));
  Blake3Hash(in, std::span<uint8_t>());  // an empty output writes nothing
}

// Updates in odd pieces equal one update of the whole; finalizing midway leaves the state usable, at a
// chunk boundary too, where the last full chunk is still held back.
TEST(Blake3, IncrementalEqualsOneShot) {
  // Running totals 1, 64, 128, 1024, 2047, 3072, 4096, 4103, ...
  const size_t pieces[] = {1, 63, 64, 896, 1023, 1025, 1024, 7, 2048, 3};
  const Bytes in = Input(102400);
  for (const Mode& mode : Modes()) {
    SCOPED_TRACE(mode.name);
    Blake3 h = mode.make();
    size_t pos = 0;
    for (size_t i = 0; pos < in.size(); ++i) {
      const size_t take = std::min(pieces[i % std::size(pieces)], in.size() - pos);
      h.Update(std::span(in).subspan(pos, take));
      pos += take;
      if (pos == 64 || pos == 1024 || pos == 2047 || pos == 4096) {
        Bytes mid(131);
        h.Finalize(mid);
        EXPECT_EQ(ToHex(mid), Ours(mode, pos, 131)) << "after " << pos;
      }
    }
    h.Update({});
    Bytes out(131);
    h.Finalize(out);
    EXPECT_EQ(ToHex(out), Ours(mode, in.size(), 131));
    // A copy goes on on its own.
    Blake3 copy = h;
    copy.Update(std::span(in).first(1));
    Bytes again(131);
    h.Finalize(again);
    EXPECT_EQ(again, out);
  }
}

}  // namespace
}  // namespace lib::crypto
