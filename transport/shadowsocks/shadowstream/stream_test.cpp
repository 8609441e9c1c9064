/*
 * Tests the stream and datagram formats against an in-memory connection that records writes and
 * can hand input back in small pieces. Most tests write through one Conn, then feed the recorded
 * wire bytes to a second one with the same cipher. Sizes are chosen so that piece, buffer and IV
 * boundaries fall in different places, which would expose a keystream that slips between calls.
 */
#include "transport/shadowsocks/shadowstream/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/kit/run.h"
#include "test/kit/wire_conn.h"
#include "transport/shadowsocks/shadowstream/packet.h"

namespace transport::shadowsocks::shadowstream {
namespace {

using common::Result;
using testkit::WireConn;

std::vector<uint8_t> Key(size_t n) { return std::vector<uint8_t>(n, 0x5A); }

// Throws instead of using an assertion, since it returns a value and runs while the cipher table
// is being built.
CipherPtr Must(Result<CipherPtr> c) {
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

struct Named {
  const char* name;
  CipherPtr cipher;
  size_t iv;
};

// The expected IV length is written out here, so IVSize is checked against a separate number.
std::vector<Named> All() {
  return {{"aes-128-ctr", Must(AESCTR(Key(16))), 16},
          {"aes-256-ctr", Must(AESCTR(Key(32))), 16},
          {"aes-128-cfb", Must(AESCFB(Key(16))), 16},
          {"aes-192-cfb", Must(AESCFB(Key(24))), 16},
          {"rc4-md5", Must(RC4MD5(Key(16))), 16},
          {"chacha20", Must(ChaCha20(Key(32))), 8},
          {"chacha20-ietf", Must(Chacha20IETF(Key(32))), 12},
          {"xchacha20", Must(Xchacha20(Key(32))), 24}};
}

// Decrypts `wire` with a new Conn until it ends. `piece` limits what one inner read yields and
// `buf_size` what one outer read accepts; any end other than ErrEOF fails the test.
std::string ReadAll(const CipherPtr& cipher, std::string wire, size_t buf_size, size_t piece) {
  auto conn = std::make_shared<Conn>(std::make_shared<WireConn>(std::move(wire), piece), cipher);
  std::string out;
  std::vector<uint8_t> buf(buf_size);
  for (;;) {
    auto r = testkit::RunTask(conn->Read(buf));
    if (!r) {
      EXPECT_TRUE(r.error().Is(common::errors::ErrEOF)) << r.error().Text();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

TEST(ShadowStream, EveryCipherRoundTripsAndFramesNothing) {
  std::string data;
  // 17 is odd, so stepping by it modulo 256 goes through all 256 byte values before repeating.
  for (int i = 0; i < 9000; ++i) data.push_back(static_cast<char>(i * 17));
  for (const auto& [name, cipher, iv] : All()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cipher->IVSize(), iv);
    auto wire = std::make_shared<WireConn>();
    auto conn = std::make_shared<Conn>(wire, cipher);
    // The two writes are 5000 and 4000 bytes: 2048 + 2048 + 904, then 2048 + 1952. The second
    // starts a new piece rather than topping up the 904, and sends no second IV.
    ASSERT_TRUE(testkit::RunTask(conn->Write(testkit::Bytes(data.substr(0, 5000)))));
    ASSERT_TRUE(testkit::RunTask(conn->Write(testkit::Bytes(data.substr(5000)))));
    // The IV by itself, then pieces of at most 2048 bytes; nothing but the data after the IV.
    EXPECT_EQ(wire->writes, (std::vector<size_t>{iv, 2048, 2048, 904, 2048, 1952}));
    EXPECT_EQ(wire->written.size(), iv + data.size());
    EXPECT_NE(wire->written.substr(iv), data);
    // The small buffer forces at least 90 reads, so the keystream has to carry on exactly where
    // the last read left it.
    EXPECT_EQ(ReadAll(cipher, wire->written, 100, 777), data);
    EXPECT_EQ(ReadAll(cipher, wire->written, 8192, SIZE_MAX), data);
  }
}

TEST(ShadowStream, IVsCanBeTakenFirst) {
  auto cipher = Must(AESCFB(Key(16)));
  auto wire = std::make_shared<WireConn>();
  auto conn = std::make_shared<Conn>(wire, cipher);
  auto iv = conn->ObtainWriteIV();
  ASSERT_TRUE(iv);
  EXPECT_EQ(iv->size(), 16u);
  // A second draw here would leave a layer above keyed with an IV that is never sent.
  EXPECT_EQ(*conn->ObtainWriteIV(), *iv);
  ASSERT_TRUE(testkit::RunTask(conn->Write(testkit::Bytes("hello"))));
  EXPECT_EQ(wire->writes, (std::vector<size_t>{16, 5}));
  EXPECT_EQ(wire->written.substr(0, 16), testkit::Str(*iv));
  EXPECT_EQ(*conn->ObtainWriteIV(), *iv);

  // The peer's IV is read once, exactly IVSize bytes, and the data decrypts from the next byte on.
  auto in = std::make_shared<WireConn>(wire->written, 3);
  auto reader = std::make_shared<Conn>(in, cipher);
  auto read_iv = testkit::RunTask(reader->ObtainReadIV());
  ASSERT_TRUE(read_iv);
  EXPECT_EQ(*read_iv, *iv);
  // Input comes 3 bytes at a time, so five reads give 15 bytes and the sixth may take only one. A
  // position of 18 would mean that data had been swallowed with the IV.
  EXPECT_EQ(in->pos, 16u);
  EXPECT_EQ(*testkit::RunTask(reader->ObtainReadIV()), *iv);
  std::vector<uint8_t> buf(10);
  auto n = testkit::RunTask(reader->Read(buf));
  ASSERT_TRUE(n);
  // One Read passes on one inner read, so it returns 3 of the 5 bytes although the buffer holds
  // 10.
  EXPECT_EQ(testkit::Str(std::span(buf).first(*n)), "hel");
}

TEST(ShadowStream, FailedIvWriteSendsTheSameIvLater) {
  auto cipher = Must(ChaCha20(Key(32)));
  auto wire = std::make_shared<WireConn>();
  // Makes the IV write itself fail, so the writer is never set up and the retry below has to start
  // with the IV again.
  wire->write_error = common::errors::ErrClosed;
  auto conn = std::make_shared<Conn>(wire, cipher);
  EXPECT_FALSE(testkit::RunTask(conn->Write(testkit::Bytes("x"))));
  auto iv = conn->ObtainWriteIV();
  wire->write_error.reset();
  ASSERT_TRUE(testkit::RunTask(conn->Write(testkit::Bytes("x"))));
  EXPECT_EQ(wire->written.substr(0, 8), testkit::Str(*iv));
  // A cut IV fails the read, and the stream cannot be read.
  auto cut = std::make_shared<Conn>(std::make_shared<WireConn>(wire->written.substr(0, 5)), cipher);
  std::vector<uint8_t> buf(10);
  auto r = testkit::RunTask(cut->Read(buf));
  ASSERT_FALSE(r);
  // 5 of the 8 IV bytes arrived, which must be told apart from a stream that ended cleanly.
  EXPECT_TRUE(r.error().Is(common::errors::ErrUnexpectedEOF));
}

// Equal inputs must give equal outputs from Encrypter and Decrypter, as both derive the same RC4
// key from the key and IV.
TEST(ShadowStream, Rc4Md5IsTheSameBothWays) {
  auto cipher = Must(RC4MD5(Key(16)));
  const std::vector<uint8_t> iv(16, 7);
  std::vector<uint8_t> a = {1, 2, 3, 4}, b = a;
  ASSERT_TRUE((*cipher->Encrypter(iv))->Xor(a, a));
  ASSERT_TRUE((*cipher->Decrypter(iv))->Xor(b, b));
  EXPECT_EQ(a, b);
}

TEST(ShadowStream, RelayFaces) {
  auto cipher = Must(AESCTR(Key(24)));
  const std::string data(7000, 'k');
  auto wire = std::make_shared<WireConn>();
  auto conn = std::make_shared<Conn>(wire, cipher);
  // The source yields 1500 bytes at a time and the reader below gets 999, so neither lines up with
  // the 2048-byte work buffer.
  WireConn src(data, 1500);
  auto sent = testkit::RunTask(conn->ReadFrom(src));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, data.size());
  auto in = std::make_shared<Conn>(std::make_shared<WireConn>(wire->written, 999), cipher);
  WireConn sink;
  auto n = testkit::RunTask(in->WriteTo(sink));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(sink.written, data);
}

TEST(ShadowStream, Packets) {
  for (const auto& [name, cipher, iv] : All()) {
    SCOPED_TRACE(name);
    // Large enough for all the ciphers: the longest packet is 24 + 7 = 31 bytes.
    std::vector<uint8_t> buf(100);
    auto pkt = Pack(buf, testkit::Bytes("payload"), *cipher);
    ASSERT_TRUE(pkt);
    EXPECT_EQ(pkt->size(), iv + 7);
    auto plain = UnpackInplace(*pkt, *cipher);
    ASSERT_TRUE(plain);
    EXPECT_EQ(testkit::Str(*plain), "payload");
    std::vector<uint8_t> only_iv(iv);
    auto empty = UnpackInplace(only_iv, *cipher);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // One byte less than an IV, right below the smallest packet that opens.
    std::vector<uint8_t> short_pkt(iv - 1);
    EXPECT_TRUE(UnpackInplace(short_pkt, *cipher).error().Is(ErrShortPacket));
    // One byte too small for the 7-byte payload behind its IV.
    std::vector<uint8_t> small(iv + 6);
    EXPECT_TRUE(Pack(small, testkit::Bytes("payload"), *cipher).error().Is(common::errors::ErrShortBuffer));
  }
}

// Tries lengths just beside the valid ones, such as 31 and 33 around 32. RC4MD5 is left out
// because it accepts keys of any length.
TEST(ShadowStream, KeySizes) {
  EXPECT_EQ(ChaCha20(Key(16)).error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(Chacha20IETF(Key(31)).error().As<KeySizeError>()->size, 32);
  EXPECT_FALSE(Xchacha20(Key(33)));
  EXPECT_FALSE(AESCTR(Key(15)));
  EXPECT_FALSE(AESCFB(Key(64)));
}

}  // namespace
}  // namespace transport::shadowsocks::shadowstream
