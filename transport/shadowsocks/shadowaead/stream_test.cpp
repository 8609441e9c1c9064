/*
 * Checks the stream and datagram formats through what lands on the wire and what comes back. Send
 * returns the wire a Conn wrote, and Receive replays such bytes through a new Conn until a read
 * fails, so the final error is part of the result. Expected sizes are written as sums of salt,
 * sealed length and sealed payload, which pins the layout as well as the round trip. Other tests
 * build or damage the bytes by hand, and the last one exercises Pack and Unpack alone.
 */
#include "transport/shadowsocks/shadowaead/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypto/aes.h"
#include "lib/crypto/nonce_counter.h"
#include "test/kit/run.h"
#include "test/kit/wire_conn.h"
#include "transport/shadowsocks/shadowaead/packet.h"

namespace transport::shadowsocks::shadowaead {
namespace {

using common::Result;
using common::net::Task;
using testkit::WireConn;

// Gives the same bytes for the same length: 1, 8, 15 and so on. Ciphers built from separate calls
// therefore agree.
std::vector<uint8_t> Key(size_t n) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

// Throws rather than asserts, because a fatal gtest assertion works only in a function that
// returns void.
CipherPtr Must(Result<CipherPtr> c) {
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

// What a writer puts on the wire for `writes`, each written by one Write.
std::shared_ptr<WireConn> Send(const CipherPtr& cipher, const std::vector<std::string>& writes) {
  auto wire = std::make_shared<WireConn>();
  auto conn = std::make_shared<Conn>(wire, cipher);
  for (const auto& w : writes) {
    auto r = testkit::RunTask(conn->Write(testkit::Bytes(w)));
    if (!r) throw std::runtime_error(r.error().Text());
  }
  return wire;
}

// Reads `wire` back through a reader with a buffer of `buf_size`; stops at the first error.
struct Received {
  std::string data;
  std::vector<size_t> reads;
  common::Error end{""};
};
// buf_size must be above zero: Read answers an empty buffer with 0 and no error, so the loop would
// not end.
Received Receive(const CipherPtr& cipher, std::string wire, size_t buf_size, size_t piece = SIZE_MAX) {
  auto in = std::make_shared<WireConn>(std::move(wire), piece);
  auto conn = std::make_shared<Conn>(in, cipher);
  Received out;
  std::vector<uint8_t> buf(buf_size);
  for (;;) {
    auto r = testkit::RunTask(conn->Read(buf));
    if (!r) {
      out.end = r.error();
      return out;
    }
    out.reads.push_back(*r);
    out.data.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

struct Named {
  std::string name;
  CipherPtr cipher;
};

std::vector<Named> RegistryConstructors() {
  return {
      {"AESGCM-16", Must(AESGCM(Key(16)))},
      {"AESGCM-24", Must(AESGCM(Key(24)))},
      {"AESGCM-32", Must(AESGCM(Key(32)))},
      {"AESCCM-16", Must(AESCCM(Key(16)))},
      {"AESCCM-32", Must(AESCCM(Key(32)))},
      {"Chacha20Poly1305", Must(Chacha20Poly1305(Key(32)))},
      {"XChacha20Poly1305", Must(XChacha20Poly1305(Key(32)))},
      {"Chacha8Poly1305", Must(Chacha8Poly1305(Key(32)))},
      {"XChacha8Poly1305", Must(XChacha8Poly1305(Key(32)))},
  };
}

TEST(ShadowAead, EveryConstructorRoundTripsChunksOfEverySize) {
  const std::string big(50000, 'x');
  std::string mixed;
  for (int i = 0; i < 40000; ++i) mixed.push_back(static_cast<char>(i * 31));
  for (const auto& [name, cipher] : RegistryConstructors()) {
    SCOPED_TRACE(name);
    // The lengths sit around the chunk limit: 16383 fills one chunk, 16384 spills one byte into a
    // second, and the 40000 bytes of mixed split into 16383, 16383 and 7234.
    auto wire = Send(cipher, {"a", std::string(16383, 'b'), std::string(16384, 'c'), mixed});
    // 7 goes through the leftover buffer, 16399 is the smallest size that opens a chunk in the
    // caller's buffer with a 16-byte tag, and 70000 is well above it.
    for (size_t buf : {size_t{7}, size_t{16383 + 16}, size_t{70000}}) {
      SCOPED_TRACE(buf);
      auto got = Receive(cipher, wire->written, buf, 1000);
      EXPECT_TRUE(got.end.Is(common::errors::ErrEOF)) << got.end.Text();
      EXPECT_EQ(got.data, "a" + std::string(16383, 'b') + std::string(16384, 'c') + mixed);
    }
  }
}

TEST(ShadowAead, WireLayout) {
  auto cipher = Must(AESGCM(Key(16)));
  EXPECT_EQ(cipher->SaltSize(), 16u);
  // The salt in one write with the first chunk: the sealed length (2 + 16) and the sealed byte (1 + 16).
  EXPECT_EQ(Send(cipher, {"z"})->writes, (std::vector<size_t>{16 + 35}));
  // 16383 bytes fit one chunk; one more byte needs a second.
  EXPECT_EQ(Send(cipher, {std::string(16383, 'q')})->writes, (std::vector<size_t>{16 + 18 + 16383 + 16}));
  EXPECT_EQ(Send(cipher, {std::string(16384, 'q')})->writes,
            (std::vector<size_t>{16 + 18 + 16383 + 16, 18 + 1 + 16}));
  // An empty write is one empty chunk, which the reader reports as the zero chunk.
  auto empty = Send(cipher, {"", "after"});
  // The empty chunk comes first and so carries the salt: 34 bytes, then 39 for the five letters.
  EXPECT_EQ(empty->writes, (std::vector<size_t>{16 + 18, 18 + 5 + 16}));
  auto got = Receive(cipher, empty->written, 100);
  EXPECT_TRUE(got.end.Is(ErrZeroChunk)) << got.end.Text();
  // Receive stops at its first error, so the second chunk is on the wire but is not read.
  EXPECT_EQ(got.data, "");
  // Salts are fresh per connection; a 32-byte key has a 32-byte salt.
  EXPECT_NE(Send(cipher, {"z"})->written, Send(cipher, {"z"})->written);
  EXPECT_EQ(Must(Chacha20Poly1305(Key(32)))->SaltSize(), 32u);
}

TEST(ShadowAead, SmallReadsTakeOneChunkAtATime) {
  auto cipher = Must(Chacha20Poly1305(Key(32)));
  auto wire = Send(cipher, {std::string(100, 'a'), std::string(5, 'b')});
  auto got = Receive(cipher, wire->written, 10);
  // The tenth read uses up the first chunk exactly. The eleventh returns 5 although the buffer
  // holds 10, as that is all the second chunk has.
  EXPECT_EQ(got.reads, (std::vector<size_t>{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 5}));
  EXPECT_EQ(got.data, std::string(100, 'a') + "bbbbb");
}

// Seals a chunk by hand, with a length field whose top bits are set.
TEST(ShadowAead, LengthTopBitsAreIgnored) {
  auto cipher = Must(AESGCM(Key(16)));
  std::vector<uint8_t> salt(16, 9);
  auto aead = std::move(*cipher->Encrypter(salt));
  lib::crypto::NonceCounter nonce(aead->NonceSize());
  // 0xC003 masked with 0x3FFF is 3, the real payload size.
  std::vector<uint8_t> len = {0xC0, 0x03}, sealed_len(18), sealed_body(3 + 16);
  ASSERT_TRUE(aead->Seal(nonce.Value(), {}, len, sealed_len));
  // The payload needs the next nonce, the same step ChunkCodec takes between length and payload.
  ASSERT_TRUE(nonce.Increment());
  ASSERT_TRUE(aead->Seal(nonce.Value(), {}, testkit::Bytes("abc"), sealed_body));
  std::string wire = testkit::Str(salt) + testkit::Str(sealed_len) + testkit::Str(sealed_body);
  auto got = Receive(cipher, wire, 100);
  EXPECT_EQ(got.data, "abc");
  EXPECT_TRUE(got.end.Is(common::errors::ErrEOF));
}

TEST(ShadowAead, BrokenStreams) {
  auto cipher = Must(AESGCM(Key(32)));
  // With a 32-byte salt this is 77 bytes: 32, then 18 for the length, then 11 + 16 for the
  // payload.
  const std::string wire = Send(cipher, {"hello world"})->written;
  struct Case {
    const char* name;
    std::string wire;
    bool open_error;
    const common::Error* err;
  };
  std::string flipped_len = wire, flipped_body = wire;
  // Index 33 is the second byte of the sealed length; the last byte of the wire, flipped next,
  // belongs to the sealed payload.
  flipped_len[32 + 1] ^= 1;
  flipped_body[wire.size() - 1] ^= 1;
  // Cut at 40, the wire holds 8 of the 18 bytes of the sealed length; cut by one, it lacks the end
  // of the payload.
  const std::vector<Case> cases = {
      {"no salt at all", "", false, &common::errors::ErrEOF},
      {"cut in the salt", wire.substr(0, 10), false, &common::errors::ErrUnexpectedEOF},
      {"cut in the length", wire.substr(0, 40), false, &common::errors::ErrUnexpectedEOF},
      {"cut in the payload", wire.substr(0, wire.size() - 1), false, &common::errors::ErrUnexpectedEOF},
      {"length tampered", flipped_len, true, nullptr},
      {"payload tampered", flipped_body, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Receive(cipher, c.wire, 100);
    EXPECT_EQ(got.data, "");
    if (c.err) {
      EXPECT_TRUE(got.end.Is(*c.err)) << got.end.Text();
    }
    if (c.open_error) {
      EXPECT_TRUE(got.end.Is(lib::crypto::ErrOpen)) << got.end.Text();
    }
  }
  // A wrong key fails at the first chunk; the right one reads it.
  auto same = Must(AESGCM(Key(32)));
  auto wrong = Must(AESGCM(std::vector<uint8_t>(32, 0xEE)));
  // Another key derives another subkey from the same salt, so the sealed length already fails to
  // open.
  EXPECT_TRUE(Receive(wrong, wire, 100).end.Is(lib::crypto::ErrOpen));
  EXPECT_EQ(Receive(same, wire, 100).data, "hello world");
}

// The first write fails with the salt still unsent, so the Conn drops its codec and the second
// write starts over with a new salt. Had the old codec stayed, its nonce would be two steps ahead
// while the reader counts from the start, and the last check would fail.
TEST(ShadowAead, FailedSaltWriteIsRetried) {
  auto cipher = Must(AESGCM(Key(16)));
  auto wire = std::make_shared<WireConn>();
  wire->write_error = common::errors::ErrClosed;
  auto conn = std::make_shared<Conn>(wire, cipher);
  auto r = testkit::RunTask(conn->Write(testkit::Bytes("x")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::errors::ErrClosed));
  wire->write_error.reset();
  ASSERT_TRUE(testkit::RunTask(conn->Write(testkit::Bytes("x"))));
  EXPECT_EQ(wire->writes, (std::vector<size_t>{16 + 35}));
  EXPECT_EQ(Receive(cipher, wire->written, 10).data, "x");
}

TEST(ShadowAead, ReadFromEndsWithAnEmptyChunkAndWriteToDrains) {
  auto cipher = Must(XChacha20Poly1305(Key(32)));
  const std::string data(40000, 'r');
  auto src = std::make_shared<WireConn>(data, 3000);
  auto wire = std::make_shared<WireConn>();
  auto conn = std::make_shared<Conn>(wire, cipher);
  auto sent = testkit::RunTask(conn->ReadFrom(*src));
  ASSERT_TRUE(sent) << sent.error().Text();
  // Counts the bytes read from src, without salt, lengths or tags.
  EXPECT_EQ(*sent, data.size());
  EXPECT_EQ(wire->writes.back(), 18u);  // the closing empty chunk
  auto got = Receive(cipher, wire->written, 100000);
  EXPECT_EQ(got.data, data);
  EXPECT_TRUE(got.end.Is(ErrZeroChunk));

  // WriteTo stops at the zero chunk with its error, after delivering the data.
  auto in = std::make_shared<Conn>(std::make_shared<WireConn>(wire->written), cipher);
  WireConn sink;
  auto drained = testkit::RunTask(in->WriteTo(sink));
  ASSERT_FALSE(drained);
  EXPECT_TRUE(drained.error().Is(ErrZeroChunk));
  EXPECT_EQ(sink.written, data);
  // A stream that just ends drains without error.
  auto plain = Send(cipher, {"abc", "def"});
  auto in2 = std::make_shared<Conn>(std::make_shared<WireConn>(plain->written), cipher);
  WireConn sink2;
  // Without a closing empty chunk the reader meets ErrEOF between chunks, which WriteTo takes as
  // the end.
  auto n = testkit::RunTask(in2->WriteTo(sink2));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(sink2.written, "abcdef");
}

TEST(ShadowAead, KeySizes) {
  struct Case {
    Result<CipherPtr> (*make)(std::span<const uint8_t>);
    size_t bad;
    // Null where the error's text is not checked, as for AES, where the AEAD itself refuses the
    // length.
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{Chacha20Poly1305, 16, "key size error: need 32 bytes"},
                                         {XChacha20Poly1305, 31, "key size error: need 32 bytes"},
                                         {Chacha8Poly1305, 33, "key size error: need 32 bytes"},
                                         {XChacha8Poly1305, 0, "key size error: need 32 bytes"},
                                         {AESGCM, 20, nullptr},
                                         {AESCCM, 8, nullptr}}) {
    auto r = c.make(Key(c.bad));
    ASSERT_FALSE(r);
    if (c.text) {
      EXPECT_EQ(r.error().Text(), c.text);
      // The needed size is also a typed detail, so callers need not parse the text.
      ASSERT_NE(r.error().As<KeySizeError>(), nullptr);
      EXPECT_EQ(r.error().As<KeySizeError>()->size, 32);
    }
  }
}

TEST(ShadowAead, EveryRegistryAeadRoundTrips) {
  // Walks the registry, so a newly registered AEAD is tested without a change here.
  for (const auto& kind : lib::crypto::AeadKinds()) {
    SCOPED_TRACE(std::string(kind.name));
    auto cipher = NewNamed(kind.name, Key(kind.key_size));
    ASSERT_TRUE(cipher) << cipher.error().Text();
    EXPECT_EQ((*cipher)->SaltSize(), std::max<size_t>(kind.key_size, 16));
    // 20000 bytes make chunks of 16383 and 3617.
    auto wire = Send(*cipher, {"first", std::string(20000, 'm')});
    auto got = Receive(*cipher, wire->written, 100);
    EXPECT_EQ(got.data, "first" + std::string(20000, 'm'));
    EXPECT_TRUE(got.end.Is(common::errors::ErrEOF)) << got.end.Text();

    std::vector<uint8_t> pkt(kMaxPacketSize), plain(kMaxPacketSize);
    auto packed = Pack(pkt, testkit::Bytes("datagram"), **cipher);
    ASSERT_TRUE(packed) << packed.error().Text();
    auto opened = Unpack(plain, *packed, **cipher);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(testkit::Str(*opened), "datagram");
  }
  // NewNamed compares the length with the registry's before it calls the maker, so the error names
  // 32.
  auto short_key = NewNamed("aes-256-gcm-siv", Key(16));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Text(), "key size error: need 32 bytes");
}

TEST(ShadowAeadPacket, SizesAndErrors) {
  auto cipher = Must(AESGCM(Key(16)));
  std::vector<uint8_t> pkt(100), out(100);
  // Salt and tag only: an empty plaintext.
  auto empty = Pack(pkt, {}, *cipher);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 32u);
  auto opened = Unpack(out, *empty, *cipher);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(opened->empty());

  auto packed = Pack(pkt, testkit::Bytes("0123456789"), *cipher);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->size(), 16u + 10 + 16);
  // In place: the plaintext lands right after the salt.
  std::vector<uint8_t> copy(packed->begin(), packed->end());
  // dst starts 16 bytes into the packet it is opened from and is 26 bytes long, 16 more than the
  // plaintext needs.
  auto in_place = Unpack(std::span(copy).subspan(16), copy, *cipher);
  ASSERT_TRUE(in_place);
  EXPECT_EQ(testkit::Str(*in_place), "0123456789");

  // 41 bytes, one short of the 42 that the packet takes.
  std::vector<uint8_t> tiny(16 + 10 + 15);
  EXPECT_TRUE(Pack(tiny, testkit::Bytes("0123456789"), *cipher).error().Is(common::errors::ErrShortBuffer));
  // 15 bytes end inside the salt; 31 hold the salt but one byte less than a tag.
  EXPECT_TRUE(Unpack(out, packed->first(15), *cipher).error().Is(ErrShortPacket));
  EXPECT_TRUE(Unpack(out, packed->first(31), *cipher).error().Is(ErrShortPacket));
  std::vector<uint8_t> small(9);
  EXPECT_TRUE(Unpack(small, *packed, *cipher).error().Is(common::errors::ErrShortBuffer));
  // Refilled because opening in place wrote plaintext over the sealed bytes.
  copy.assign(packed->begin(), packed->end());
  copy.back() ^= 1;
  EXPECT_TRUE(Unpack(out, copy, *cipher).error().Is(lib::crypto::ErrOpen));
}

}  // namespace
}  // namespace transport::shadowsocks::shadowaead
