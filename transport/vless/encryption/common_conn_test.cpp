/*
 * Checks the record layer from its parts up to whole streams, with in-memory connections in place
 * of sockets. Most stream tests first seal messages into a MemConn, then feed the recorded bytes,
 * sometimes altered or cut into small reads, to a second stream with matching ciphers. Key
 * derivation is compared with the b3sum tool and OpenSSL, so a mistake made alike on both ends
 * would still show. Ciphers carry counters, so writer and reader each need a fresh one that starts
 * at the same value.
 */
#include "transport/vless/encryption/common_conn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/crypto/library_aead.h"
#include "test/kit/clock.h"
#include "test/kit/peer.h"
#include "test/kit/temp_dir.h"
#include "transport/vless/encryption/encryption_testutil.h"
#include "transport/vless/encryption/xor_conn.h"

namespace transport::vless::encryption {
namespace {

using namespace testutil;
using testkit::RunTask;

// Writer and reader use the same key material and context, so one can open what the other sealed.
const std::vector<uint8_t> kUnited = Pattern(96, 7);
const std::vector<uint8_t> kWriteContext = Pattern(16, 3);

// Each call returns a new cipher with its counter at zero; sharing one between the two directions
// would put the nonces out of step.
AEAD Cipher(bool aes = true) { return AEAD::New(kWriteContext, kUnited, aes).value(); }

// A stream that writes into `out` with the test cipher; its reader reads `in` with the same cipher.
std::shared_ptr<CommonConn> Stream(std::shared_ptr<MemConn> mem, bool aes = true) {
  CommonConn::Setup s;
  s.conn = mem;
  s.use_aes = aes;
  s.united_key = kUnited;
  s.aead = Cipher(aes);
  // With the peer cipher given, Read skips the 16-byte random and expects a record at once.
  s.peer_aead = Cipher(aes);
  return CommonConn::New(std::move(s));
}

// Each message is a Write of its own and so starts a new record, but all go through one cipher
// whose counter runs on.
std::vector<uint8_t> Sealed(const std::vector<std::vector<uint8_t>>& messages, bool aes = true) {
  auto mem = std::make_shared<MemConn>();
  auto c = Stream(mem, aes);
  for (const auto& m : messages) EXPECT_TRUE(RunTask(c->Write(m)));
  return mem->Written();
}

TEST(EncryptionRecord, DecodeHeader) {
  struct Case {
    std::array<uint8_t, 5> header;
    bool valid;
    size_t length;
    const char* text;
  };
  // The lengths sit on both edges of the valid range: 17 is one byte plus the 16-byte tag, and
  // 0x42 0x68 is 66 * 256 + 104 = 17000. Error texts print the header bytes in decimal. The length
  // column is compared for valid rows only.
  const Case cases[] = {
      {{0x17, 3, 3, 0x00, 0x10}, false, 16, "invalid header: [23 3 3 0 16]"},
      {{0x17, 3, 3, 0x00, 0x11}, true, 17, ""},
      {{0x17, 3, 3, 0x42, 0x68}, true, 17000, ""},
      {{0x17, 3, 3, 0x42, 0x69}, false, 17001, "invalid header: [23 3 3 66 105]"},
      {{22, 3, 3, 0, 5}, false, 0, "invalid header: [22 3 3 0 5]"},
      {{0x17, 3, 1, 0, 20}, false, 0, "invalid header: [23 3 1 0 20]"},
  };
  for (const auto& c : cases) {
    auto l = DecodeHeader(c.header);
    EXPECT_EQ(IsValidHeader(c.header), c.valid);
    if (c.valid) {
      ASSERT_TRUE(l);
      EXPECT_EQ(*l, c.length);
    } else {
      ASSERT_FALSE(l);
      EXPECT_TRUE(l.error().Is(ErrInvalidHeader));
      EXPECT_EQ(l.error().Text(), c.text);
    }
  }
}

// Takes two digits at a time, and the bound i + 1 < size leaves out a single trailing character
// such as a newline.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// b3sum's key derivation of the test key under `context`.
std::vector<uint8_t> B3sumDerive(const std::string& context) {
  testkit::TempDir dir("vlessenc");
  // The key material goes through a file because it is binary. Only the context is on the command
  // line, inside single quotes, so it must not contain one.
  const auto file = dir.Write("key", std::string(kUnited.begin(), kUnited.end()));
  int status = -1;
  const std::string out = testkit::CommandOutput(
      "b3sum --no-names --derive-key '" + context + "' '" + file.string() + "'", &status);
  EXPECT_EQ(status, 0) << "scripts/setup.sh installs b3sum";
  return FromHex(out);
}

// Both halves build the expected bytes without the layer's own CTR or AEAD classes.
TEST(EncryptionRecord, KeysAreDerivedAsB3sumDerivesThem) {
  // The masks: AES-256-CTR under derive-key("VLESS", key material), the IV as the first counter block.
  const auto ctr_key = B3sumDerive("VLESS");
  ASSERT_EQ(ctr_key.size(), 32u);
  const std::vector<uint8_t> iv = Pattern(16, 11);
  // Encrypting zeros yields the bare key stream. The split at 10 below falls inside a 16-byte
  // block, so CTR has to carry the unused 6 bytes of that block over to the next call.
  std::vector<uint8_t> want(64, 0), got(64, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, ctr_key.data(), iv.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, want.data(), &len, want.data(), 64), 1);
  EVP_CIPHER_CTX_free(ctx);
  auto ctr = CTR::New(kUnited, std::span<const uint8_t, 16>(iv.data(), 16)).value();
  ctr.XorKeyStream(std::span(got).first(10));  // in pieces: the stream goes on
  ctr.XorKeyStream(std::span(got).subspan(10));
  EXPECT_EQ(got, want);

  // The record ciphers: derive-key(context, key material), first nonce 00..01.
  const std::string context = "record-context-0";
  // b3sum takes the context as text, so a printable one of 16 characters stands where a stream
  // would use random bytes.
  const auto aead_key = B3sumDerive(context);
  const std::vector<uint8_t> msg = Pattern(40);
  for (bool aes : {true, false}) {
    auto ours =
        AEAD::New({reinterpret_cast<const uint8_t*>(context.data()), context.size()}, kUnited, aes).value();
    auto ref = (aes ? lib::crypto::NewAesGcm(aead_key) : lib::crypto::NewChacha20Poly1305(aead_key)).value();
    AEAD::Nonce first{};
    // The nonce has 12 bytes and counts from its last one, so index 11 holds the 1.
    first[11] = 1;
    // 40 bytes of message plus the 16-byte tag.
    std::vector<uint8_t> a(56), b(56);
    ASSERT_TRUE(ours.Seal(msg, {}, a));
    ASSERT_TRUE(ref->Seal(first, {}, msg, b));
    EXPECT_EQ(a, b) << "aes " << aes;
  }
}

// The counter is raised before it is used: after the first Seal it reads 1, and that was the nonce
// of the record.
TEST(EncryptionRecord, CounterNonce) {
  auto a = Cipher();
  auto b = Cipher();
  const std::vector<uint8_t> msg = {1, 2, 3};
  std::vector<uint8_t> by_counter(19), explicit_nonce(19);
  AEAD::Nonce first{};
  first[11] = 1;
  ASSERT_TRUE(a.Seal(msg, {}, by_counter));
  EXPECT_EQ(a.Counter(), first);
  ASSERT_TRUE(b.SealWith(first, msg, {}, explicit_nonce));
  EXPECT_EQ(by_counter, explicit_nonce);
  EXPECT_EQ(b.Counter(), AEAD::Nonce{});  // an explicit nonce leaves the counter alone

  // 0x00FF plus one is 0x0100, so the carry must move from byte 11 into byte 10.
  AEAD::Nonce n{};
  n[10] = 0x00;
  n[11] = 0xFF;
  a.SetCounter(n);
  ASSERT_TRUE(a.Seal(msg, {}, by_counter));
  AEAD::Nonce next{};
  next[10] = 0x01;
  EXPECT_EQ(a.Counter(), next);

  // The cipher still seals at its last value and wraps. Afterwards CounterExhausted could no
  // longer tell, which is why Write asks it before each Seal.
  a.SetCounter(kAllOnesNonce);
  EXPECT_TRUE(a.CounterExhausted());
  ASSERT_TRUE(a.Seal(msg, {}, by_counter));
  EXPECT_EQ(a.Counter(), AEAD::Nonce{});  // wraps to zero
}

// Each body is its plaintext plus 16: 8192 gives 8208, and one byte more opens a second record of
// 17. The last case is one byte over what a single send holds, so the eighth record travels in a
// second write.
TEST(EncryptionRecord, RecordSizes) {
  struct Case {
    size_t write;
    std::vector<size_t> bodies;
  };
  for (const auto& [write, bodies] : {Case{1, {17}}, Case{8192, {8208}}, Case{8193, {8208, 17}},
                                      Case{7 * 8192 + 1, {8208, 8208, 8208, 8208, 8208, 8208, 8208, 17}}}) {
    const auto bytes = Sealed({Pattern(write)});
    std::vector<size_t> got;
    // Jumps from header to header by the decoded length; a wrong length would land on bytes that
    // fail to decode.
    for (size_t at = 0; at + 5 <= bytes.size();) {
      auto l = DecodeHeader(std::span<const uint8_t, 5>(bytes.data() + at, 5));
      ASSERT_TRUE(l);
      got.push_back(*l);
      at += 5 + *l;
    }
    EXPECT_EQ(got, bodies) << write;
  }
}

TEST(EncryptionRecord, PendingHelloGoesOutWithTheFirstRecord) {
  auto mem = std::make_shared<MemConn>();
  CommonConn::Setup s;
  s.conn = mem;
  s.united_key = kUnited;
  s.aead = Cipher();
  s.peer_aead = Cipher();
  s.pre_write = Pattern(100);
  auto c = CommonConn::New(std::move(s));
  ASSERT_TRUE(RunTask(c->Write(Pattern(10))));
  ASSERT_TRUE(RunTask(c->Write(Pattern(10))));
  ASSERT_EQ(mem->writes.size(), 2u);
  // 100 bytes of hello, a 5-byte header, and 10 bytes of data with a 16-byte tag. The second write
  // has no hello in front.
  EXPECT_EQ(mem->writes[0].size(), 100u + 5 + 26);
  EXPECT_TRUE(std::equal(mem->writes[0].begin(), mem->writes[0].begin() + 100, Pattern(100).begin()));
  EXPECT_EQ(mem->writes[1].size(), 5u + 26);
  EXPECT_EQ(RunTask(c->Write({})).value(), 0u);
  EXPECT_EQ(mem->writes.size(), 2u);
}

TEST(EncryptionRecord, ShortReadsKeepTheRestOfARecord) {
  const auto plain = Pattern(100);
  auto mem = std::make_shared<MemConn>(Sealed({plain}));
  auto c = Stream(mem);
  std::vector<uint8_t> got(10);
  ASSERT_EQ(RunTask(c->Read(got)).value(), 10u);
  // Saved after the first read, so the equality below proves that the remaining 90 bytes came from
  // memory.
  const size_t reads = mem->reads;
  EXPECT_EQ(c->BufferedPlaintextSize(), 90u);
  std::vector<uint8_t> rest(200);
  ASSERT_EQ(RunTask(c->Read(rest)).value(), 90u);
  EXPECT_EQ(mem->reads, reads);  // served without touching the stream
  got.insert(got.end(), rest.begin(), rest.begin() + 90);
  EXPECT_EQ(got, plain);
}

TEST(EncryptionRecord, TakeoverHandsOverWhatWasReadAhead) {
  // The peer's last record, then bytes it sent on the stream below directly: a reader that takes
  // the stream over gets the undelivered plaintext and the raw bytes read ahead, in order.
  const auto plain = Pattern(100);
  auto wire = Sealed({plain});
  const auto direct = Pattern(50, 9);
  // The direct bytes start with 9, not 0x17, so parsing them as a record would fail. They have to
  // stay raw until they are taken.
  wire.insert(wire.end(), direct.begin(), direct.end());
  auto mem = std::make_shared<MemConn>(wire);
  auto c = Stream(mem);
  EXPECT_EQ(c->NetConn().get(), mem.get());
  std::vector<uint8_t> got(10);
  ASSERT_EQ(RunTask(c->Read(got)).value(), 10u);
  EXPECT_EQ(c->BufferedPlaintextSize(), 90u);
  // The MemConn has no chunk limit here, so the read that fetched the record also picked up the 50
  // bytes behind it.
  EXPECT_EQ(c->RawInputSize(), 50u);
  const auto rest = c->TakeBufferedPlaintext();
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), plain.begin() + 10));
  EXPECT_EQ(rest.size(), 90u);
  EXPECT_EQ(c->TakeRawInput(), direct);
  EXPECT_EQ(c->BufferedPlaintextSize(), 0u);
  EXPECT_EQ(c->RawInputSize(), 0u);
  EXPECT_TRUE(c->TakeRawInput().empty());
}

TEST(EncryptionRecord, ReadsAcrossChunkings) {
  // Several records, read through streams that hand out 1, 7 and all bytes at a time, into buffers
  // smaller and larger than a record.
  const std::vector<std::vector<uint8_t>> messages = {Pattern(1), Pattern(8192, 2), Pattern(20000, 3),
                                                      Pattern(5, 4)};
  std::vector<uint8_t> all;
  for (const auto& m : messages) all.insert(all.end(), m.begin(), m.end());
  for (bool aes : {true, false}) {
    const auto wire = Sealed(messages, aes);
    // One byte at a time splits even the headers, so the reader has to gather them over several
    // reads.
    for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
      for (size_t buf : {size_t{3}, size_t{8192}, size_t{65536}}) {
        auto c = Stream(std::make_shared<MemConn>(wire, chunk), aes);
        std::vector<uint8_t> got, b(buf);
        for (;;) {
          auto r = RunTask(c->Read(b));
          if (!r) {
            // The input stops exactly at a record's end, so the plain ErrEOF must come through and
            // not the unexpected kind.
            EXPECT_TRUE(r.error().Is(common::errors::ErrEOF)) << r.error().Text();
            break;
          }
          got.insert(got.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(*r));
        }
        EXPECT_EQ(got, all) << "aes " << aes << " chunk " << chunk << " buf " << buf;
      }
    }
  }
}

TEST(EncryptionRecord, DamageIsAnError) {
  auto wire = Sealed({Pattern(50)});
  struct Case {
    size_t at;
    uint8_t flip;
    const char* error;
  };
  // The intact length is 50 + 16 = 66. Flipping bit 0 of 0x17 gives 22; flipping the top bit of
  // the length's high byte gives 128 * 256 + 66 = 32834, over the limit. Byte 20 lies behind the
  // 5-byte header, so only authentication can notice it.
  for (const auto& [at, flip, error] :
       {Case{0, 0x01, "invalid header: [22 3 3 0 66]"}, Case{3, 0x80, "invalid header: [23 3 3 128 66]"},
        Case{20, 0x80, "cipher: message authentication failed"}}) {
    auto bad = wire;
    bad[at] ^= flip;
    auto c = Stream(std::make_shared<MemConn>(bad));
    std::vector<uint8_t> b(100);
    auto r = RunTask(c->Read(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), error);
  }
  // Cut inside a record: the stream's end shows as unexpected.
  wire.resize(wire.size() - 1);
  auto c = Stream(std::make_shared<MemConn>(wire));
  std::vector<uint8_t> b(100);
  auto r = RunTask(c->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::errors::ErrUnexpectedEOF)) << r.error().Text();
}

TEST(EncryptionRecord, BothEndsRenewTheCipherAtTheSameRecord) {
  auto mem = std::make_shared<MemConn>();
  // A writer whose counter is at its end renews after its first record.
  CommonConn::Setup s;
  s.conn = mem;
  s.united_key = kUnited;
  s.aead = Cipher();
  // The first record is sealed with the wrapped nonce, and the renewed cipher seals the other two.
  s.aead->SetCounter(kAllOnesNonce);
  s.peer_aead = Cipher();
  auto w = CommonConn::New(std::move(s));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunTask(w->Write(Pattern(100, static_cast<uint8_t>(i)))));

  CommonConn::Setup r;
  r.conn = std::make_shared<MemConn>(mem->Written());
  r.united_key = kUnited;
  // The stream only reads, but State dereferences the writing cipher when it is built, so one must
  // be given.
  r.aead = Cipher();
  r.peer_aead = Cipher();
  // The reader's counter must match the writer's from the start, both to open the first record and
  // to renew after it.
  r.peer_aead->SetCounter(kAllOnesNonce);
  auto reader = CommonConn::New(std::move(r));
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> b(100);
    ASSERT_EQ(RunTask(reader->Read(b)).value_or(0), 100u) << i;
    EXPECT_EQ(b, Pattern(100, static_cast<uint8_t>(i)));
  }

  // A reader that does not renew fails on the record after the renewal.
  CommonConn::Setup stale;
  stale.conn = std::make_shared<MemConn>(mem->Written());
  // The peer cipher below still comes from kUnited, so the first record opens. This other key
  // takes effect only when the reader renews, and the second record then fails.
  stale.united_key = Pattern(96, 8);  // renews to another key
  stale.aead = Cipher();
  stale.peer_aead = Cipher();
  stale.peer_aead->SetCounter(kAllOnesNonce);
  auto wrong = CommonConn::New(std::move(stale));
  std::vector<uint8_t> b(100);
  EXPECT_TRUE(RunTask(wrong->Read(b)));
  EXPECT_FALSE(RunTask(wrong->Read(b)));
}

TEST(EncryptionRecord, XorConnMasksOnlyHeaders) {
  const auto plain = Sealed({Pattern(30), Pattern(9000, 2), Pattern(1, 3)});
  const std::vector<uint8_t> iv(16, 9);
  // Skip 3 bytes first, as after a hello: the masks start on the first record.
  std::vector<uint8_t> input = {0xAA, 0xBB, 0xCC};
  input.insert(input.end(), plain.begin(), plain.end());
  auto one = [&] {
    auto mem = std::make_shared<MemConn>();
    XorConn x(mem, CTR::New(kUnited, std::span<const uint8_t, 16>(iv.data(), 16)).value(), std::nullopt, 3,
              0);
    // Single-byte writes force XorConn to follow headers and bodies across calls. The output must
    // equal that of one large write.
    for (uint8_t byte : input) EXPECT_TRUE(RunTask(x.Write(std::span(&byte, 1))));
    return mem->Written();
  }();
  auto whole = [&] {
    auto mem = std::make_shared<MemConn>();
    XorConn x(mem, CTR::New(kUnited, std::span<const uint8_t, 16>(iv.data(), 16)).value(), std::nullopt, 3,
              0);
    EXPECT_TRUE(RunTask(x.Write(input)));
    return mem->Written();
  }();
  ASSERT_EQ(one, whole);
  ASSERT_EQ(one.size(), input.size());
  // Exactly the header bytes differ from the input.
  std::vector<size_t> headers;
  for (size_t at = 0; at + 5 <= plain.size();) {
    // The offset of 3 is the unmasked prefix. The first record takes 5 + 46 = 51 bytes, so the
    // second header starts at 54 in the output.
    for (size_t k = 0; k < 5; ++k) headers.push_back(3 + at + k);
    at += 5 + (size_t{plain[at + 3]} << 8 | plain[at + 4]);
  }
  for (size_t i = 0; i < input.size(); ++i) {
    const bool is_header = std::find(headers.begin(), headers.end(), i) != headers.end();
    if (!is_header) {
      EXPECT_EQ(one[i], input[i]) << i;
    }
  }
  size_t changed = 0;
  for (size_t i : headers) changed += one[i] != input[i];
  // A key stream byte can be zero and leave its header byte as it was, so the test asks for more
  // than half of the 20 header bytes and not for all of them.
  EXPECT_GT(changed, headers.size() / 2);

  // The reading side unmasks, one byte at a time too.
  for (size_t chunk : {size_t{1}, SIZE_MAX}) {
    // Here the skip of 3 is on the reading side. The key stream must start at the same IV as the
    // writer's to cancel the masks.
    XorConn in(std::make_shared<MemConn>(one, chunk),
               CTR::New(kUnited, std::span<const uint8_t, 16>(iv.data(), 16)).value(),
               CTR::New(kUnited, std::span<const uint8_t, 16>(iv.data(), 16)).value(), 0, 3);
    std::vector<uint8_t> got(input.size());
    ASSERT_TRUE(RunTask(ReadFull(in, got)));
    EXPECT_EQ(got, input) << chunk;
  }
}

TEST(EncryptionRecord, TicketStreamFirstRecordDecidesNewHandshake) {
  const auto x = X25519Key();
  testkit::ManualClock<> clock;
  auto client = NewClient(Text("native", "0rtt", {x}, false), clock.Fn()).value();
  const std::vector<uint8_t> random(16, 5);
  // Without a peer cipher the first Read takes 16 bytes as the server's random, and with the
  // client set the stream counts as 0-RTT.
  auto make = [&](std::vector<uint8_t> wire) {
    CommonConn::Setup s;
    s.conn = std::make_shared<MemConn>(std::move(wire));
    s.united_key = kUnited;
    s.aead = Cipher();
    s.client = client;
    return CommonConn::New(std::move(s));
  };
  // The server's random, then garbage where the first record's header should be.
  std::vector<uint8_t> garbage = random;
  garbage.insert(garbage.end(), {1, 2, 3, 4, 5, 6, 7});
  auto c = make(garbage);
  std::vector<uint8_t> b(10);
  auto r = RunTask(c->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNewHandshakeNeeded));
  EXPECT_EQ(r.error().Text(), "new handshake needed");

  // After a valid first record, the same garbage is only an invalid header.
  auto mem = std::make_shared<MemConn>();
  CommonConn::Setup ws;
  ws.conn = mem;
  ws.united_key = kUnited;
  // Made from the same random that leads the wire below, so the reader derives this very cipher
  // from its first 16 bytes.
  ws.aead = AEAD::New(random, kUnited, true).value();
  ws.peer_aead = Cipher();
  ASSERT_TRUE(RunTask(CommonConn::New(std::move(ws))->Write(Pattern(10))));
  std::vector<uint8_t> wire = random;
  const auto rec = mem->Written();
  wire.insert(wire.end(), rec.begin(), rec.end());
  wire.insert(wire.end(), {1, 2, 3, 4, 5, 6, 7});
  auto later = make(wire);
  // Opening this record makes the stream drop its client instance, so the garbage after it can no
  // longer ask for a new handshake.
  ASSERT_EQ(RunTask(later->Read(b)).value_or(0), 10u);
  r = RunTask(later->Read(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid header: [1 2 3 4 5]");
}

}  // namespace
}  // namespace transport::vless::encryption
