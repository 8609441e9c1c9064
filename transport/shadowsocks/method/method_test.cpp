/*
 * Checks the methods against themselves, without sockets: what a client half writes is recorded in
 * memory and fed to the server half, then the reply travels back the same way. The round-trip
 * helpers do this for streams and datagrams, and one test drives them over each listed method and
 * destination. The other tests pin down exact name matching, the byte layout and timing of the
 * first write, and the errors for wrong keys, cut streams and unknown address types. Client and
 * server must share a name and password, except where a test wants the refusal.
 */
#include "transport/shadowsocks/method/method.h"

#include <gtest/gtest.h>

#include "common/convert/base64.h"
#include "test/kit/run.h"
#include "test/kit/wire_conn.h"
#include "transport/shadowsocks/method/method_testutil.h"

namespace transport::shadowsocks::method {
namespace {

using common::Result;
using common::net::Socksaddr;
using testkit::WireConn;
using testkit::WirePacketConn;

// These are paired with a plain text password in the tests, while the 2022 list below needs keys
// of exact length.
const std::vector<std::string> kClassicMethods = {"none",
                                                  "aes-128-gcm",
                                                  "aes-192-gcm",
                                                  "aes-256-gcm",
                                                  "chacha20-ietf-poly1305",
                                                  "xchacha20-ietf-poly1305",
                                                  "chacha8-ietf-poly1305",
                                                  "xchacha8-ietf-poly1305",
                                                  "rabbit128-poly1305",
                                                  "aes-128-ccm",
                                                  "aes-192-ccm",
                                                  "aes-256-ccm",
                                                  "aes-128-gcm-siv",
                                                  "aes-256-gcm-siv",
                                                  "aegis-128l",
                                                  "aegis-256",
                                                  "aez-384",
                                                  "deoxys-ii-256-128",
                                                  "lea-128-gcm",
                                                  "lea-192-gcm",
                                                  "lea-256-gcm",
                                                  "ascon128",
                                                  "ascon128a",
                                                  "aes-128-ctr",
                                                  "aes-192-ctr",
                                                  "aes-256-ctr",
                                                  "aes-128-cfb",
                                                  "aes-192-cfb",
                                                  "aes-256-cfb",
                                                  "rc4-md5",
                                                  "chacha20-ietf",
                                                  "xchacha20",
                                                  "chacha20"};

// One destination for each address type: IPv4, IPv6 and a name. Tests pick them by index, and the
// sizes in RequestShapes hold only while the first is an IPv4 address, so the order matters.
const std::vector<Socksaddr> kDestinations = {
    Socksaddr::From(common::AddrPort(common::IP::V4(10, 1, 2, 3), 8080)),
    Socksaddr::Parse("2001:db8::7", 443),
    Socksaddr::FromFqdn("example.test", 53),
};

// The number is the key length in bytes, from which Key2022 builds the password.
const std::vector<std::pair<std::string, size_t>> k2022Methods = {
    {"2022-blake3-aes-128-gcm", 16},       {"2022-blake3-aes-256-gcm", 32},
    {"2022-blake3-chacha20-poly1305", 32}, {"2022-blake3-chacha8-poly1305", 32},
    {"2022-blake3-aes-128-ccm", 16},       {"2022-blake3-aes-256-ccm", 32}};

// Encodes `size` copies of `fill`, so 16 bytes give 24 base64 characters and 32 bytes give 44.
std::string Key2022(size_t size, char fill = 'k') {
  return common::convert::EncodeBase64(std::string(size, fill));
}

// Throws because a fatal gtest assertion cannot be used in a function that returns a value; gtest
// reports the exception as a failure of the running test.
MethodPtr Must(std::string_view name, std::string_view password = "engine-pw") {
  auto m = CreateMethod(name, password);
  if (!m) throw std::runtime_error(m.error().Text());
  return *m;
}

// A request and its reply through a client half and a server half joined by recorded bytes.
void StreamRoundTrip(const MethodPtr& m, const Socksaddr& dest, bool early) {
  auto wire = std::make_shared<WireConn>();
  common::net::ConnPtr client;
  if (early) {
    client = m->DialEarlyConn(wire, dest);
    // An early connection has to stay silent until the first write and say so through
    // NeedHandshake; the check after the write below expects the flag to have dropped.
    EXPECT_TRUE(client->NeedHandshake());
    EXPECT_TRUE(wire->writes.empty());
  } else {
    auto c = testkit::RunTask(m->DialConn(wire, dest));
    ASSERT_TRUE(c) << c.error().Text();
    client = *c;
  }
  ASSERT_TRUE(testkit::RunTask(client->Write(testkit::Bytes("request payload"))));
  EXPECT_FALSE(client->NeedHandshake());

  // The server half gets a copy of what the client has written so far, so the client's write must
  // be finished before this line.
  auto at_server = std::make_shared<WireConn>(wire->written, 5);
  auto req = testkit::RunTask(m->AcceptConn(at_server));
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->destination, dest);
  // ReadAll succeeds only on a plain end of stream, so this also shows that the client's bytes
  // stop at a point the server accepts as an end.
  auto got = testkit::RunTask(testutil::ReadAll(req->conn));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "request payload");

  ASSERT_TRUE(testkit::RunTask(req->conn->Write(testkit::Bytes("the reply"))));
  // The reply exists only once the server has written it, so the client's input is filled here,
  // before its first read.
  wire->input = at_server->written;
  auto reply = testkit::RunTask(testutil::ReadAll(client));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply, "the reply");
}

void PacketRoundTrip(const MethodPtr& m, const Socksaddr& dest) {
  const Socksaddr server = Socksaddr::Parse("192.0.2.1", 8388);
  const Socksaddr client_addr = Socksaddr::Parse("198.51.100.9", 40000);
  auto pc = std::make_shared<WirePacketConn>();
  auto client = m->DialPacketConn(pc, server);
  ASSERT_TRUE(testkit::RunTask(client->WriteTo(testkit::Bytes("question"), dest)));
  ASSERT_EQ(pc->sent.size(), 1u);
  // The outer address is the Shadowsocks server; the real destination travels inside the datagram
  // and is checked after Open.
  EXPECT_EQ(pc->sent[0].addr, server);

  auto ps = m->NewPacketServer();
  // Open works in place and its payload points into this copy, so the string has to live as long
  // as `in` is used.
  std::string datagram = pc->sent[0].bytes;
  auto in = ps->Open(std::span(reinterpret_cast<uint8_t*>(datagram.data()), datagram.size()), client_addr);
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->destination, dest);
  EXPECT_EQ(testkit::Str(in->payload), "question");

  for (bool zero_copy : {false, true}) {
    // A reply of its own each time: the 2022 methods refuse a datagram seen before.
    std::vector<uint8_t> out(65536);
    auto sealed = ps->Seal(in->session, out, testkit::Bytes("answer"), dest);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    // The reply arrives from the server's address, yet both read paths below must report `dest`,
    // the source sealed inside it.
    pc->inbox.push_back({testkit::Str(*sealed), server});
    if (zero_copy) {
      auto r = testkit::RunTask(client->WaitReadFrom());
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(testkit::Str(r->data), "answer");
      EXPECT_EQ(r->from, dest);
      // The data of a zero-copy read is borrowed, so it is released only after the last look at
      // it.
      if (r->release) r->release();
    } else {
      std::vector<uint8_t> buf(2048);
      auto r = testkit::RunTask(client->ReadFrom(buf));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(testkit::Str(std::span(buf).first(r->n)), "answer");
      EXPECT_EQ(r->from, dest);
    }
  }
}

// One method object per name serves nine round trips, three for each destination, which also shows
// that no connection leaves state behind that upsets the next. A fatal assertion inside a helper
// leaves only that helper, so the loop goes on and the traces name the failing pair.
TEST(ShadowsocksMethod, EveryMethodServesItsOwnClient) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& name : kClassicMethods) all.emplace_back(name, "engine-pw");
  for (const auto& [name, size] : k2022Methods) all.emplace_back(name, Key2022(size));
  for (const auto& [name, password] : all) {
    SCOPED_TRACE(name);
    auto m = Must(name, password);
    for (const auto& dest : kDestinations) {
      SCOPED_TRACE(dest.String());
      StreamRoundTrip(m, dest, false);
      StreamRoundTrip(m, dest, true);
      PacketRoundTrip(m, dest);
    }
  }
}

TEST(ShadowsocksMethod, NamesAreExact) {
  // Covers other letter case, other spellings, a trailing space, the empty name and a key size
  // that the 2022 family lacks. The error must repeat the name unchanged, trailing space included.
  for (const char* name : {"AES-128-GCM", "AEAD_AES_128_GCM", "dummy", "plain", "aes-128-gcm ", "",
                           "2022-BLAKE3-AES-128-GCM", "2022-blake3-aes-192-gcm"}) {
    auto m = CreateMethod(name, "pw");
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().Text(), std::string("unknown method: ") + name);
  }
}

TEST(ShadowsocksMethod, RequestShapes) {
  const auto dest = kDestinations[0];
  // At once: with AEAD the salt and the destination as a chunk of its own, in one write.
  auto wire = std::make_shared<WireConn>();
  ASSERT_TRUE(testkit::RunTask(Must("aes-128-gcm")->DialConn(wire, dest)));
  // 57 bytes: a 16-byte salt, 18 for the sealed two-byte length with its tag, 7 for the address
  // (type, four address bytes, two port bytes) and a 16-byte tag. A single entry proves a single
  // write.
  EXPECT_EQ(wire->writes, (std::vector<size_t>{16 + 18 + 7 + 16}));
  // Early: nothing until the first write, which carries destination and payload in one chunk.
  auto early_wire = std::make_shared<WireConn>();
  auto early = Must("aes-128-gcm")->DialEarlyConn(early_wire, dest);
  EXPECT_TRUE(early_wire->writes.empty());
  ASSERT_TRUE(testkit::RunTask(early->Write(testkit::Bytes("abc"))));
  // 60 bytes: the three payload bytes join the address in the same chunk, so no second length and
  // tag are spent on them.
  EXPECT_EQ(early_wire->writes, (std::vector<size_t>{16 + 18 + 7 + 3 + 16}));
  // "none" is the destination in the clear.
  auto plain = std::make_shared<WireConn>();
  ASSERT_TRUE(testkit::RunTask(Must("none")->DialConn(plain, dest)));
  EXPECT_EQ(plain->written, std::string("\x01\x0a\x01\x02\x03\x1f\x90", 7));

  // A name too long for the address form fails before anything is written.
  const auto long_name = Socksaddr::FromFqdn(std::string(256, 'n'), 80);
  // Both dial forms share this wire, so the last check shows that neither wrote a byte. A name of
  // 256 bytes is one more than its one-byte length can hold.
  auto refused = std::make_shared<WireConn>();
  EXPECT_FALSE(testkit::RunTask(Must("aes-256-gcm")->DialConn(refused, long_name)));
  auto early_refused = Must("aes-256-gcm")->DialEarlyConn(refused, long_name);
  EXPECT_FALSE(testkit::RunTask(early_refused->Write(testkit::Bytes("x"))));
  EXPECT_TRUE(refused->writes.empty());
}

TEST(ShadowsocksMethod, ServerRefusesWhatItCannotRead) {
  const auto dest = kDestinations[2];
  for (const char* name : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(name);
    auto wire = std::make_shared<WireConn>();
    // DialConn writes only the salt and the sealed address, so dropping the last three bytes
    // further down cuts into the final tag.
    ASSERT_TRUE(testkit::RunTask(Must(name, "one")->DialConn(wire, dest)));
    // The wrong password fails authentication; so does a stream cut inside the header.
    auto wrong = testkit::RunTask(Must(name, "two")->AcceptConn(std::make_shared<WireConn>(wire->written)));
    EXPECT_FALSE(wrong);
    auto cut = testkit::RunTask(
        Must(name, "one")
            ->AcceptConn(std::make_shared<WireConn>(wire->written.substr(0, wire->written.size() - 3))));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().Is(common::errors::ErrUnexpectedEOF)) << cut.error().Text();
    // Cut inside the salt, byte by byte, or before it.
    auto in_salt = testkit::RunTask(
        Must(name, "one")->AcceptConn(std::make_shared<WireConn>(wire->written.substr(0, 10), 1)));
    // Ten bytes are fewer than either method's salt. A stream that ends partway through the salt
    // is an unexpected end, whereas the empty stream below is a plain EOF, so callers can tell a
    // truncated request from a peer that sent nothing.
    ASSERT_FALSE(in_salt);
    EXPECT_TRUE(in_salt.error().Is(common::errors::ErrUnexpectedEOF)) << in_salt.error().Text();
    auto nothing = testkit::RunTask(Must(name, "one")->AcceptConn(std::make_shared<WireConn>(std::string())));
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().Is(common::errors::ErrEOF)) << nothing.error().Text();
  }
  // An unknown address type.
  auto bad =
      testkit::RunTask(Must("none")->AcceptConn(std::make_shared<WireConn>(std::string("\x09\x00\x00", 3))));
  EXPECT_FALSE(bad);
  // Datagrams: a wrong key and a runt fail that datagram only.
  auto ps = Must("aes-128-gcm", "two")->NewPacketServer();
  // The client seals with password "one" while the server half holds "two". The first destination
  // only serves as a peer address here.
  auto pc = std::make_shared<WirePacketConn>();
  ASSERT_TRUE(testkit::RunTask(
      Must("aes-128-gcm", "one")->DialPacketConn(pc, kDestinations[0])->WriteTo(testkit::Bytes("q"), dest)));
  std::string d = pc->sent[0].bytes;
  EXPECT_FALSE(ps->Open(std::span(reinterpret_cast<uint8_t*>(d.data()), d.size()), kDestinations[0]));
  // Five bytes cannot even hold the 16-byte salt, so Open has to reject the datagram by its
  // length.
  std::vector<uint8_t> runt(5);
  EXPECT_FALSE(ps->Open(runt, kDestinations[0]));
}

}  // namespace
}  // namespace transport::shadowsocks::method
