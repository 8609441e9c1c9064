/*
 * Runs the client and server halves of the 2022 methods against each other in memory. What the
 * client writes gathers in one wire object, and those bytes become the input of a second one that
 * the server accepts; replies go back the same way, so a test can replay, cut or swap them in
 * between. Time comes from hand-moved clocks, which lets a test place a message at an exact age.
 * Where a test needs a header the client half would not send, the bytes are sealed by hand.
 */
#include "transport/shadowsocks/method/ss2022.h"

#include <gtest/gtest.h>

#include "common/convert/base64.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/library_aead.h"
#include "test/kit/clock.h"
#include "test/kit/run.h"
#include "test/kit/wire_conn.h"
#include "transport/shadowsocks/method/method_testutil.h"

namespace transport::shadowsocks::method {
namespace {

using common::Result;
using common::net::Socksaddr;
using testkit::ManualSystemClock;
using testkit::WireConn;
using testkit::WirePacketConn;
using namespace std::chrono_literals;

// HandRequest's callers spell this same name and port out as raw bytes, so a change here does not
// reach them.
const Socksaddr kDest = Socksaddr::FromFqdn("dest.test", 443);
const Socksaddr kServer = Socksaddr::Parse("192.0.2.8", 8388);
const Socksaddr kClient = Socksaddr::Parse("198.51.100.2", 50000);

// The size counts raw key bytes before Base64, which is what the key length checks in the Keys
// test are about.
std::string Key(size_t size, char fill) { return common::convert::EncodeBase64(std::string(size, fill)); }

// Throws instead of using ASSERT, because ASSERT works only in functions that return void; gtest
// reports the exception as a failure of the running test. The method goes on following the clock,
// so a later Advance changes the time it sees.
MethodPtr Must(std::string_view name, const std::string& password, const ManualSystemClock& clock) {
  auto m = CreateMethod(name, password, clock.Fn());
  if (!m) throw std::runtime_error(m.error().Text());
  return *m;
}

// The bytes of a client's request with `payload`.
std::string Request(const MethodPtr& client, std::string_view payload) {
  // The wire has no peer behind it. Once the Write is done its record holds header and payload as
  // one string, which can be served more than once.
  auto wire = std::make_shared<WireConn>();
  auto c = client->DialEarlyConn(wire, kDest);
  EXPECT_TRUE(testkit::RunTask(c->Write(testkit::Bytes(payload))));
  return wire->written;
}

// Plays one request into a server over a new wire and gives back the payload text. An error from
// AcceptConn is passed on as it is, so callers can test it with Is; a wrong destination becomes a
// plain text error.
Result<std::string> Serve(const MethodPtr& server, std::string wire,
                          std::shared_ptr<WireConn>* seen = nullptr) {
  auto in = std::make_shared<WireConn>(std::move(wire));
  // Handed out before AcceptConn runs, so the caller can look at the wire even when the request is
  // refused.
  if (seen) *seen = in;
  auto req = testkit::RunTask(server->AcceptConn(in));
  if (!req) return common::Fail(req.error());
  if (!(req->destination == kDest)) return common::Fail("wrong destination " + req->destination.String());
  return testkit::RunTask(testkit::ReadText(req->conn, 1000));
}

const std::vector<std::string> kMethods = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                           "2022-blake3-chacha20-poly1305", "2022-blake3-aes-128-ccm"};

// Gives raw key bytes: names with "128" in them take 16, the rest 32. So
// "2022-blake3-chacha20-poly1305" gets 32.
size_t KeySize(const std::string& name) { return name.find("128") != std::string::npos ? 16 : 32; }

// Requests and replies are accepted within 30 seconds of the reader's clock, either way.
TEST(Shadowsocks2022, TimestampWindow) {
  for (const auto& name : kMethods) {
    SCOPED_TRACE(name);
    const std::string key = Key(KeySize(name), 'a');
    // Both ends of the window are inside it: 30 seconds passes and 31 fails, whichever side is
    // ahead.
    for (auto [skew, ok] : std::vector<std::pair<std::chrono::seconds, bool>>{
             {0s, true}, {29s, true}, {-29s, true}, {30s, true}, {-30s, true}, {31s, false}, {-31s, false}}) {
      SCOPED_TRACE(skew.count());
      ManualSystemClock client_clock, server_clock;
      // Moves the server before the request is made. At -31s the server is behind, so the
      // request's timestamp lies in its future.
      server_clock.Advance(skew);
      auto client = Must(name, key, client_clock), server = Must(name, key, server_clock);

      auto got = Serve(server, Request(client, "hi"));
      EXPECT_EQ(got.has_value(), ok) << (got ? *got : got.error().Text());
      if (!ok) {
        EXPECT_TRUE(got.error().Is(ErrBadTimestamp)) << got.error().Text();
      }

      // The server's reply, read after the client's clock moved by the same amount.
      ManualSystemClock shared;
      // Both halves share one clock here, so the request itself is accepted at every skew and the
      // reply alone meets the moved time.
      auto c_side = Must(name, key, shared), s_side = Must(name, key, shared);
      auto wire = std::make_shared<WireConn>();
      auto c = c_side->DialEarlyConn(wire, kDest);
      ASSERT_TRUE(testkit::RunTask(c->Write(testkit::Bytes("hi"))));
      auto at_server = std::make_shared<WireConn>(wire->written);
      auto req = testkit::RunTask(s_side->AcceptConn(at_server));
      ASSERT_TRUE(req) << req.error().Text();
      ASSERT_TRUE(testkit::RunTask(req->conn->Write(testkit::Bytes("yo"))));
      // Has to come after the server's Write, which stamps the reply with the old time, and before
      // the client reads it.
      shared.Advance(skew);
      wire->input = at_server->written;
      auto reply = testkit::RunTask(testkit::ReadText(c, 100));
      EXPECT_EQ(reply.has_value(), ok);
      if (ok) {
        EXPECT_EQ(*reply, "yo");
      } else {
        EXPECT_TRUE(reply.error().Is(ErrBadTimestamp)) << reply.error().Text();
      }

      // Datagrams both ways.
      ManualSystemClock pc_clock, ps_clock;
      // The datagram is stamped by the client's clock and judged by the server's, which differ by
      // the skew.
      ps_clock.Advance(skew);
      auto pclient = Must(name, key, pc_clock), pserver = Must(name, key, ps_clock);
      auto pc = std::make_shared<WirePacketConn>();
      auto cp = pclient->DialPacketConn(pc, kServer);
      ASSERT_TRUE(testkit::RunTask(cp->WriteTo(testkit::Bytes("q"), kDest)));
      auto ps = pserver->NewPacketServer();
      // Open takes a span of writable bytes, so it works on a copy and the recorded datagram stays
      // as sent.
      std::string d = pc->sent[0].bytes;
      auto in = ps->Open(std::span(reinterpret_cast<uint8_t*>(d.data()), d.size()), kClient);
      EXPECT_EQ(in.has_value(), ok);
      if (!ok) {
        EXPECT_TRUE(in.error().Is(ErrBadTimestamp)) << in.error().Text();
      }
    }
  }
}

TEST(Shadowsocks2022, ReplayedSaltIsRefused) {
  ManualSystemClock clock;
  for (const auto& name : kMethods) {
    SCOPED_TRACE(name);
    const std::string key = Key(KeySize(name), 'r');
    auto client = Must(name, key, clock), server = Must(name, key, clock);
    const std::string wire = Request(client, "once");
    auto first = Serve(server, wire);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(*first, "once");
    // Within the minute the same request fails, however late inside the window it comes.
    clock.Advance(25s);
    std::shared_ptr<WireConn> seen;
    auto again = Serve(server, wire, &seen);
    ASSERT_FALSE(again);
    // After 25 seconds the timestamp is still inside its 30 second window, so this error can come
    // only from the remembered salt.
    EXPECT_TRUE(again.error().Is(ErrSaltReplayed)) << again.error().Text();
    // The refusal reads the stream to its end, so what was read tells a prober nothing.
    EXPECT_EQ(seen->Unread(), "");
    // Another server (its own salt record) and a fresh request from the same client both pass.
    EXPECT_TRUE(Serve(Must(name, key, clock), wire));
    // Passes because the client picks a new salt for each request; a reused one would be refused
    // here as a replay.
    EXPECT_TRUE(Serve(server, Request(client, "twice")));
  }
}

// Writes a request by hand: salt | seal(fixed) | seal(variable), with AES-128-GCM.
std::string HandRequest(const std::string& key_b64, uint8_t type, int64_t ts, std::string variable) {
  // The password is Base64 text, but the key derivation takes the raw bytes, so it is decoded
  // first.
  const std::string key = *common::convert::DecodeBase64As(key_b64, common::convert::Base64Alphabet::Std);
  // The salt is a constant, so two requests made here for one server would look like a replay. The
  // derivation input is key then salt, 32 bytes in that order, and gives a 16 byte subkey.
  std::vector<uint8_t> salt(16, 0x5c), material(key.begin(), key.end()), sub(16);
  material.insert(material.end(), salt.begin(), salt.end());
  lib::crypto::Blake3DeriveKey("shadowsocks 2022 session subkey", material, sub);
  auto aead = std::move(*lib::crypto::NewAesGcm(sub));
  std::vector<uint8_t> nonce(12);
  // Each call uses up one nonce: the fixed part is sealed under 0 and the variable part under 1.
  // The order of the calls must match the order on the wire. The output is 16 bytes longer than
  // the plaintext, for the tag.
  auto seal = [&](std::string plain) {
    std::vector<uint8_t> out(plain.size() + 16);
    EXPECT_TRUE(aead->Seal(nonce, {}, testkit::Bytes(plain), out));
    ++nonce[0];
    return testkit::Str(out);
  };
  // The fixed part is 11 bytes: type, 8 bytes of time, 2 bytes of length, the numbers high byte
  // first. The length is that of the variable part before sealing, so 19 bytes are written as 00
  // 13.
  std::string fixed(1, static_cast<char>(type));
  for (int i = 7; i >= 0; --i) fixed.push_back(static_cast<char>(ts >> (8 * i)));
  fixed.push_back(static_cast<char>(variable.size() >> 8));
  fixed.push_back(static_cast<char>(variable.size()));
  std::string out = testkit::Str(salt);
  out += seal(fixed);
  out += seal(variable);
  return out;
}

TEST(Shadowsocks2022, ServerChecksTheRequestHeader) {
  ManualSystemClock clock;
  const std::string key = Key(16, 'h');
  // Taken from the clock the servers use, so the timestamp holds and a refused case fails on the
  // header's form alone.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // An address type, a name length of 9, the name, and port 0x01bb, which is 443: 13 bytes. The
  // literal is split because a hex escape takes in all hex digits after it, and the "de" of "dest"
  // would become part of \x09.
  const std::string dest = std::string(
      "\x03\x09"
      "dest.test"
      "\x01\xbb",
      13);
  struct Case {
    const char* name;
    uint8_t type;
    std::string variable;
    bool ok;
  };
  // After the address come two bytes of padding length, given with an explicit size since a plain
  // literal would end at the zero. "\0\3" is matched by "xyz"; "\0\x09" claims 9 bytes where 3 are
  // left. The last case claims a 32 byte name and holds 4.
  const std::vector<Case> cases = {
      {"payload, no padding", 0, dest + std::string("\0\0", 2) + "data", true},
      {"padding, no payload", 0, dest + std::string("\0\3", 2) + "xyz", true},
      {"neither padding nor payload", 0, dest + std::string("\0\0", 2), false},
      {"padding past the header", 0, dest + std::string("\0\x09", 2) + "xyz", false},
      {"a reply's type", 1, dest + std::string("\0\0", 2) + "data", false},
      {"no whole address", 0,
       std::string("\x03\x20"
                   "dest",
                   6),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = std::make_shared<WireConn>(HandRequest(key, c.type, now, c.variable));
    // Each case gets its own server, because the salt is the same every time and a shared one
    // would refuse the second case as a replay.
    auto got = testkit::RunTask(Must("2022-blake3-aes-128-gcm", key, clock)->AcceptConn(in));
    EXPECT_EQ(got.has_value(), c.ok) << (got ? got->destination.String() : got.error().Text());
    if (!c.ok) {
      EXPECT_TRUE(got.error().Is(ErrBadHeader)) << got.error().Text();
    }
  }
}

TEST(Shadowsocks2022, ClientChecksTheEchoedSalt) {
  ManualSystemClock clock;
  const std::string key = Key(32, 'e');
  // One method plays the server and both clients, so key and time agree and the salt of the wrong
  // request is the one thing left to refuse.
  auto m = Must("2022-blake3-aes-256-gcm", key, clock);
  // The server answers request A; its reply is handed to the client of request B.
  auto at_a = std::make_shared<WireConn>(Request(m, "a"));
  auto req = testkit::RunTask(m->AcceptConn(at_a));
  ASSERT_TRUE(req);
  ASSERT_TRUE(testkit::RunTask(req->conn->Write(testkit::Bytes("for a"))));
  auto wire_b = std::make_shared<WireConn>();
  auto b = m->DialEarlyConn(wire_b, kDest);
  ASSERT_TRUE(testkit::RunTask(b->Write(testkit::Bytes("b"))));
  wire_b->input = at_a->written;
  auto got = testkit::RunTask(testkit::ReadText(b, 100));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrBadHeader)) << got.error().Text();
}

TEST(Shadowsocks2022, SeveralKeys) {
  ManualSystemClock clock;
  for (const char* name : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-ccm"}) {
    SCOPED_TRACE(name);
    const size_t size = std::string_view(name).find("128") != std::string_view::npos ? 16 : 32;
    const std::string identity = Key(size, 'I'), alice = Key(size, 'A'), bob = Key(size, 'B'),
                      eve = Key(size, 'E');
    // The first key is the identity key and the ones after it are the users. A client's password
    // is the same identity key and its own user key.
    auto server = Must(name, identity + ":" + alice + ":" + bob, clock);
    for (const auto& [user, ok] :
         std::vector<std::pair<std::string, bool>>{{alice, true}, {bob, true}, {eve, false}}) {
      auto client = Must(name, identity + ":" + user, clock);
      // A stream and its reply.
      auto wire = std::make_shared<WireConn>();
      auto c = client->DialEarlyConn(wire, kDest);
      ASSERT_TRUE(testkit::RunTask(c->Write(testkit::Bytes("who"))));
      auto at_server = std::make_shared<WireConn>(wire->written);
      auto req = testkit::RunTask(server->AcceptConn(at_server));
      ASSERT_EQ(req.has_value(), ok);
      if (!ok) {
        // Eve holds the right identity key, so she gets as far as the user lookup and fails there.
        EXPECT_TRUE(req.error().Is(ErrUnknownUser)) << req.error().Text();
      } else {
        EXPECT_EQ(*testkit::RunTask(testkit::ReadText(req->conn, 10)), "who");
        ASSERT_TRUE(testkit::RunTask(req->conn->Write(testkit::Bytes("you"))));
        wire->input = at_server->written;
        auto reply = testkit::RunTask(testkit::ReadText(c, 10));
        ASSERT_TRUE(reply) << reply.error().Text();
        EXPECT_EQ(*reply, "you");
      }
      // A datagram and its reply.
      auto pc = std::make_shared<WirePacketConn>();
      auto cp = client->DialPacketConn(pc, kServer);
      ASSERT_TRUE(testkit::RunTask(cp->WriteTo(testkit::Bytes("dgram"), kDest)));
      auto ps = server->NewPacketServer();
      std::string d = pc->sent[0].bytes;
      auto in = ps->Open(std::span(reinterpret_cast<uint8_t*>(d.data()), d.size()), kClient);
      ASSERT_EQ(in.has_value(), ok);
      // A refused datagram has no session to answer through, so Eve's round ends here.
      if (!ok) continue;
      EXPECT_EQ(testkit::Str(in->payload), "dgram");
      std::vector<uint8_t> out(2048);
      // The reply is sealed through the session that Open returned, which ties it to this user and
      // this client's flow.
      auto sealed = ps->Seal(in->session, out, testkit::Bytes("back"), kDest);
      ASSERT_TRUE(sealed);
      pc->inbox.push_back({testkit::Str(*sealed), kServer});
      std::vector<uint8_t> buf(2048);
      auto r = testkit::RunTask(cp->ReadFrom(buf));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(testkit::Str(std::span(buf).first(r->n)), "back");
    }
    // A client without the identity key is not a user of this server.
    auto lone = Must(name, alice, clock);
    // Alice's key is valid, but given alone it acts as a single-user password, so the request does
    // not name a user in the way this server expects.
    EXPECT_FALSE(Serve(server, Request(lone, "x")));
  }
}

TEST(Shadowsocks2022, DatagramsAreNotAcceptedTwice) {
  ManualSystemClock clock;
  for (const auto& name : kMethods) {
    SCOPED_TRACE(name);
    auto m = Must(name, Key(KeySize(name), 'u'), clock);
    auto pc = std::make_shared<WirePacketConn>();
    auto cp = m->DialPacketConn(pc, kServer);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(testkit::RunTask(cp->WriteTo(testkit::Bytes("p"), kDest)));
    auto ps = m->NewPacketServer();
    auto open = [&](size_t i) {
      // Copied on each call, so that opening the same index twice presents the same bytes. The
      // copy ends with the lambda, so use the session or the error of the result, not its payload.
      std::string d = pc->sent[i].bytes;
      return ps->Open(std::span(reinterpret_cast<uint8_t*>(d.data()), d.size()), kClient);
    };
    // Out of order is fine; the same packet twice is not.
    auto third = open(2);
    // Packet 2 comes first, then 0, 0 again and 1. A check that kept just the highest number would
    // wrongly refuse 0 and 1.
    ASSERT_TRUE(third) << third.error().Text();
    ASSERT_TRUE(open(0));
    auto replay = open(0);
    ASSERT_FALSE(replay);
    EXPECT_TRUE(replay.error().Is(ErrPacketReplayed)) << replay.error().Text();
    ASSERT_TRUE(open(1));
    // One session per client flow: all three answer through the same server session.
    std::vector<uint8_t> out(2048);
    auto sealed = ps->Seal(third->session, out, testkit::Bytes("r"), kDest);
    ASSERT_TRUE(sealed);
    const std::string reply = testkit::Str(*sealed);
    pc->inbox.push_back({reply, kServer});
    // The same sealed reply arrives twice, to show that the client half refuses replays as the
    // server half does.
    pc->inbox.push_back({reply, kServer});
    std::vector<uint8_t> buf(100);
    ASSERT_TRUE(testkit::RunTask(cp->ReadFrom(buf)));
    auto again = testkit::RunTask(cp->ReadFrom(buf));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrPacketReplayed)) << again.error().Text();
    // A datagram cut short or tampered with fails that datagram only.
    std::string cut = pc->sent[1].bytes.substr(0, 20);
    EXPECT_FALSE(ps->Open(std::span(reinterpret_cast<uint8_t*>(cut.data()), cut.size()), kClient));
  }
}

TEST(Shadowsocks2022, Keys) {
  struct Case {
    const char* name;
    std::string password;
    bool ok;
  };
  // Length is judged per key after decoding, and an empty part after a colon counts as a bad key.
  // A second key is accepted with AES and refused with ChaCha.
  const std::vector<Case> cases = {
      {"2022-blake3-aes-128-gcm", Key(16, 'x'), true},
      {"2022-blake3-aes-128-gcm", Key(32, 'x'), false},
      {"2022-blake3-aes-256-gcm", Key(16, 'x'), false},
      {"2022-blake3-aes-256-gcm", "not base64!", false},
      {"2022-blake3-aes-256-gcm", "", false},
      {"2022-blake3-aes-128-gcm", Key(16, 'x') + ":" + Key(16, 'y'), true},
      {"2022-blake3-aes-128-gcm", Key(16, 'x') + ":", false},
      {"2022-blake3-aes-128-gcm", Key(16, 'x') + ":" + Key(32, 'y'), false},
      {"2022-blake3-chacha20-poly1305", Key(32, 'x') + ":" + Key(32, 'y'), false},
      {"2022-blake3-chacha8-poly1305", Key(32, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto m = CreateMethod(c.name, c.password);
    EXPECT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().Text());
  }
}

}  // namespace
}  // namespace transport::shadowsocks::method
