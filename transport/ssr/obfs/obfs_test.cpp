/*
 * Checks the obfs kinds at two levels: codec functions called on plain byte vectors, and whole
 * connections that PickObfs wraps around an in-memory WireConn. Values queued in FakeRand's draws
 * fix the picks and lengths that would otherwise be random, so results can be compared byte for
 * byte. Connection tests run as coroutines under RunTask, then look at what reached the wire and
 * how far its input was read. In the ticket tests the client must write first, because the
 * server's reply is keyed with the session id inside the client's hello.
 */
#include "transport/ssr/obfs/obfs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/kit/run.h"
#include "test/kit/wire_conn.h"
#include "transport/ssr/obfs/codec.h"
#include "transport/ssr/tools/rand_testutil.h"

namespace transport::ssr::obfs {
namespace {

using testkit::Bytes;
using testkit::RunTask;
using testkit::Str;
using testkit::WireConn;
using tools::FakeRand;

// The 16-byte key and default IV size fix the sizes used below: an HTTP head takes at least 16 +
// 30 = 46 bytes, and a ticket hash key is 16 + 32 = 48 bytes. Each call makes its own FakeRand, so
// connections made from different bases do not share draws.
Base MakeBase(std::string host = "example.com", int port = 8388, std::string param = "", size_t iv = 16) {
  Base b;
  b.Host = std::move(host);
  b.Port = port;
  b.Key = std::vector<uint8_t>(16, 0x11);
  b.IVSize = iv;
  b.Param = std::move(param);
  b.rand = std::make_shared<FakeRand>();
  b.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(0x5F000000)); };
  return b;
}

// Percent-encodes every byte in lower case, letters included, as the request URL does: "abc"
// becomes %61%62%63.
std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("%{:02x}", c);
  return s;
}

// The step of 7 is odd, so the pattern (3, 10, 17, ...) repeats only after 256 bytes and a shifted
// or swapped piece shows up in a comparison.
std::vector<uint8_t> Seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
  return v;
}

TEST(ObfsRegistry, NamesAndOverheads) {
  const struct {
    const char* name;
    int overhead;
  } cases[] = {{"plain", 0},       {"http_simple", 0},        {"http_post", 0},
               {"random_head", 0}, {"tls1.2_ticket_auth", 5}, {"tls1.2_ticket_fastauth", 5}};
  for (const auto& c : cases) {
    auto p = PickObfs(c.name, MakeBase());
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->overhead, c.overhead) << c.name;
  }
  // Names match exactly: a capital letter, a mere prefix of a known name and the empty string all
  // fail.
  for (const char* bad : {"Plain", "tls1.2_ticket", ""}) {
    auto p = PickObfs(bad, MakeBase());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), fmt::format("Obfs {} not supported", bad));
  }
  // The plain kind adds no wrapper, so the very same connection pointer comes back.
  auto conn = std::make_shared<WireConn>();
  EXPECT_EQ(PickObfs("plain", MakeBase())->obfs->StreamConn(conn), conn);
}

TEST(HttpObfs, HeadLengthRule) {
  FakeRand rand;
  // 100 - 16 - 30 = 54 is not above 64: everything in the URL.
  auto b = Seq(100);
  auto req = Str(HttpRequest(MakeBase(), false, b, rand));
  EXPECT_TRUE(req.starts_with("GET /" + Hex(b) + " HTTP/1.1\r\n"));
  // Nothing follows the blank line, so this request has no body.
  EXPECT_TRUE(req.ends_with("\r\n\r\n"));
  // 1000 bytes: the URL carries 16 + 30 + r bytes, r in 0..64; the body the rest.
  for (uint64_t r : {0, 64}) {
    // The draw is tested at both ends: 0 gives a head of 46 bytes and a body of 954, 64 gives 110
    // and 890.
    rand.draws = {r};
    b = Seq(1000);
    req = Str(HttpRequest(MakeBase(), true, b, rand));
    const size_t head = 46 + r;
    EXPECT_TRUE(req.starts_with("POST /" + Hex(std::span(b).first(head)) + " HTTP/1.1\r\n")) << r;
    EXPECT_TRUE(req.ends_with("\r\n\r\n" + Str(std::span(b).subspan(head)))) << r;
    EXPECT_NE(req.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
  }
}

TEST(HttpObfs, HostAndCustomHead) {
  // The param is a comma list of hosts, then an optional "#" and header lines; pick is the index
  // of the host. Port 80 is left out of the Host line and other ports are added. A real newline
  // and the two characters \n both end a header line, an empty part after "#" counts as no custom
  // head, and a trailing comma makes an empty host that can be picked.
  const struct {
    std::string param;
    int port;
    uint64_t pick;
    std::string host_line;
    bool custom;
  } cases[] = {
      {"", 8388, 0, "Host: example.com:8388\r\n", false},
      {"", 80, 0, "Host: example.com\r\n", false},
      {"a.com,b.com#X-A: 1\nX-B: 2", 443, 1, "Host: b.com:443\r\n", true},
      {"a.com,b.com#X-A: 1\\nX-B: 2", 443, 0, "Host: a.com:443\r\n", true},
      {"a.com#", 80, 0, "Host: a.com\r\n", false},
      {"a.com,", 80, 1, "Host: \r\n", false},
  };
  for (const auto& c : cases) {
    FakeRand rand;
    rand.draws = {c.pick};
    const auto req = Str(HttpRequest(MakeBase("example.com", c.port, c.param), false, Bytes("abc"), rand));
    const std::string line1 = "GET /%61%62%63 HTTP/1.1\r\n";
    // ASSERT rather than EXPECT, because the substr below counts on both leading lines being
    // there.
    ASSERT_TRUE(req.starts_with(line1 + c.host_line)) << c.param << "\n" << req;
    const std::string rest = req.substr(line1.size() + c.host_line.size());
    if (c.custom) {
      // Custom lines replace the default headers altogether; only the request line and Host stay
      // in front of them.
      EXPECT_EQ(rest, "X-A: 1\r\nX-B: 2\r\n\r\n");
    } else {
      EXPECT_TRUE(rest.starts_with("User-Agent: Mozilla/5.0 (")) << rest;
      EXPECT_TRUE(rest.ends_with("DNT: 1\r\nConnection: keep-alive\r\n\r\n"));
    }
  }
}

TEST(HttpObfs, UserAgentTable) {
  const auto& t = UserAgents();
  // The size has to hold before entries are indexed below. The spot checks and counts then pin the
  // contents, so a lost or altered entry is likely to show.
  ASSERT_EQ(t.size(), 250u);
  EXPECT_EQ(
      t[0],
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
      "Safari/537.36");
  EXPECT_NE(t[2].find("Moto C Build/NRD90M.059"), std::string::npos);
  size_t windows = 0, android = 0;
  for (const auto& s : t) {
    // Each comparison adds 0 or 1, so an entry counts once however often the text occurs in it.
    windows += s.find("(Windows NT") != std::string::npos;
    android += s.find("Android") != std::string::npos;
  }
  EXPECT_EQ(windows, 191u);
  EXPECT_EQ(android, 45u);
}

TEST(HttpObfs, ConnSendsHeadOnceAndSkipsResponseHead) {
  // The response head arrives in two pieces; the 10 body bytes come with the second.
  auto wire = std::make_shared<WireConn>("HTTP/1.1 200 OK\r\nA: b\r\n\r\n0123456789", 20);
  auto conn = PickObfs("http_simple", MakeBase())->obfs->StreamConn(wire);
  RunTask([&]() -> common::net::Task<void> {
    // Write reports the caller's 3 bytes, not the longer request that goes out on the wire.
    auto w = co_await conn->Write(Bytes("abc"));
    EXPECT_EQ(w.value(), 3u);
    w = co_await conn->Write(Bytes("def"));
    EXPECT_EQ(w.value(), 3u);
    std::vector<uint8_t> buf(4);
    // The response head is 25 bytes, so the first 20-byte piece ends inside it and Read has to go
    // on. The second piece brings the last 5 head bytes and all 10 body bytes; 4 fit the buffer
    // and 6 are kept for the next call.
    auto r = co_await conn->Read(buf);
    EXPECT_EQ(Str(std::span(buf).first(r.value())), "0123");
    const size_t pos = wire->pos;
    buf.resize(100);
    r = co_await conn->Read(buf);
    EXPECT_EQ(Str(std::span(buf).first(r.value())), "456789");
    EXPECT_EQ(wire->pos, pos);  // served without touching the network
    r = co_await conn->Read(buf);
    EXPECT_TRUE(common::IsError(r, common::errors::ErrEOF));
  }());
  // One wire write per call: the first carries the request head, the second goes out unchanged.
  ASSERT_EQ(wire->writes.size(), 2u);
  EXPECT_TRUE(wire->written.starts_with("GET /%61%62%63 HTTP/1.1\r\n"));
  EXPECT_TRUE(wire->written.ends_with("\r\n\r\ndef"));
}

TEST(HttpObfs, ResponseWithoutHeadEndsTheStream) {
  auto wire = std::make_shared<WireConn>(std::string(40000, 'x'));
  auto conn = PickObfs("http_post", MakeBase())->obfs->StreamConn(wire);
  auto r = RunTask([&]() -> common::net::Task<common::Result<size_t>> {
    std::vector<uint8_t> buf(100);
    co_return co_await conn->Read(buf);
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::errors::ErrEOF));
  // The search for the head's end stops after 32768 of the 40000 bytes, which bounds what a server
  // that never ends its head can make the client buffer.
  EXPECT_EQ(wire->pos, 32768u);
}

TEST(RandomHead, PacketFormAndHeldData) {
  FakeRand rand;
  // The draw sets the length: 0 gives 8 bytes and 95 gives 103. The last 4 bytes hold the
  // complement of the CRC-32 of those before them, in little-endian order.
  for (uint64_t n : {0, 95}) {
    rand.draws = {n};
    const auto p = RandomHeadPacket(rand);
    ASSERT_EQ(p.size(), n + 8);
    EXPECT_EQ(tools::LE32(p.data() + p.size() - 4), ~tools::Crc32(std::span(p).first(p.size() - 4)));
  }
  auto wire = std::make_shared<WireConn>("noiseserver", 5);
  auto conn = PickObfs("random_head", MakeBase())->obfs->StreamConn(wire);
  RunTask([&]() -> common::net::Task<void> {
    // Both early writes report full success although their bytes are only held until the server
    // has answered.
    auto w = co_await conn->Write(Bytes("first"));
    EXPECT_EQ(w.value(), 5u);
    w = co_await conn->Write(Bytes("second"));
    EXPECT_EQ(w.value(), 6u);
    EXPECT_EQ(wire->writes.size(), 1u);  // only the random packet
    std::vector<uint8_t> buf(100);
    auto r = co_await conn->Read(buf);  // the noise is dropped, the held data flushed
    EXPECT_EQ(Str(std::span(buf).first(r.value())), "serve");
    w = co_await conn->Write(Bytes("third"));
    EXPECT_EQ(w.value(), 5u);
  }());
  // The three wire writes are the random packet, the held "firstsecond" joined into one, and
  // "third", which passes straight through because the first read has ended the handshake.
  ASSERT_EQ(wire->writes.size(), 3u);
  EXPECT_GE(wire->writes[0], 8u);
  EXPECT_LE(wire->writes[0], 103u);
  EXPECT_EQ(wire->written.substr(wire->writes[0]), "firstsecondthird");
}

// The server's side of the ticket handshake, for tests.
std::vector<uint8_t> ServerFlight(std::span<const uint8_t> hash_key, size_t size, bool good = true) {
  // The size includes the closing hash, so the filler stops that much short. It must still be at
  // least 43 bytes long for the copy below to stay inside it.
  std::vector<uint8_t> f(size - kTlsHashSize, 0x42);
  f[0] = 0x16;
  // Bytes 11 to 42 are the server random: 22 bytes of filler and a 10-byte hash over them. It is
  // written before the closing hash, which covers it.
  const auto h = TlsHash(hash_key, std::span(f).subspan(11, 22));
  std::copy(h.begin(), h.end(), f.begin() + 33);
  auto tail = TlsHash(hash_key, f);
  // Flipping one bit here spoils the closing hash alone and leaves the one in the server random
  // intact.
  if (!good) tail[0] ^= 1;
  f.insert(f.end(), tail.begin(), tail.end());
  return f;
}

// The hash key is the cipher key followed by the 32-byte session id, found at bytes 44 to 75 of
// the hello. The hello must be at least 76 bytes long.
std::vector<uint8_t> HashKeyOf(const Base& base, std::span<const uint8_t> hello) {
  std::vector<uint8_t> k = base.Key;
  k.insert(k.end(), hello.begin() + 44, hello.begin() + 76);
  return k;
}

TEST(Tls12Ticket, HelloLayout) {
  auto base = MakeBase("10.0.0.1");
  FakeRand rand;
  rand.draws = {0};  // ticket of 128 bytes
  const std::vector<uint8_t> id(32, 0xAB);
  std::vector<uint8_t> key = base.Key;
  key.insert(key.end(), id.begin(), id.end());
  const auto host = TlsHost(base, rand);
  // With no param the host itself is used, and one that ends in a digit, as an IPv4 address does,
  // yields an empty server name.
  EXPECT_EQ(host, "");
  const auto hello = TlsClientHello(key, id, host, 0x5F000000, rand);
  ASSERT_GE(hello.size(), 5u);
  // Two nested lengths must both reach the end of the hello: the record's counts from byte 5, and
  // the handshake message's, three bytes from byte 6 with a zero on top, counts from byte 9.
  EXPECT_EQ(tools::BE16(hello.data() + 3) + 5u, hello.size());
  EXPECT_EQ(hello[0], 0x16);
  EXPECT_EQ(hello[5], 0x01);
  EXPECT_EQ(hello[6], 0);
  EXPECT_EQ(tools::BE16(hello.data() + 7) + 9u, hello.size());
  EXPECT_EQ(hello[9], 3);
  EXPECT_EQ(hello[10], 3);
  EXPECT_EQ(tools::BE16(hello.data() + 11), 0x5F00);  // time, big-endian
  // The 32-byte client random is 4 bytes of time, 18 more bytes and a 10-byte hash over those 22.
  const auto h = TlsHash(key, std::span(hello).subspan(11, 22));
  EXPECT_TRUE(std::equal(h.begin(), h.end(), hello.begin() + 33));
  EXPECT_EQ(hello[43], 0x20);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), hello.begin() + 44));
  const std::string s = Str(hello);
  // An empty host still gives a server name extension, with length 5 and a name of length 0. The
  // closing 0x0080 is the ticket length of 128. The size 17 is passed because the text begins with
  // a zero byte.
  EXPECT_NE(s.find(std::string("\x00\x00\x00\x05\x00\x03\x00\x00\x00\x00\x17\x00\x00\x00\x23\x00\x80", 17)),
            std::string::npos);
  EXPECT_TRUE(s.ends_with(std::string("\x00\x0a\x00\x06\x00\x04\x00\x17\x00\x18", 10)));

  // The digit rule also applies to a host picked from the param, so "b1" gives an empty name
  // instead of falling back to the base's host.
  const struct {
    std::string param;
    uint64_t pick;
    std::string want;
  } hosts[] = {
      {"a.com,b.com", 1, "b.com"}, {"a.com,b.com", 0, "a.com"}, {"a.com,b1", 1, ""}, {"", 0, "10.0.0.1"}};
  for (const auto& c : hosts) {
    auto b = MakeBase("10.0.0.1.x", 443, c.param);
    if (c.param.empty()) b.Host = "10.0.0.1x";
    rand.draws = {c.pick};
    const auto got = TlsHost(b, rand);
    EXPECT_EQ(got, c.param.empty() ? "10.0.0.1x" : c.want) << c.param;
  }
}

TEST(Tls12Ticket, HandshakeHeldDataAndRecords) {
  const auto base = MakeBase();
  auto obfs = PickObfs("tls1.2_ticket_auth", base)->obfs;
  // The server flight comes in two reads, then two records, the second split over reads.
  auto wire = std::make_shared<WireConn>();
  wire->read_piece = 45;
  auto conn = obfs->StreamConn(wire);
  RunTask([&]() -> common::net::Task<void> {
    auto w = co_await conn->Write(Bytes("early"));
    EXPECT_EQ(w.value(), 5u);
    w = co_await conn->Write(Bytes("more"));  // state 1: held, nothing sent
    EXPECT_EQ(w.value(), 4u);
    EXPECT_EQ(wire->writes.size(), 1u);
    // The server's reply can only be built now, since its hash key needs the session id from the
    // hello just written.
    const auto hello = std::vector<uint8_t>(wire->written.begin(), wire->written.end());
    const auto key = HashKeyOf(base, hello);
    wire->input = Str(ServerFlight(key, 90));
    std::vector<uint8_t> rec;
    TlsAppendRecords(rec, Bytes("reply"));
    TlsAppendRecords(rec, std::vector<uint8_t>(100, 'z'));
    wire->input += Str(rec);
    std::vector<uint8_t> buf(200);
    // The 90-byte flight takes two reads of 45. The third brings the 10-byte "reply" record and
    // the first 35 bytes of the 105-byte one after it, which wait in the reader until the next
    // Read call completes them.
    auto r = co_await conn->Read(buf);
    EXPECT_EQ(Str(std::span(buf).first(r.value())), "reply");
    r = co_await conn->Read(buf);
    EXPECT_EQ(r.value(), 100u);
    // The finishing flight: change cipher spec, the finished record with its hash, the held records.
    EXPECT_EQ(wire->writes.size(), 2u);
    // EXPECT does not stop the test, and ASSERT cannot be used in a coroutine because it does a
    // plain return, so this keeps writes[1] from being read when it is not there.
    if (wire->writes.size() != 2) co_return;
    const auto fin =
        std::span(reinterpret_cast<const uint8_t*>(wire->written.data()) + hello.size(), wire->writes[1]);
    EXPECT_EQ(Str(fin.first(11)), std::string("\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x20", 11));
    // The hash covers 6 bytes of change cipher spec, a 5-byte record header and 22 more bytes, 33
    // in all. It fills bytes 33 to 42, so the held records begin at 43, one for each early write.
    const auto h = TlsHash(key, fin.first(33));
    EXPECT_TRUE(std::equal(h.begin(), h.end(), fin.begin() + 33));
    EXPECT_EQ(Str(fin.subspan(43)), std::string("\x17\x03\x03\x00\x05"
                                                "early"
                                                "\x17\x03\x03\x00\x04"
                                                "more",
                                                19));
  }());
}

TEST(Tls12Ticket, ServerFlightFailures) {
  const auto base = MakeBase();
  // 76 bytes is the shortest flight accepted; at 75 the length error comes back rather than a hash
  // error. A null want means success.
  const struct {
    size_t size;
    bool good;
    bool corrupt_random;
    const common::Error* want;
  } cases[] = {{75, true, false, &ErrTlsTooShort},
               {76, false, false, &ErrTlsHmac},
               {90, true, true, &ErrTlsHmac},
               {76, true, false, nullptr}};
  for (const auto& c : cases) {
    auto flight = ServerFlight(std::vector<uint8_t>(48, 1), std::max<size_t>(c.size, 76), c.good);
    if (c.size < 76) flight.resize(c.size);
    // Byte 12 lies in the 22 hashed bytes of the server random, so the hash at byte 33 no longer
    // fits.
    if (c.corrupt_random) flight[12] ^= 1;
    auto v = TlsVerifyServerFlight(std::vector<uint8_t>(48, 1), flight);
    if (!c.want) {
      EXPECT_TRUE(v) << c.size;
    } else {
      ASSERT_FALSE(v) << c.size;
      EXPECT_TRUE(v.error().Is(*c.want)) << c.size;
    }
  }
  // Over a connection, a flight whose server random is wrong fails at once.
  auto wire = std::make_shared<WireConn>(std::string(100, 'q'));
  auto conn = PickObfs("tls1.2_ticket_auth", base)->obfs->StreamConn(wire);
  auto r = RunTask([&]() -> common::net::Task<common::Result<size_t>> {
    (void)co_await conn->Write(Bytes("x"));
    std::vector<uint8_t> buf(10);
    co_return co_await conn->Read(buf);
  }());
  ASSERT_FALSE(r);
  // 100 bytes pass the length check, so it is the hash that decides.
  EXPECT_TRUE(r.error().Is(ErrTlsHmac));
}

TEST(Tls12Ticket, RecordCutting) {
  FakeRand rand;
  // Up to 2048 bytes go out as one record; longer data is cut at random lengths. Whatever the
  // cuts, the reader must give back the same bytes and hold nothing.
  for (size_t n : {1, 2048, 2049, 5000, 20000}) {
    std::vector<uint8_t> out;
    const auto data = Seq(n);
    TlsAppendRandomRecords(out, data, rand);
    std::vector<uint8_t> payloads;
    TlsRecordReader reader;
    ASSERT_TRUE(reader.Feed(out, payloads));
    EXPECT_EQ(payloads, data) << n;
    EXPECT_EQ(reader.Held(), 0u);
    size_t records = 0;
    // Walks the output by each record's own big-endian length at offset 3, plus its 5-byte header.
    for (size_t at = 0; at < out.size(); ++records) {
      const size_t len = tools::BE16(out.data() + at + 3);
      EXPECT_LE(len, 4195u);
      at += len + 5;
    }
    if (n <= 2048) {
      EXPECT_EQ(records, 1u);
    }
    // No record is longer than 4195 bytes, so 5000 need at least two.
    if (n == 5000) {
      EXPECT_GE(records, 2u);
    }
  }
  // Before the handshake a write is one record, split only past 65535 bytes.
  std::vector<uint8_t> out;
  TlsAppendRecords(out, Seq(70000));
  // 70000 bytes make records of 65535 and 4465, each with a 5-byte header.
  EXPECT_EQ(out.size(), 70000u + 10);
  EXPECT_EQ(tools::BE16(out.data() + 3), 65535);
}

TEST(Tls12Ticket, RecordReaderEdges) {
  TlsRecordReader reader;
  std::vector<uint8_t> out;
  ASSERT_TRUE(reader.Feed(Bytes(std::string("\x17\x03\x03\x00\x00", 5)), out));
  EXPECT_EQ(reader.Held(), 5u);  // a bare header stays until more arrives
  // The empty record held so far is now consumed without output, which leaves the 6 new bytes: a
  // header that announces 2 bytes and just one of them.
  ASSERT_TRUE(reader.Feed(Bytes(std::string("\x17\x03\x03\x00\x02h", 6)), out));
  EXPECT_EQ(reader.Held(), 6u);
  ASSERT_TRUE(reader.Feed(Bytes("i"), out));
  EXPECT_EQ(Str(out), "hi");
  // The third byte is 1 where the reader wants 3. The error also drops the held bytes.
  auto bad = reader.Feed(Bytes(std::string("\x17\x03\x01\x00\x01!", 6)), out);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrTlsMagic));
  EXPECT_EQ(reader.Held(), 0u);
}

TEST(Tls12Ticket, PayloadBeforeBadRecordComesFirst) {
  const auto base = MakeBase();
  auto wire = std::make_shared<WireConn>();
  auto conn = PickObfs("tls1.2_ticket_auth", base)->obfs->StreamConn(wire);
  RunTask([&]() -> common::net::Task<void> {
    (void)co_await conn->Write(Bytes("x"));
    const auto key = HashKeyOf(base, std::vector<uint8_t>(wire->written.begin(), wire->written.end()));
    std::vector<uint8_t> in = ServerFlight(key, 80);
    wire->input = Str(in);
    // With pieces of 80 the flight arrives alone, and the next piece carries the good record
    // together with the broken bytes after it.
    wire->read_piece = 80;
    std::vector<uint8_t> rec;
    TlsAppendRecords(rec, Bytes("good"));
    wire->input += Str(rec) + "bad!!!";
    std::vector<uint8_t> buf(100);
    auto r = co_await conn->Read(buf);
    EXPECT_EQ(Str(std::span(buf).first(r.value())), "good");
    // The error met while reading the previous piece is kept back until the good payload has been
    // handed out.
    r = co_await conn->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrTlsMagic));
    }
  }());
}

}  // namespace
}  // namespace transport::ssr::obfs
