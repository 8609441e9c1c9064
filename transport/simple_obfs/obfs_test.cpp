// The simple-obfs wrappers at the byte level, over a scripted inner stream.
#include <gtest/gtest.h>

#include <regex>

#include "test/kit/run.h"
#include "test/kit/scripted_conn.h"
#include "transport/simple_obfs/codec.h"
#include "transport/simple_obfs/http.h"
#include "transport/simple_obfs/tls.h"

namespace transport::simple_obfs {
namespace {

using common::Result;
using common::net::Task;
using testkit::Bytes;
using testkit::ScriptedConn;
using testkit::Str;

// Reads the bytes at `at` and `at + 1` as one big-endian number. The casts to uint8_t keep a byte
// above 0x7f from being sign-extended where char is signed, so 00 da gives 218. Both positions
// must lie inside `s`, since nothing here checks them.
uint16_t Be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

struct Drained {
  std::string data;
  common::Error err = common::Error("none");
};

// Reads with buffers of `chunk` bytes until the stream fails; returns the data and the final error.
Drained Drain(common::net::Conn& c, size_t chunk, int* reads = nullptr) {
  // The lambda captures `c`, `chunk` and `reads` by reference. That holds because RunCo returns
  // the coroutine's result, so the coroutine is finished before this function's frame goes away.
  return testkit::RunCo([&]() -> Task<Drained> {
    std::string got;
    std::vector<uint8_t> b(chunk);
    for (;;) {
      auto r = co_await c.Read(b);
      if (!r) co_return Drained{got, r.error()};
      // A successful read has to carry at least one byte. The end of the stream must come as an
      // error, because an error is the loop's one way out.
      EXPECT_GT(*r, 0u);
      got.append(reinterpret_cast<const char*>(b.data()), *r);
      if (reads) ++*reads;
    }
  });
}

Result<size_t> WriteNow(common::net::Conn& c, std::string_view s) {
  return testkit::RunCo([&]() -> Task<Result<size_t>> { co_return co_await c.Write(Bytes(s)); });
}

TEST(HTTPObfs, HostHeaderNamesThePortUnlessItIs80) {
  // Just the two user-agent numbers are set; the other fields keep their defaults, so the whole
  // head can be compared with one fixed string.
  RequestRandom rnd;
  rnd.ua_minor = 53;
  rnd.ua_patch = 1;
  const struct {
    std::string port;
    std::string host;
  } cases[] = {{"80", "Host: cdn.example\r\n"}, {"8388", "Host: cdn.example:8388\r\n"}};
  for (const auto& c : cases) {
    const std::string head = UpgradeRequestHead("cdn.example", c.port, 3, rnd);
    EXPECT_EQ(head, "GET / HTTP/1.1\r\n" + c.host +
                        "User-Agent: curl/7.53.1\r\nContent-Length: 3\r\nConnection: Upgrade\r\n"
                        "Sec-Websocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\nUpgrade: websocket\r\n\r\n")
        << c.port;
  }
}

TEST(HTTPObfs, FirstWriteIsTheRequestBodyLaterWritesPassThrough) {
  for (const std::string body : {"", "payload"}) {
    auto inner = std::make_shared<ScriptedConn>();
    HTTPObfs obfs(inner, "cdn.example", "443");
    auto n = WriteNow(obfs, body);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, body.size());
    ASSERT_EQ(inner->writes.size(), 1u);
    const std::string& req = inner->writes[0];
    // Groups: 1 is the middle version number, 2 the whole Content-Length line, 3 its number, 4 the
    // key, 5 the body. The key pattern is 22 characters plus two padding signs, the base64 length
    // of 16 bytes, with the URL-safe alphabet.
    static const std::regex kShape(
        "GET / HTTP/1\\.1\r\nHost: cdn\\.example:443\r\nUser-Agent: curl/7\\.([0-9]+)\\.[01]\r\n"
        "(Content-Length: ([0-9]+)\r\n)?Connection: Upgrade\r\nSec-Websocket-Key: ([A-Za-z0-9_-]{22}==)\r\n"
        "Upgrade: websocket\r\n\r\n(.*)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(req, m, kShape)) << req;
    EXPECT_LE(std::stoi(m[1]), 53);
    // The Content-Length line is tied to the body: an empty first write still sends a head, but
    // without that line, while "payload" gives a length of 7.
    EXPECT_EQ(m[2].matched, !body.empty());
    if (!body.empty()) {
      EXPECT_EQ(m[3], std::to_string(body.size()));
    }
    EXPECT_EQ(m[5], body);
    // The second write must reach the inner connection unchanged, and from then on the wrapper
    // reports that writers may bypass it.
    ASSERT_TRUE(WriteNow(obfs, "next"));
    EXPECT_EQ(inner->writes.back(), "next");
    EXPECT_TRUE(obfs.WriterReplaceable());
  }
}

TEST(HTTPObfs, ResponseHeadIsStrippedWhereverTheReadsSplitIt) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  // At 103 bytes the data is much longer than the 7-byte read buffer, so what arrives with the
  // head must be kept over several reads: 14 full ones and a last one of 5.
  const std::string data = std::string(100, 'x') + "end";
  // Splits of the head and the first data over the inner reads: inside the terminator, at it, with
  // data in the same read, and byte by byte.
  const std::vector<std::vector<std::string>> scripts = {
      {head + data},
      {head.substr(0, 10), head.substr(10) + data},
      {head.substr(0, head.size() - 2), head.substr(head.size() - 2) + data},
      {head.substr(0, head.size() - 1), head.substr(head.size() - 1), data},
      {head, data},
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    auto inner = std::make_shared<ScriptedConn>();
    for (const auto& chunk : scripts[i]) inner->Push(chunk);
    HTTPObfs obfs(inner, "h", "80");
    auto [got, err] = Drain(obfs, 7);
    EXPECT_EQ(got, data) << i;
    EXPECT_TRUE(err.Is(common::errors::ErrEOF)) << i << ": " << err.Text();
    EXPECT_TRUE(obfs.ReaderReplaceable());
  }
  // Data that came with the head is served in small reads before the connection is read again.
  auto inner = std::make_shared<ScriptedConn>();
  inner->Push(head + "0123456789");
  inner->Push("later");
  HTTPObfs obfs(inner, "h", "80");
  int reads = 0;
  auto [got, err] = Drain(obfs, 4, &reads);
  EXPECT_EQ(got, "0123456789later");
  // Ten kept bytes through a 4-byte buffer come as 4, 4 and 2; the third read returns short
  // instead of topping up from the connection. "later" then comes as 4 and 1.
  EXPECT_EQ(reads, 3 + 2);
  EXPECT_EQ(inner->reads, 1 + 2 + 1);  // the head, "later" in two, then the end
}

TEST(HTTPObfs, ResponseHeadFailures) {
  // With the 4-byte terminator added, this head is four bytes over the limit, so it is refused
  // although it is properly ended. Splitting it at 1000 checks that the size is counted over
  // several reads.
  const std::string long_head(kResponseHeadLimit, 'a');
  const struct {
    std::vector<ScriptedConn::Entry> script;
    common::Error want;
  } cases[] = {
      {{}, common::errors::ErrEOF},
      {{std::string("HTTP/1.1 101 OK\r\n")}, common::errors::ErrUnexpectedEOF},
      {{std::string("HTTP/1.1 101 OK\r\n\r"), common::errors::ErrClosed}, common::errors::ErrClosed},
      {{long_head.substr(0, 1000), long_head.substr(1000) + "\r\n\r\n"}, ErrResponseHeadTooLong},
  };
  // The cases separate three endings: nothing received is a plain EOF, an EOF after part of a head
  // becomes ErrUnexpectedEOF, and another error such as ErrClosed comes through unchanged. No head
  // bytes may leak out as data.
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto inner = std::make_shared<ScriptedConn>(cases[i].script);
    HTTPObfs obfs(inner, "h", "80");
    auto [got, err] = Drain(obfs, 64);
    EXPECT_EQ(got, "") << i;
    EXPECT_TRUE(err.Is(cases[i].want)) << i << ": " << err.Text();
  }
}

TEST(HTTPObfs, HeadOfExactlyTheLimitIsAccepted) {
  std::string head = "HTTP/1.1 101 OK\r\nX: ";
  // The terminator counts towards the limit, hence the 4 taken off. The fixed start is 20 bytes,
  // so the filler is the limit minus 24.
  head += std::string(kResponseHeadLimit - head.size() - 4, 'v') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kResponseHeadLimit);
  auto inner = std::make_shared<ScriptedConn>(std::vector<ScriptedConn::Entry>{head, std::string("data")});
  HTTPObfs obfs(inner, "h", "80");
  auto [got, err] = Drain(obfs, 64);
  EXPECT_EQ(got, "data");
}

TEST(TLSObfs, ClientHelloLayout) {
  HelloRandom rnd;
  rnd.random.fill(0xaa);
  rnd.session_id.fill(0xbb);
  const std::string server = "a.com";
  const std::string ticket = "T";
  const auto hello = ClientHello(server, Bytes(ticket), 0x01020304, rnd);
  const std::string h = Str(hello);
  // 217 fixed bytes, 1 of ticket and 5 of server name. The lengths that follow nest: the record's
  // leaves out its own 5-byte header (223 - 5 = 218), and the handshake's leaves out 4 more (214).
  ASSERT_EQ(h.size(), 223u);
  EXPECT_EQ(h.substr(0, 3), std::string("\x16\x03\x01", 3));
  EXPECT_EQ(Be16(h, 3), 218);
  // The explicit size is needed because the literal holds a zero byte, where a string built from
  // the pointer alone would stop.
  EXPECT_EQ(h.substr(5, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(Be16(h, 7), 214);
  // After the version 03 03 comes the time argument, big-endian. It takes the first 4 bytes of the
  // 32-byte TLS random field, and `rnd.random` fills the other 28.
  EXPECT_EQ(h.substr(9, 6), std::string("\x03\x03\x01\x02\x03\x04", 6));
  EXPECT_EQ(h.substr(15, 28), std::string(28, '\xaa'));
  EXPECT_EQ(h[43], 32);
  EXPECT_EQ(h.substr(44, 32), std::string(32, '\xbb'));
  // 56 bytes are 28 cipher suites of two bytes each. They start at 78 and end before 134, so the
  // pair checked at 132 is the last one.
  EXPECT_EQ(Be16(h, 76), 56);
  EXPECT_EQ(h.substr(78, 4), std::string("\xc0\x2c\xc0\x30", 4));
  EXPECT_EQ(h.substr(132, 2), std::string("\x00\xff", 2));
  EXPECT_EQ(h.substr(134, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(Be16(h, 136), 79 + 1 + 5);
  // The session ticket extension carries the data: type 00 23, a two-byte length, then the ticket
  // itself. Each ticket byte moves everything after offset 142 by one.
  EXPECT_EQ(h.substr(138, 5), std::string("\x00\x23\x00\x01T", 5));
  // The server name has three nested lengths. For the 5 bytes of "a.com" the extension holds 10
  // (name + 5), the list 8 (name + 3) and the name itself 5.
  EXPECT_EQ(h.substr(143, 9 + 5), std::string("\x00\x00\x00\x0a\x00\x08\x00\x00\x05", 9) + server);
  EXPECT_EQ(h.substr(157, 8), std::string("\x00\x0b\x00\x04\x03\x01\x00\x02", 8));
  EXPECT_EQ(h.substr(165, 4), std::string("\x00\x0a\x00\x0a", 4));
  EXPECT_EQ(h.substr(179, 6), std::string("\x00\x0d\x00\x20\x00\x1e", 6));
  EXPECT_EQ(h.substr(215), std::string("\x00\x16\x00\x00\x00\x17\x00\x00", 8));
  // The extensions fill the rest exactly: 2 + 79 + D + S bytes from the extensions length on.
  EXPECT_EQ(h.size() - 136, 2u + Be16(h, 136));
}

TEST(TLSObfs, WritesAreCutIntoRecords) {
  auto inner = std::make_shared<ScriptedConn>();
  TLSObfs obfs(inner, "a.com");
  const std::string data(20000, 'd');
  auto n = WriteNow(obfs, data);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 20000u);
  ASSERT_EQ(inner->writes.size(), 2u);
  const std::string& hello = inner->writes[0];
  // The first write is cut at 16384 bytes and travels whole as the ticket, so the hello is 217 +
  // 16384 + 5 = 16606 bytes. The ticket's length sits at 140 and its bytes start at 142.
  EXPECT_EQ(hello.size(), 217u + 16384 + 5);
  EXPECT_EQ(Be16(hello, 140), 16384);
  EXPECT_EQ(hello.substr(142, 16384), data.substr(0, 16384));
  // The remaining 20000 - 16384 = 3616 bytes go out as one application-data record; 3616 is
  // 0x0e20, written high byte first.
  EXPECT_EQ(inner->writes[1], std::string("\x17\x03\x03\x0e\x20", 5) + data.substr(16384));
  ASSERT_TRUE(WriteNow(obfs, "x"));
  EXPECT_EQ(inner->writes[2], std::string("\x17\x03\x03\x00\x01x", 6));
  // An empty write sends nothing.
  ASSERT_TRUE(WriteNow(obfs, ""));
  EXPECT_EQ(inner->writes.size(), 3u);
}

TEST(TLSObfs, FailedFirstWriteStillEndsTheHello) {
  auto inner = std::make_shared<ScriptedConn>();
  inner->write_error = common::errors::ErrClosed;
  TLSObfs obfs(inner, "s");
  // The hello counts as used even when its write fails: the retry must go out as an ordinary
  // record, not as a second ClientHello.
  EXPECT_FALSE(WriteNow(obfs, "a"));
  inner->write_error.reset();
  ASSERT_TRUE(WriteNow(obfs, "b"));
  // The literal is split because a hex escape takes as many hex digits as follow it: joined, \x01b
  // would be read as one escape instead of the byte 01 and the letter b.
  EXPECT_EQ(inner->writes.back(), std::string("\x17\x03\x03\x00\x01"
                                              "b",
                                              6));
}

// Builds one application-data record with a big-endian length, so 3000 bytes give 0b b8. The
// length field holds 16 bits, so a payload must stay below 65536 bytes.
std::string Record(std::string_view payload) {
  std::string r = "\x17\x03\x03";
  r += static_cast<char>(payload.size() >> 8);
  r += static_cast<char>(payload.size() & 0xff);
  r += payload;
  return r;
}

// The first response: 105 bytes of handshake up to the first record's type and version, then its length.
std::string FirstResponse(std::string_view payload) {
  std::string r(kFirstResponsePrefix, 'h');
  // Dropping the first 3 bytes avoids sending the type and version twice, as the filler already
  // stands for them. "ab" gives 105 + 2 + 2 = 109 bytes.
  return r + Record(payload).substr(3);
}

TEST(TLSObfs, ReadsStripRecordsWhateverTheSplit) {
  const std::string big(3000, 'B');
  // The empty record in the middle must be skipped without surfacing as a zero-length read, which
  // Drain would report.
  const std::string wire = FirstResponse("first") + Record("") + Record(big) + Record("z");
  // The wire is 3128 bytes. A cut of 106 falls between the two bytes of the first length, 107
  // right before the first payload byte, and 5000 delivers everything in one read.
  for (size_t cut : {size_t{1}, size_t{2}, size_t{4}, size_t{106}, size_t{107}, size_t{5000}}) {
    for (size_t chunk : {size_t{1}, size_t{1000}, size_t{65536}}) {
      auto inner = std::make_shared<ScriptedConn>();
      for (size_t at = 0; at < wire.size(); at += cut) inner->Push(wire.substr(at, cut));
      TLSObfs obfs(inner, "s");
      auto [got, err] = Drain(obfs, chunk);
      EXPECT_EQ(got, "first" + big + "z") << cut << "/" << chunk;
      EXPECT_TRUE(err.Is(common::errors::ErrEOF)) << cut << "/" << chunk << ": " << err.Text();
    }
  }
}

TEST(TLSObfs, LargeRecordIsDrainedBeforeTheNextPrefix) {
  RecordReader r;
  const std::string wire = FirstResponse(std::string(3000, 'B'));
  auto step = r.Next(Bytes(wire.substr(0, 1000)), 1000);
  // Of the 1000 bytes, 105 are handshake and 2 the length, which leaves 893 bytes of payload and
  // 2107 still to come.
  EXPECT_EQ(step.payload.size(), 1000u - 107);
  EXPECT_EQ(r.Remain(), 3000u - 893);
  // Took accounts for payload that did not pass through Next, as when TLSObfs::Read reads straight
  // into the caller's buffer: 2107 - 1000 = 1107, and after the next call 0.
  r.Took(1000);
  EXPECT_EQ(r.Remain(), 1107u);
  r.Took(1107);
  EXPECT_EQ(r.Remain(), 0u);
  EXPECT_TRUE(r.AtBoundary());
  const std::string next = Record("n");
  step = r.Next(Bytes(next), 1000);
  EXPECT_EQ(Str(step.payload), "n");
  // `used` covers the framing as well as the payload: 5 header bytes and 1 of data.
  EXPECT_EQ(step.used, next.size());
}

TEST(TLSObfs, StreamEndsInsideAndBetweenRecords) {
  const std::string wire = FirstResponse("ab") + Record("cdef");
  // This is 109: prefix 105, length 2, data 2. So keeping 108 bytes leaves "a", `second + 3` = 112
  // stops before the second length, and `second + 6` = 115 includes its first payload byte, "c".
  const size_t second = FirstResponse("ab").size();
  const struct {
    size_t keep;
    std::string data;
    common::Error want;
  } cases[] = {
      {0, "", common::errors::ErrEOF},
      {50, "", common::errors::ErrUnexpectedEOF},   // inside the first prefix
      {105, "", common::errors::ErrEOF},            // after the prefix, before the length
      {106, "", common::errors::ErrUnexpectedEOF},  // inside the length
      {108, "a", common::errors::ErrUnexpectedEOF},
      {second, "ab", common::errors::ErrEOF},
      {second + 3, "ab", common::errors::ErrEOF},  // right after a record's prefix
      {second + 6, "abc", common::errors::ErrUnexpectedEOF},
      {wire.size(), "abcdef", common::errors::ErrEOF},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<ScriptedConn>();
    if (c.keep) inner->Push(wire.substr(0, c.keep));
    TLSObfs obfs(inner, "s");
    auto [got, err] = Drain(obfs, 64);
    EXPECT_EQ(got, c.data) << c.keep;
    EXPECT_TRUE(err.Is(c.want)) << c.keep << ": " << err.Text();
  }
}

TEST(TLSObfs, PayloadReadBeforeAnErrorIsDeliveredFirst) {
  auto inner = std::make_shared<ScriptedConn>();
  // Six bytes of the second record are its 5-byte header and "d", so the stream stops in the
  // middle of a payload. The timeout must still come through as itself, since just EOF is turned
  // into ErrUnexpectedEOF there.
  inner->Push(FirstResponse("abc") + Record("de").substr(0, 6));
  inner->Push(common::errors::ErrTimeout);
  TLSObfs obfs(inner, "s");
  auto [got, err] = Drain(obfs, 64);
  EXPECT_EQ(got, "abcd");
  EXPECT_TRUE(err.Is(common::errors::ErrTimeout));
}

}  // namespace
}  // namespace transport::simple_obfs
