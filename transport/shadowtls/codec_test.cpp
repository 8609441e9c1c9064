/*
 * Checks the record codec without a network: one set of keys encodes into a byte vector, and a
 * second set, derived from the same password and random, verifies or decodes it. Frame
 * verification carries state from one frame to the next, so the order of the calls in the first
 * test matters. The hello tests sign an encoded ClientHello in place and read it back from a
 * record, and the last test feeds in malformed bytes.
 */
#include "transport/shadowtls/codec.h"

#include <gtest/gtest.h>

#include "lib/tls/messages.h"

namespace transport::shadowtls {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ShadowTLSCodec, FramesVerifyInOrderAndRejectTampering) {
  const std::array<uint8_t, 32> random{1, 2, 3};
  SessionKeys sender = NewSessionKeys("pw", random);
  SessionKeys receiver = NewSessionKeys("pw", random);
  std::vector<uint8_t> wire;
  EncodeFrame(sender.client, Bytes("hello"), wire);
  EncodeFrame(sender.client, Bytes(""), wire);
  EncodeFrame(sender.client, Bytes("world"), wire);

  std::vector<std::vector<uint8_t>> frames;
  for (std::span<const uint8_t> in(wire); !in.empty();) {
    auto rec = NextRecord(in);
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ((*rec)->type, kApplicationData);
    // VerifyFrame takes the payload without the record header, so just the payload is kept; size
    // covers both and moves `in` to the next record.
    frames.emplace_back((*rec)->payload.begin(), (*rec)->payload.end());
    in = in.subspan((*rec)->size);
  }
  ASSERT_EQ(frames.size(), 3u);

  // Out of order, under the other direction's key, or altered: refused, and the state stays put.
  EXPECT_FALSE(VerifyFrame(receiver.client, frames[1]));
  EXPECT_FALSE(VerifyFrame(receiver.server, frames[0]));
  auto altered = frames[0];
  altered.back() ^= 1;
  EXPECT_FALSE(VerifyFrame(receiver.client, altered));
  // Passes because the three refusals above did not advance receiver.client. The empty frame takes
  // its turn like the others.
  for (const auto& f : frames) EXPECT_TRUE(VerifyFrame(receiver.client, f));
  // A replayed frame does not verify again.
  EXPECT_FALSE(VerifyFrame(receiver.client, frames[2]));
}

TEST(ShadowTLSCodec, RewrittenRecordsRoundTripUnderTheServerRandom) {
  const std::array<uint8_t, 32> random{9};
  SessionKeys server = NewSessionKeys("pw", random);
  SessionKeys client = NewSessionKeys("pw", random);
  SessionKeys other = NewSessionKeys("other", random);
  const auto payload = Bytes(std::string(100, 'x'));
  std::vector<uint8_t> out;
  EncodeRewritten(server, payload, out);
  ASSERT_EQ(out.size(), kHeaderSize + kHmacSize + payload.size());
  auto body = std::span<const uint8_t>(out).subspan(kHeaderSize);
  EXPECT_NE(std::vector<uint8_t>(body.begin() + kHmacSize, body.end()), payload);  // XORed
  // A key from another password fails the tag check, so no wrongly decoded bytes come back.
  EXPECT_FALSE(DecodeRewritten(other, body));
  auto back = DecodeRewritten(client, body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, payload);
}

TEST(ShadowTLSCodec, SessionIdSignsTheWholeHello) {
  lib::tls::ClientHello h;
  h.session_id.assign(32, 7);
  h.cipher_suites = {0x1301};
  h.extensions.push_back(lib::tls::build::ServerName("cover.example"));
  auto msg = lib::tls::EncodeClientHello(h);
  SignSessionId(msg, "secret");
  EXPECT_TRUE(VerifySessionId(msg, "secret"));
  EXPECT_FALSE(VerifySessionId(msg, "secret2"));
  auto changed = msg;
  // The server name is the last extension, so the last byte of the message lies in it, far from
  // the session id.
  changed.back() ^= 1;  // inside the SNI
  EXPECT_FALSE(VerifySessionId(changed, "secret"));

  std::vector<uint8_t> record;
  AppendHeader(record, kHandshake, msg.size());
  record.insert(record.end(), msg.begin(), msg.end());
  auto info = ReadClientHello(record);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->server_name, "cover.example");
  EXPECT_EQ(info->session_id.size(), 32u);

  // A short session id is never authentic.
  h.session_id.assign(16, 7);
  auto short_msg = lib::tls::EncodeClientHello(h);
  SignSessionId(short_msg, "secret");
  EXPECT_FALSE(VerifySessionId(short_msg, "secret"));
}

TEST(ShadowTLSCodec, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
  };
  // The second record declares 0x5001 = 20481 bytes and brings none of them: the header alone is
  // enough to refuse it.
  const std::vector<Case> bad_records = {
      {"unknown type", {0x18, 3, 3, 0, 1, 0}},
      {"too long", {0x17, 3, 3, 0x50, 0x01}},
  };
  for (const auto& c : bad_records) EXPECT_FALSE(NextRecord(c.record)) << c.name;
  // Declares 10 payload bytes and holds 2. That is no error: the result succeeds with an empty
  // optional, which tells the reader to fetch more.
  const std::vector<uint8_t> partial = {0x16, 3, 1, 0, 10, 1, 2};
  auto p = NextRecord(partial);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);

  // In the third case the handshake header claims 9 bytes, but the 4-byte record ends right after
  // that header. In the fourth the lengths agree (4 + 2 = 6), but the hello stops after its
  // version field.
  const std::vector<Case> bad_hellos = {
      {"not handshake", {0x17, 3, 3, 0, 4, 1, 0, 0, 0}},
      {"server hello", {0x16, 3, 3, 0, 4, 2, 0, 0, 0}},
      {"length beyond record", {0x16, 3, 3, 0, 4, 1, 0, 0, 9}},
      {"truncated body", {0x16, 3, 3, 0, 6, 1, 0, 0, 2, 3, 3}},
  };
  for (const auto& c : bad_hellos) EXPECT_FALSE(ReadClientHello(c.record)) << c.name;
}

}  // namespace
}  // namespace transport::shadowtls
