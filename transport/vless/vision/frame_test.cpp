// The Vision frame pieces on their own: inner TLS detection, padding lengths, the split of large
// writes, and the frame reader over frames cut anywhere.
#include "transport/vless/vision/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "transport/vless/vision/frame_testutil.h"

namespace transport::vless::vision {
namespace {

using testutil::HelloSpec;
using testutil::ServerHello;

// Exercises the frame helpers directly, with no sockets. The filter tests feed inner TLS records,
// whole or cut, into a TrafficState and read back its flags and chunk count, while the padding,
// layout and reshape tests compare results with fixed values. The reader tests build their input
// with AppendFrame and take it apart with FrameReader, so both must agree on the layout, which the
// layout test pins byte by byte on its own.
const UserID kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A ServerHello handed over whole must settle the verdict in one call. TLS 1.3 alone does not
// allow direct copy: the CCM_8 case carries the same version extension as the first two and still
// expects false.
TEST(VisionFilter, ServerHelloDecidesDirectCopy) {
  // Pins sizes the tests below count on: a 118-byte body plus 4 bytes of handshake header and 5 of
  // record header make 127, and the length field holds 122, or 0x7A.
  ASSERT_EQ(ServerHello({}).size(), 127u);
  ASSERT_EQ(ServerHello({})[4], 0x7A);
  struct Case {
    const char* name;
    HelloSpec hello;
    bool enable_xtls;
  };
  for (const Case& c :
       {Case{"TLS 1.3 AES-GCM", {0x1301, true}, true}, Case{"TLS 1.3 ChaCha20", {0x1303, true}, true},
        Case{"TLS 1.3 CCM_8", {0x1305, true}, false}, Case{"TLS 1.2 suite", {0xC02F, false}, false}}) {
    SCOPED_TRACE(c.name);
    TrafficState s;
    FilterTLS(s, ServerHello(c.hello));
    EXPECT_TRUE(s.is_tls);
    EXPECT_TRUE(s.is_tls12_or_above);
    EXPECT_EQ(s.cipher, c.hello.suite);
    EXPECT_EQ(s.enable_xtls, c.enable_xtls);
    EXPECT_EQ(s.remaining_server_hello, 0u);
    EXPECT_EQ(s.packets_to_filter, 0);  // decided: no further inspection
  }
}

TEST(VisionFilter, PartialAndOddChunks) {
  const auto hello = ServerHello({});
  {
    SCOPED_TRACE("the record length field announces 127 bytes; 10 of them arrived");
    TrafficState s;
    FilterTLS(s, std::span(hello).first(10));
    // 127 - 10 = 117 bytes are still due. The suite sits at offsets 76 and 77, so this chunk
    // cannot show it.
    EXPECT_EQ(s.remaining_server_hello, 117u);
    EXPECT_TRUE(s.is_tls12_or_above);
    EXPECT_EQ(s.packets_to_filter, kPacketsToFilter - 1);
    // The rest carries the supported version, but the suite was never seen.
    FilterTLS(s, std::span(hello).subspan(10));
    EXPECT_EQ(s.remaining_server_hello, 0u);
    EXPECT_FALSE(s.enable_xtls);
    EXPECT_EQ(s.packets_to_filter, 0);
  }
  {
    SCOPED_TRACE("a session id length pointing past the chunk leaves the suite as it was");
    auto bad = hello;
    // Offset 43 holds the session id length, after 5 record, 4 handshake, 2 version and 32 random
    // bytes. With 255 there the suite would start at 44 + 255 = 299, past the 127-byte record.
    bad[43] = 0xFF;
    TrafficState s;
    s.cipher = 0xABCD;
    FilterTLS(s, bad);
    EXPECT_EQ(s.cipher, 0xABCD);
  }
  {
    SCOPED_TRACE("a ClientHello marks TLS only");
    TrafficState s;
    const std::vector<uint8_t> client_hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC};
    FilterTLS(s, client_hello);
    EXPECT_TRUE(s.is_tls);
    EXPECT_FALSE(s.is_tls12_or_above);
  }
  {
    SCOPED_TRACE("plain text changes nothing but the count");
    TrafficState s;
    const std::string text = "GET / HTTP/1.1\r\n\r\n";
    FilterTLS(s, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_FALSE(s.is_tls);
    EXPECT_EQ(s.packets_to_filter, kPacketsToFilter - 1);
  }
}

TEST(VisionPadding, Lengths) {
  struct Case {
    size_t content;
    bool long_padding;
    uint32_t random;
    size_t want;
  };
  // The long cases fit random % 500 + 900 - content: 899 with 499 gives 500, and 500 wraps back to
  // 1. The short ones fit random % 256, so 256 gives 0.
  for (const Case& c : {Case{899, true, 0, 1}, Case{899, true, 499, 500}, Case{899, true, 500, 1},
                        Case{900, true, 123, 0}, Case{0, true, 0, 900}, Case{0, true, 499, 1399},
                        Case{100, false, 255, 255}, Case{100, false, 256, 0}, Case{900, false, 7, 0}}) {
    EXPECT_EQ(PaddingLength(c.content, c.long_padding, c.random), c.want)
        << c.content << (c.long_padding ? " long " : " short ") << c.random;
  }
}

TEST(VisionFrame, Layout) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> content = {0xDE, 0xAD};
  AppendFrame(out, kCommandPaddingDirect, content, 3, &kUser);
  std::vector<uint8_t> want(kUser.begin(), kUser.end());
  want.insert(want.end(), {2, 0, 2, 0, 3, 0xDE, 0xAD, 0, 0, 0});
  EXPECT_EQ(out, want);
  out.clear();
  // The two bytes of 0x0102 differ, so a swapped length would show as 2, 1 in the header.
  AppendFrame(out, kCommandPaddingContinue, {}, 0x0102, nullptr);
  ASSERT_EQ(out.size(), kHeaderLen + 0x0102);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 2}));
}

TEST(VisionReshape, CutsAtInnerRecords) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<size_t> record_at;  // positions of 0x17 0x03 0x03
    std::vector<size_t> want;
  };
  // In the last case the cut at 4904 leaves 11000 bytes with the header at offset 0, too early to
  // count, so 4096 go next and the final 6904 stay whole.
  for (const Case& c : {
           Case{"below the limit stays whole", 8170, {}, {8170}},
           Case{"no record header: 4096 first", 8171, {}, {4096, 4075}},
           Case{"the last record header is the cut", 10000, {100, 8000}, {8000, 2000}},
           Case{"a header in the first 21 bytes does not count", 9000, {10}, {4096, 4904}},
           // Once 4096 bytes are cut, the header lies 4904 bytes in; then it starts what is left.
           Case{"a header past 8171 counts once it is near", 20000, {9000}, {4096, 4904, 4096, 6904}},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data(c.size, 0x41);
    for (size_t at : c.record_at) {
      data[at] = 0x17;
      data[at + 1] = 0x03;
      data[at + 2] = 0x03;
    }
    EXPECT_EQ(ReshapeLengths(data), c.want);
  }
}

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Frames of commands 0, 0 and 1, then plain bytes that follow the final frame.
std::vector<uint8_t> Stream() {
  // The frames take 34, 5 and 310 bytes, so the last ends at 349 of 354. The empty second frame
  // puts one header right after another, and a padding of 300 needs both length bytes.
  std::vector<uint8_t> s;
  AppendFrame(s, kCommandPaddingContinue, Bytes("hello "), 7, &kUser);
  AppendFrame(s, kCommandPaddingContinue, {}, 0, nullptr);
  AppendFrame(s, kCommandPaddingEnd, Bytes("world"), 300, nullptr);
  const std::string tail = "PLAIN";
  s.insert(s.end(), tail.begin(), tail.end());
  return s;
}

TEST(VisionFrameReader, FramesCutAnywhere) {
  // Step 1 splits every multi-byte field, 21 and 5 match the header sizes with and without the id,
  // and 1000 delivers everything in one call.
  for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{21}, size_t{1000}}) {
    SCOPED_TRACE(step);
    // Built anew for each step because Feed moves content within the buffer it parses.
    auto bytes = Stream();
    FrameReader r(kUser);
    EXPECT_EQ(r.Want(), kFirstHeaderLen);
    std::string content;
    size_t pos = 0;
    while (!r.Ended()) {
      ASSERT_LT(pos, bytes.size());
      auto chunk = std::span(bytes).subspan(pos, std::min(step, bytes.size() - pos));
      auto fed = r.Feed(chunk);
      ASSERT_TRUE(fed) << fed.error().Text();
      content += Text(chunk.first(fed->content));
      pos += fed->consumed;
      // A rest means the final frame ended inside this chunk: with step 5 the last chunk gives 4
      // bytes to the frame and leaves 1. The check after the loop catches a reader that stopped
      // without ending.
      if (fed->consumed < chunk.size()) break;
    }
    EXPECT_TRUE(r.Ended());
    EXPECT_EQ(r.LastCommand(), kCommandPaddingEnd);
    EXPECT_EQ(r.Want(), 0u);
    EXPECT_EQ(content, "hello world");
    EXPECT_EQ(Text(std::span(bytes).subspan(pos)), "PLAIN");
  }
}

TEST(VisionFrameReader, Refusals) {
  {
    std::vector<uint8_t> s;
    UserID other = kUser;
    other[0] = 0xFF;
    AppendFrame(s, kCommandPaddingContinue, Bytes("x"), 0, &other);
    FrameReader r(kUser);
    auto fed = r.Feed(s);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().Text(),
              "XTLS Vision server responded unknown UUID: ff020304-0506-0708-090a-0b0c0d0e0f10");
  }
  {
    std::vector<uint8_t> s;
    // 3 is the first value past the known commands. The whole frame is present, yet Feed must
    // return an error, so the caller gets no content count.
    AppendFrame(s, 3, Bytes("never handed out"), 0, &kUser);
    FrameReader r(kUser);
    auto fed = r.Feed(s);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().Text(), "XTLS Vision read unknown command: 3");
  }
}

}  // namespace
}  // namespace transport::vless::vision
