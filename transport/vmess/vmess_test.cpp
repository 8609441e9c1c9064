/*
 * Checks the client's side of VMess at byte level: key derivation and ids, request headers against
 * stored hex, and chunked bodies written and read back. The header test fixes the clock and feeds
 * a counting random source, so its output depends on nothing but the inputs. The instruction test
 * looks at offsets in the plaintext section, and the long-host test dials over a fake carrier that
 * counts what it is given. The body test drives the reader by hand: length field, then payload,
 * until an empty chunk comes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>

#include "test/kit/co_assert.h"
#include "test/kit/fake_conn.h"
#include "test/kit/run.h"
#include "transport/vmess/vmess_body.h"
#include "transport/vmess/vmess_client.h"
#include "transport/vmess/vmess_header.h"

namespace transport::vmess {
namespace {

// High nibble first, so 0x2f becomes "2f" and the text reads in wire order.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Bytes 0, 1, 2, ... so that every run draws the same "random" values.
RandFn Counter() {
  // The counter sits behind a shared_ptr so that copies of the returned function go on with one
  // sequence. It wraps from 255 to 0.
  auto next = std::make_shared<uint8_t>(0);
  return [next](std::span<uint8_t> out) {
    for (auto& b : out) b = (*next)++;
  };
}

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(VmessPrimitives, KnownValues) {
  const ID id = NewID(kUuid);
  EXPECT_EQ(Hex(CmdKey(id)), "b50d916ac0cec067981af8e5f38a758f");
  EXPECT_EQ(Hex(Kdf16(CmdKey(id), {Label("AES Auth ID Encryption")})), "1415ba74ca8b3d041a8f583fb4116315");
  // One FNV-1a step: the basis 0x811c9dc5 xor 0x61, times 0x01000193, modulo 2^32.
  EXPECT_EQ(Fnv1a(Label("a")), 0xe40c292cu);
  // SHAKE128 of the empty text; the second read crosses into the next squeezed block.
  Shake128 x({});
  std::array<uint8_t, 16> head{};
  x.Read(head);
  EXPECT_EQ(Hex(head), "7f9c2ba4e88f827d616045507605853e");
  Shake128 y(Label("abc"));
  // SHAKE128 squeezes 168 bytes per block, so 200 bytes need a second block. The split at 3 also
  // makes the second read start inside the first one.
  std::vector<uint8_t> long_out(200);
  y.Read(std::span(long_out).first(3));
  y.Read(std::span(long_out).subspan(3));
  std::array<uint8_t, 200> whole{};  // the library's SHAKE128 as the reference
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, "abc", 3);
  EVP_DigestFinalXOF(ctx, whole.data(), whole.size());
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(Hex(long_out), Hex(whole));
}

TEST(VmessPrimitives, IdsFromText) {
  EXPECT_EQ(Hex(NewID(kUuid)), "b831381d63244d53ad4f8cda48b30811");
  // The case of the hex digits must not matter, or one id would give two different keys.
  EXPECT_EQ(NewID("B831381D-6324-4D53-AD4F-8CDA48B30811"), NewID(kUuid));
  // Any other text maps to a name-based id of version 5.
  const ID named = NewID("my password");
  // The high nibble of byte 6 holds the UUID version, and the top two bits of byte 8 hold the
  // variant, binary 10.
  EXPECT_EQ(named[6] >> 4, 5);
  EXPECT_EQ(named[8] >> 6, 2);
  EXPECT_EQ(named, NewID("my password"));
  EXPECT_NE(named, NewID("my password!"));
  const auto alters = AlterIDs(NewID(kUuid), 3);
  ASSERT_EQ(alters.size(), 3u);
  EXPECT_NE(alters[0], alters[1]);
  EXPECT_NE(alters[0], NewID(kUuid));
}

TEST(VmessPrimitives, SecurityNames) {
  struct Case {
    const char* name;
    bool ok;
    // Not looked at when `ok` is false, so those rows leave it at its default.
    Security want;
  } cases[] = {
      {"auto", true, Security::kAes128Gcm},
      {"aes-128-gcm", true, Security::kAes128Gcm},
      {"chacha20-poly1305", true, Security::kChacha20Poly1305},
      {"aes-128-cfb", true, Security::kAes128Cfb},
      {"none", true, Security::kNone},
      {"zero", true, Security::kZero},
      {"AES-128-GCM", false, {}},
      {"rc4", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto s = ParseSecurity(c.name);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    // Guards the dereference: a name that should parse but does not has been reported by the line
    // above.
    if (s && c.ok) {
      EXPECT_EQ(*s, c.want) << c.name;
    }
  }
  EXPECT_EQ(ParseSecurity("rc4").error().Text(), "unknown security type: rc4");
}

// The request header for a fixed clock and random source: a change to any field, key or label shows.
TEST(VmessRequest, BytesForFixedClockAndRandom) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case {
    const char* security;
    int alter_id;
    bool padding;
    // With alterId 0 the rows differ only at byte 76 (options), at byte 77 (padding and security)
    // and from the checksum on, because GCM encrypts each byte in place. In the first two rows 4f
    // against 47 is the 0x08 padding option, and 8c against 8b is security 3 against 4.
    const char* want;  // the header, in hex
  } cases[] = {
      // security, alterId, global padding, request header (hex)
      {"aes-128-gcm", 0, false,
       "22dc573f0d14a29ee8ffe0822e648d6b415070a830a2820ff5c25785f28c49284bf82d2e2f30313233348368dffde0c2"
       "b047e5babd531e2647dfcf5a9864dcd4c050b4ec25a8d0ab1c71f0704f8c4328cd97a9bfc0a36c42dc30ac191e1e0be3"
       "ccf502962bca619060e0e4b5d826a6821d8ae604f5ca6b"},
      {"chacha20-poly1305", 0, true,
       "22dc573f0d14a29ee8ffe0822e648d6b415070a830a2820ff5c25785f28c49284bf82d2e2f30313233348368dffde0c2"
       "b047e5babd531e2647dfcf5a9864dcd4c050b4ec25a8d0ab1c71f070478b4328cd97a9bfc0a36c42dc30ac191e1e0be3"
       "ccf50261255a621c0c23da4bb7217d562ae0cb7ad4a344"},
      {"none", 0, false,
       "22dc573f0d14a29ee8ffe0822e648d6b415070a830a2820ff5c25785f28c49284bf82d2e2f30313233348368dffde0c2"
       "b047e5babd531e2647dfcf5a9864dcd4c050b4ec25a8d0ab1c71f0704f8a4328cd97a9bfc0a36c42dc30ac191e1e0be3"
       "ccf502eb330e0ffeff53fe8676cde847d972ffbd49e5c1"},
      {"zero", 0, false,
       "22dc573f0d14a29ee8ffe0822e648d6b415070a830a2820ff5c25785f28c49284bf82d2e2f30313233348368dffde0c2"
       "b047e5babd531e2647dfcf5a9864dcd4c050b4ec25a8d0ab1c71f0704a8a4328cd97a9bfc0a36c42dc30ac191e1e0be3"
       "ccf50255f93bac18d1427ab819fbbfaa0f125d261d13ba"},
      {"aes-128-cfb", 4, false,
       "43bb36022ebe55d10896ed4426391c6c0a58e2ac141083412762f07204cc0ad491800751fba993663d1245fe6cfbf705"
       "289a06d2c65a3160efd43f39eb145c6fb193a30381ac2013c35f2e0def"},
      {"aes-128-gcm", 4, true,
       "43bb36022ebe55d10896ed4426391c6c0a58e2ac141083412762f07204cc0ad491800751fba993663d1245fe6cfbf705"
       "289a0ed0c65a3160efd43f39eb145c6f6c673f61880101c024386a52fe"},
  };
  for (const auto& c : cases) {
    // Each row gets a new Counter, so its draws start at 0 again. A shared one would make every
    // row depend on those before it.
    auto client =
        Client::Make(kUuid, c.security, c.alter_id,
                     {.global_padding = c.padding, .now = [now] { return now; }, .rand = Counter()});
    ASSERT_TRUE(client);
    auto p = (*client)->Prepare(kCommandTCP, common::net::Socksaddr::FromFqdn("example.com", 443));
    ASSERT_TRUE(p);
    EXPECT_EQ(Hex(p->header), c.want) << c.security << " " << c.alter_id << " " << c.padding;
  }
}

TEST(VmessRequest, Instruction) {
  Request r;
  r.body_iv.fill(0x11);
  r.body_key.fill(0x22);
  r.resp_v = 0x33;
  r.option = kOptChunkStream | kOptChunkMasking;
  r.security = Security::kAes128Gcm;
  r.dst = common::net::Socksaddr::Parse("10.0.0.1", 80);
  const std::array<uint8_t, 2> pad{0xaa, 0xbb};
  // Version, iv and key fill bytes 0 to 32, so the response byte is at 33. Byte 35 is 0x23: two
  // padding bytes in the high nibble, security 3 in the low one. Port 80 follows the command as
  // 0050, then address type 1 and the four IPv4 bytes.
  auto b = EncodeInstruction(r, pad);
  ASSERT_TRUE(b);
  // Version, iv, key, response byte, options, padding/security, reserved, command, port, address.
  EXPECT_EQ(Hex(std::span(*b).subspan(33, 12)), "33052300010050010a000001");
  EXPECT_EQ(Hex(std::span(*b).subspan(45, 2)), "aabb");
  // 38 fixed bytes, 2 of port, 1 of address type, 4 of address, 2 of padding and 4 of checksum
  // make 51.
  EXPECT_EQ(b->size(), 51u);
  r.security = Security::kZero;  // zero goes out as none
  r.dst = common::net::Socksaddr::Parse("::1", 53);
  auto v6 = EncodeInstruction(r, {});
  ASSERT_TRUE(v6);
  // No padding was passed, so the high nibble is 0 and the byte is the security value alone.
  EXPECT_EQ((*v6)[35], 0x05);
  EXPECT_EQ((*v6)[40], 0x03);
  // The host length travels in one byte, so 255 is the longest that can be written and 256 has to
  // fail.
  r.dst = common::net::Socksaddr::FromFqdn(std::string(255, 'a'), 1);
  EXPECT_TRUE(EncodeInstruction(r, {}));
  r.dst = common::net::Socksaddr::FromFqdn(std::string(256, 'a'), 1);
  EXPECT_TRUE(common::IsError(EncodeInstruction(r, {}), ErrHostTooLong));
  r.dst = {};
  EXPECT_FALSE(EncodeInstruction(r, {}));
}

// Claims every write in full, so a dial that did send something would carry on and show up in the
// count.
struct CountingConn : testkit::FakeConn {
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> b) override {
    written += b.size();
    co_return b.size();
  }
  size_t written = 0;
};

// A host above 255 bytes fails the dial before the carrier sees a byte.
TEST(VmessRequest, LongHostWritesNothing) {
  auto client = *Client::Make(kUuid, "aes-128-gcm", 0, {});
  auto carrier = std::make_shared<CountingConn>();
  const auto dst = common::net::Socksaddr::FromFqdn(std::string(256, 'x'), 80);
  testkit::RunCo([&]() -> common::net::Task<void> {
    auto conn = co_await client->DialConn(carrier, dst);
    EXPECT_TRUE(common::IsError(conn, ErrHostTooLong));
  });
  EXPECT_EQ(carrier->written, 0u);
}

TEST(VmessClient, ConstructionErrors) {
  EXPECT_EQ(Client::Make(kUuid, "des", 0, {}).error().Text(), "unknown security type: des");
  EXPECT_FALSE(Client::Make(kUuid, "auto", -1, {}));
  EXPECT_TRUE(Client::Make(kUuid, "auto", 0, {.authenticated_length = true}));
  // Text that is no UUID is still a usable id, since NewID derives one from it.
  EXPECT_TRUE(Client::Make("not a uuid", "auto", 0, {}));
}

// Each security through writer and reader, with masks and padding, across the chunk limit and with
// the empty end chunk; a flipped byte fails the chunk.
TEST(VmessBody, RoundTripAndTamper) {
  // kZero is left out because it sends a raw stream with no chunks to read back.
  const Security securities[] = {Security::kAes128Gcm, Security::kChacha20Poly1305, Security::kAes128Cfb,
                                 Security::kNone};
  const uint8_t options[] = {
      kOptChunkStream, kOptChunkStream | kOptChunkMasking,
      kOptChunkStream | kOptChunkMasking | kOptGlobalPadding,
      kOptChunkStream | kOptChunkMasking | kOptGlobalPadding | kOptAuthenticatedLength};
  // Twice the limit and 5 bytes more, so that the data ends in a short chunk.
  std::vector<uint8_t> data(kMaxChunkData * 2 + 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (Security sec : securities) {
    for (uint8_t opt : options) {
      BodyParams p{sec, opt, {}, {}};
      p.key.fill(1);
      p.iv.fill(2);
      auto w = *BodyWriter::Make(p, Counter());
      // Data and end chunk come from one writer, in this order: the reader stops at the empty
      // chunk. Both passes below work on copies of this output.
      std::vector<uint8_t> wire;
      w->Seal(data, wire);
      w->SealEnd(wire);
      for (bool tamper : {false, true}) {
        std::vector<uint8_t> bytes = wire;
        // Byte 10 belongs to the first chunk, so a reader that notices the change stops there.
        if (tamper) bytes[10] ^= 1;
        // A new reader per pass, because its state moves on with each chunk and must start level
        // with the writer's.
        auto r = *BodyReader::Make(p, nullptr);
        std::vector<uint8_t> got;
        size_t off = 0;
        bool ended = false, failed = false;
        const size_t head = r->LengthSize();
        while (!ended && !failed && off + head <= bytes.size()) {
          auto n = r->ChunkSize(std::span(bytes).subspan(off, head));
          // A damaged length can decode to a number larger than what is left, which has to count
          // as a failure before subspan is reached.
          if (!n || off + head + *n > bytes.size()) {
            failed = true;
            break;
          }
          auto plain = r->Open(std::span(bytes).subspan(off + head, *n));
          if (!plain) {
            failed = true;
            break;
          }
          off += head + *n;
          if (plain->empty()) ended = true;
          got.insert(got.end(), plain->begin(), plain->end());
        }
        const int s = static_cast<int>(sec);
        if (!tamper) {
          EXPECT_TRUE(ended) << s << " " << int(opt);
          // The reader must end exactly on the last byte, which shows that both sides agree on
          // every length, padding included.
          EXPECT_EQ(off, bytes.size()) << s << " " << int(opt);
          EXPECT_EQ(got, data) << s << " " << int(opt);
        } else if (sec != Security::kNone) {
          EXPECT_TRUE(failed) << s << " " << int(opt);
        }
      }
    }
  }
}

}  // namespace
}  // namespace transport::vmess
