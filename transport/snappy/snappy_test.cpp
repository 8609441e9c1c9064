/*
 * Tests the checksum, the chunk encoder, the decoder and the stream wrapper. Fixed byte strings
 * pin down the format, the python3-snappy module serves as a second implementation in both
 * directions, and a connected pair exercises reads, writes and a truncated end. Expected chunks
 * are written out by hand, so a change to the encoder cannot hide behind a matching change to the
 * decoder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "test/kit/peer.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "test/kit/temp_dir.h"
#include "transport/snappy/conn.h"
#include "transport/snappy/crc32c.h"
#include "transport/snappy/framing.h"

namespace transport::snappy {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Whole lines are added until there are at least n bytes, then the last one is cut. The line
// numbers make a lost or repeated piece show up in a comparison.
Bytes Sample(size_t n) {
  Bytes b;
  for (size_t i = 0; b.size() < n; ++i) {
    std::string line = "line " + std::to_string(i) + " of a compressible sample\n";
    b.insert(b.end(), line.begin(), line.end());
  }
  b.resize(n);
  return b;
}

// The lengths cover both loops of Crc32c: 32 bytes use only the four-byte loop, one byte only the
// tail, and nine bytes take two rounds of four plus one byte.
TEST(SnappyCrc, CheckValues) {
  Bytes zeros(32, 0), ones(32, 0xFF), ramp(32);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(ones), 0x62A8AB43u);
  EXPECT_EQ(Crc32c(ramp), 0x46DD794Eu);
  EXPECT_EQ(Crc32c(Text("a")), 0xC1D04330u);
  // Rotating 0xC1D04330 right by 15 gives 0x866183A0; adding 0xA282EAD8 and dropping the carry
  // gives 0x28E46E78.
  EXPECT_EQ(MaskCrc(0xC1D04330u), 0x28E46E78u);
  EXPECT_EQ(Crc32c(Text("123456789")), 0xE3069283u);
}

const Bytes kIdentifier = {0xFF, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SnappyFraming, Encode) {
  Bytes out;
  AppendStreamIdentifier(out);
  AppendChunks(out, Text("a"));
  // A single byte does not shrink, so it is stored raw. The length 5 is four checksum bytes plus
  // the letter, and 78 6E E4 28 is the masked checksum 0x28E46E78, lowest byte first.
  EXPECT_EQ(out, Cat({kIdentifier, {0x01, 0x05, 0x00, 0x00, 0x78, 0x6E, 0xE4, 0x28, 'a'}}));
  // Compressible data is compressed, in blocks of at most 64 KiB.
  out.clear();
  // These 131073 bytes make three blocks of 65536, 65536 and 1, the last of which is stored raw.
  AppendChunks(out, Bytes(65536 * 2 + 1, 'z'));
  ASSERT_GT(out.size(), 4u);
  EXPECT_EQ(out[0], 0x00);
  // A Snappy copy covers at most 64 bytes in three, so a full block of one letter takes about 3072
  // bytes. Two of those, their headers and a last chunk of 9 bytes stay under the bound.
  EXPECT_LT(out.size(), 7000u);
  Decoder d;
  Bytes back;
  // `out` was cleared after the first check and has no identifier of its own, so the decoder gets
  // it separately.
  ASSERT_TRUE(d.Feed(kIdentifier, back));
  ASSERT_TRUE(d.Feed(out, back));
  EXPECT_EQ(back, Bytes(65536 * 2 + 1, 'z'));
}

TEST(SnappyFraming, Decode) {
  const Bytes a = {0x01, 0x05, 0x00, 0x00, 0x78, 0x6E, 0xE4, 0x28, 'a'};
  // The length bytes 05 00 01 mean 65541. Without the checksum that leaves 65537 bytes, one more
  // than a block may hold.
  Bytes big_uncompressed = {0x01, 0x05, 0x00, 0x01};  // 65541 bytes of body
  big_uncompressed.resize(4 + 65541, 0);
  // A compressed block whose preamble claims 65537 bytes.
  Bytes big_block = {0x00, 0x0B, 0x00, 0x00, 0, 0, 0, 0, 0x81, 0x80, 0x04, 0x00, 'x'};
  // The header announces 11 body bytes and nine are listed. Two zeros complete the chunk, so the
  // decoder reaches the preamble 81 80 04, which reads as 1 + 4 * 16384 = 65537.
  big_block.resize(4 + 0x0B, 0);
  // `want` is compared only when `ok` is true, and `err` only when decoding fails. In the last
  // case the block promises four bytes but starts with a copy from five bytes back, before any
  // output exists.
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    std::string want = {};
    const common::Error* err = nullptr;
  } cases[] = {
      {"uncompressed chunk", Cat({kIdentifier, a}), true, "a"},
      {"repeated identifier is ignored", Cat({kIdentifier, a, kIdentifier, a}), true, "aa"},
      {"padding and a skippable chunk", Cat({kIdentifier, {0xFE, 2, 0, 0, 0, 0}, {0x80, 1, 0, 0, 7}, a}),
       true, "a"},
      {"uncompressed without checksum", Cat({kIdentifier, {0x03, 2, 0, 0, 'h', 'i'}}), true, "hi"},
      {"no identifier first", a, false, {}, &ErrCorrupt},
      {"wrong identifier", {0xFF, 6, 0, 0, 's', 'n', 'a', 'p', 'p', 'y'}, false, {}, &ErrCorrupt},
      {"checksum mismatch",
       Cat({kIdentifier, {0x01, 0x05, 0x00, 0x00, 0x78, 0x6E, 0xE4, 0x29, 'a'}}),
       false,
       {},
       &ErrCorrupt},
      {"reserved unskippable chunk", Cat({kIdentifier, {0x04, 0, 0, 0}}), false, {}, &ErrUnsupported},
      {"uncompressed chunk above 65540", Cat({kIdentifier, big_uncompressed}), false, {}, &ErrCorrupt},
      {"block above 65536", Cat({kIdentifier, big_block}), false, {}, &ErrCorrupt},
      {"checksum cut short",
       Cat({kIdentifier, {0x01, 0x02, 0x00, 0x00, 0x78, 0x6E}}),
       false,
       {},
       &ErrCorrupt},
      {"block that copies before its start",
       Cat({kIdentifier, {0x02, 0x03, 0x00, 0x00, 0x04, 0x01 | (0 << 2), 0x05}}),
       false,
       {},
       &ErrCorrupt},
  };
  for (const Case& c : cases) {
    // Whole, and one byte at a time: the result must not depend on how input arrives.
    for (bool bytewise : {false, true}) {
      Decoder d;
      Bytes out;
      common::Result<void> r;
      if (bytewise) {
        for (uint8_t b : c.in) {
          r = d.Feed(std::span(&b, 1), out);
          if (!r) break;
        }
      } else {
        r = d.Feed(c.in, out);
      }
      EXPECT_EQ(r.has_value(), c.ok) << c.name << (bytewise ? " bytewise" : "");
      if (c.ok) {
        EXPECT_EQ(std::string(out.begin(), out.end()), c.want) << c.name;
        // Feed also succeeds on a chunk that is still incomplete, so this check is what proves the
        // input was used up.
        EXPECT_TRUE(d.AtBoundary()) << c.name;
      } else if (!r && c.err) {
        EXPECT_TRUE(r.error().Is(*c.err)) << c.name << ": " << r.error().Text();
      }
    }
  }
}

// An independent implementation of the format (python3-snappy) reads what we write and writes what
// we read.
TEST(SnappyFraming, AgainstPythonSnappy) {
  // The answer is "yes" only if both modules import; otherwise the test is skipped, not failed.
  if (testkit::CommandOutput("/usr/bin/python3 -c 'import snappy, crcmod' 2>/dev/null && echo yes") !=
      "yes\n")
    GTEST_SKIP() << "python3-snappy or python3-crcmod is not installed";
  testkit::TempDir dir;
  Bytes data = Sample(300000);
  data.insert(data.end(), 70000, 0x5A);
  // Scattered bytes follow the text and the long run of one value, so the 375000 bytes mix data
  // that compresses well with data that hardly does.
  for (size_t i = 0; i < 5000; ++i) data.push_back(static_cast<uint8_t>(i * 2654435761u >> 13));
  std::string plain(data.begin(), data.end());
  dir.Write("plain", plain);

  Bytes ours;
  AppendStreamIdentifier(ours);
  AppendChunks(ours, std::span(data).first(100000));
  // A second call continues the stream without another identifier. The first call ends with a
  // short block of 34464 bytes, so the other reader also meets a block below full size in
  // mid-stream.
  AppendChunks(ours, std::span(data).subspan(100000));
  dir.Write("ours.sz", std::string(ours.begin(), ours.end()));
  int status = -1;
  // Debian's build of the module fails in its CRC-32C helper on Python 3.11; a plain one replaces it.
  std::string py =
      "import snappy,snappy.snappy as m,sys,crcmod.predefined as c; f=c.mkCrcFun('crc-32c'); "
      "m._crc32c=f; d=open(sys.argv[1],'rb').read(); ";
  testkit::CommandOutput("/usr/bin/python3 -c \"" + py +
                             "sys.stdout.buffer.write(snappy.StreamDecompressor().decompress(d))\" " +
                             dir.File("ours.sz") + " > " + dir.File("back"),
                         &status);
  EXPECT_EQ(status, 0);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long strings.
  EXPECT_TRUE(testkit::ReadFile(dir.File("back")) == plain);

  testkit::CommandOutput("/usr/bin/python3 -c \"" + py +
                             "sys.stdout.buffer.write(snappy.StreamCompressor().add_chunk(d))\" " +
                             dir.File("plain") + " > " + dir.File("theirs.sz"),
                         &status);
  EXPECT_EQ(status, 0);
  std::string theirs = testkit::ReadFile(dir.File("theirs.sz"));
  ASSERT_FALSE(theirs.empty());
  Decoder d;
  Bytes out;
  auto r = d.Feed(std::span(reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size()), out);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(out == data);
}

TEST(SnappyStream, RoundTripAndTruncation) {
  testkit::TaskPool pool;
  auto [a, b] = testkit::ConnPair(pool.Executor());
  auto c = NewCompStream(a);
  auto s = NewCompStream(b);
  Bytes data = Sample(200000);
  // The write is started before the reads and its result collected after them, since a write this
  // long may not finish until the other end takes data.
  auto w = pool.Spawn(c->Write(data));
  Bytes got;
  while (got.size() < data.size()) {
    // 50000 is less than a full block of 65536, so decoded data can be left in the stream's buffer
    // for a later read.
    auto r = pool.Run(testkit::ReadText(s, 50000));
    ASSERT_TRUE(r) << r.error().Text();
    got.insert(got.end(), r->begin(), r->end());
  }
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(w.get());

  // A stream that ends inside a chunk.
  ASSERT_TRUE(pool.Run(a->Write(Bytes{0x01, 0x09, 0x00, 0x00, 1, 2})));
  (void)a->Close();
  // The six raw bytes went straight to `a`, bypassing compression. Their header announces nine
  // body bytes and only two follow, so the read decodes nothing, tries again, meets the end inside
  // a chunk and reports it as unexpected.
  auto end = pool.Run(testkit::ReadText(s, 16));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(common::errors::ErrUnexpectedEOF)) << end.error().Text();
}

}  // namespace
}  // namespace transport::snappy
