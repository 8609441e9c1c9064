// Snell's messages, reply handling, UDP packets, cipher and version 2 pool.
#include "transport/snell/snell.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "lib/crypto/library_aead.h"
#include "test/kit/clock.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/scripted_conn.h"
#include "test/kit/tcp_pair.h"
#include "transport/shadowsocks/shadowaead/stream.h"
#include "transport/snell/cipher.h"
#include "transport/snell/codec.h"
#include "transport/snell/packet.h"
#include "transport/snell/pool.h"
#include "transport/socks5/stream.h"

namespace transport::snell {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using shadowsocks::shadowaead::ErrZeroChunk;
using testkit::Bytes;
using testkit::ScriptedConn;
using testkit::Str;

// The expected strings in the tests depend on this exact form: upper case digits, one space
// between bytes, none at either end. An empty span gives an empty string.
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    if (!s.empty()) s += ' ';
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Reads as version byte 01, command, a 00 byte, host length, host, then the port high byte first,
// so 443 ends as 01 BB. Only version 2 has command 05 here; versions 1 and 3 share 01. An empty
// host is accepted and leaves a length of 00 directly before the port.
TEST(SnellCodec, RequestHeaders) {
  const struct {
    std::string host;
    int version;
    std::string want;
  } cases[] = {
      {"a.b", kVersion2, "01 05 00 03 61 2E 62 01 BB"},
      {"a.b", kVersion1, "01 01 00 03 61 2E 62 01 BB"},
      {"a.b", kVersion3, "01 01 00 03 61 2E 62 01 BB"},
      {"", kVersion1, "01 01 00 00 01 BB"},
  };
  for (const auto& c : cases) {
    auto h = TCPHeader(c.host, 443, c.version);
    ASSERT_TRUE(h);
    EXPECT_EQ(Hex(*h), c.want) << c.version;
  }
  // The host length has to fit in one byte, so 255 is the last length that works: 4 + 255 + 2 =
  // 261 bytes with FF as the length. One character more must be refused, because 256 would wrap to
  // 00.
  auto longest = TCPHeader(std::string(255, 'n'), 1, kVersion2);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 4u + 255 + 2);
  EXPECT_EQ((*longest)[3], 255);
  EXPECT_TRUE(IsError(TCPHeader(std::string(256, 'n'), 1, kVersion2), ErrHostTooLong));

  auto udp = UDPHeader(kVersion3);
  ASSERT_TRUE(udp);
  EXPECT_EQ(Hex(*udp), "01 06 00");
  for (int v : {kVersion1, kVersion2}) EXPECT_TRUE(IsError(UDPHeader(v), ErrUnsupportUDPVersion)) << v;
}

// Reply bytes in, the verdict out: a tunnel, the server's error, or an unknown reply.
TEST(SnellCodec, Replies) {
  // The strings take an explicit size because a 00 byte would otherwise end them early. The
  // literals are split after an escape such as \x03 because "bad" consists of hex digits and would
  // be read as part of that escape.
  const struct {
    std::string wire;
    std::string err;  // empty: tunnel
    size_t used;
  } cases[] = {
      {std::string("\x00", 1), "", 1},
      {std::string("\x02\x07\x03"
                   "bad",
                   6),
       "server reported code: 7, message: bad", 6},
      {std::string("\x02\xff\x00", 3), "server reported code: 255, message: ", 3},
      {std::string("\x01", 1), "command not support", 1},
      {std::string("\x05", 1), "command not support", 1},
  };
  for (const auto& c : cases) {
    ReplyReader r;
    size_t at = 0;
    // Want() says how many bytes the next step needs and gives zero once the verdict is known.
    // Feeding exactly that many shows that the reader never asks for more than the reply holds, so
    // data behind a reply stays unread; the final offset must equal the case's used count.
    while (size_t want = r.Want()) {
      ASSERT_LE(at + want, c.wire.size()) << Hex(Bytes(c.wire));
      r.Feed(Bytes(c.wire).subspan(at, want));
      at += want;
    }
    EXPECT_TRUE(r.Done());
    EXPECT_EQ(at, c.used);
    EXPECT_EQ(r.Err() ? r.Err()->Text() : "", c.err);
  }
  // Feeds the same error reply by hand, one field at a time: status 02, code 07, length 03, then
  // the three message bytes. The subspan cuts the first string down to its status byte.
  ReplyReader r;
  r.Feed(Bytes(std::string("\x02\x07\x03", 3)).subspan(0, 1));
  r.Feed(Bytes("\x07"));
  r.Feed(Bytes("\x03"));
  r.Feed(Bytes("bad"));
  ASSERT_TRUE(r.Err());
  // The error carries the code and message as a typed detail, so a caller can act on code 7
  // without parsing the text.
  const auto* detail = r.Err()->As<ServerError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, 7);
  EXPECT_EQ(detail->message, "bad");
}

// In the wanted header the byte after 01 is either a name length or 00 followed by 04 or 06 for an
// address. For example, 03 03 "a.b" becomes 01 03 61 2E 62 plus the port. An empty name must
// therefore be refused: its 00 length would look like the start of an address.
TEST(SnellCodec, ClientPacketTargets) {
  const struct {
    std::string target;  // SOCKS form
    std::string want;    // header, or "" when refused
  } cases[] = {
      {std::string("\x01\x7f\x00\x00\x01\x00\x35", 7), "01 00 04 7F 00 00 01 00 35"},
      {std::string("\x03\x03"
                   "a.b\x01\xbb",
                   7),
       "01 03 61 2E 62 01 BB"},
      {std::string("\x04", 1) + std::string(15, '\0') + std::string("\x01\x00\x35", 3),
       "01 00 06 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 35"},
      {"", ""},
      {std::string("\x03\x00\x00\x35", 4), ""},          // an empty name
      {std::string("\x01\x7f\x00\x00\x01\x00", 6), ""},  // cut short
      {std::string("\x05\x7f\x00\x00\x01\x00\x35", 7), ""},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, kMaxUDPHeader> out;
    auto n = UDPPacketHeader(Bytes(c.target), out);
    if (c.want.empty()) {
      EXPECT_FALSE(n) << Hex(Bytes(c.target));
      continue;
    }
    ASSERT_TRUE(n) << Hex(Bytes(c.target));
    // Only the first *n bytes were written; the rest of the array is uninitialised and must not be
    // compared.
    EXPECT_EQ(Hex(std::span(out).first(*n)), c.want);
  }
}

TEST(SnellCodec, ServerPackets) {
  const std::string v4(
      "\x04\x7f\x00\x00\x01\x00\x35"
      "abc",
      10);
  // The fixed part is 1 type byte, 16 address bytes and 2 port bytes, 19 in all, against 1 + 4 + 2
  // = 7 for IPv4. The cases cut to 18 and 6 bytes are thus one byte short, while an IPv4 packet of
  // exactly 7 is valid with an empty payload.
  const std::string v6 =
      std::string("\x06", 1) + std::string(15, '\0') + std::string("\x01\x00\x35", 3) + "xy";
  const struct {
    std::string wire;
    std::string from;
    std::string payload;
    std::optional<common::Error> err;
  } cases[] = {
      {v4, "127.0.0.1:53", "abc", {}},
      {v4.substr(0, 7), "127.0.0.1:53", "", {}},
      {v4.substr(0, 6), "", "", ErrInsufficientUDPLength},
      {v6, "[::1]:53", "xy", {}},
      {v6.substr(0, 18), "", "", ErrInsufficientUDPLength},
      {"", "", "", ErrInsufficientUDPLength},
      {std::string("\x05\x7f\x00\x00\x01\x00\x35", 7), "", "", ErrIPVersionInvalid},
  };
  for (const auto& c : cases) {
    auto p = DecodeServerPacket(Bytes(c.wire));
    if (c.err) {
      EXPECT_TRUE(IsError(p, *c.err)) << Hex(Bytes(c.wire));
      continue;
    }
    ASSERT_TRUE(p) << Hex(Bytes(c.wire));
    EXPECT_EQ(p->from.String(), c.from);
    EXPECT_EQ(Str(p->payload), c.payload);
  }
}

// Reading through a Snell: the reply first, then the data.
Result<std::string> ReadAll(common::net::Conn& c, size_t chunk = 64) {
  return testkit::RunCo([&]() -> Task<Result<std::string>> {
    std::string got;
    std::vector<uint8_t> b(chunk);
    for (;;) {
      auto r = co_await c.Read(b);
      if (!r) {
        // The end of the stream counts as success and returns what was collected. With other
        // errors the collected bytes are dropped and the error is returned, which is how the tests
        // see a refused reply.
        if (r.error().Is(common::errors::ErrEOF)) co_return got;
        co_return common::Fail(r.error());
      }
      got.append(reinterpret_cast<const char*>(b.data()), *r);
    }
  });
}

// The cases vary where the reply is split: together with the data, on its own, or in the middle of
// the server's message. Data sharing an entry with a tunnel reply must not be lost, while "more"
// behind an error reply must not come out as data. A message announced as 5 bytes that stops after
// "ba" is an unexpected end, not a clean one.
TEST(Snell, ReplyComesBeforeTheData) {
  const struct {
    std::vector<ScriptedConn::Entry> script;
    std::string data;
    std::string err;
  } cases[] = {
      {{std::string("\x00"
                    "data",
                    5)},
       "data",
       ""},
      {{std::string("\x00", 1), std::string("da"), std::string("ta")}, "data", ""},
      {{std::string("\x02\x07\x03"
                    "badmore",
                    10)},
       "",
       "server reported code: 7, message: bad"},
      {{std::string("\x02\x07"),
        std::string("\x03"
                    "ba",
                    3),
        std::string("d")},
       "",
       "server reported code: 7, message: bad"},
      {{std::string("\x02\x07\x05"
                    "ba",
                    5)},
       "",
       "unexpected EOF"},
      {{std::string("\x03"
                    "data",
                    5)},
       "",
       "command not support"},
      {{common::errors::ErrTimeout}, "", "i/o timeout"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto inner = std::make_shared<ScriptedConn>(cases[i].script);
    Snell s(inner);
    auto got = ReadAll(s);
    if (cases[i].err.empty()) {
      ASSERT_TRUE(got) << i << ": " << got.error().Text();
      EXPECT_EQ(*got, cases[i].data) << i;
    } else {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error().Text(), cases[i].err) << i;
    }
    // The reply counts as taken even when reading it failed, so this holds for the error cases and
    // the timeout as well.
    EXPECT_TRUE(s.Reply()) << i;
  }
}

TEST(Snell, HalfCloseSendsTheEndAndWaitsForAFreshReply) {
  // The scripted end of stream between the two responses is what makes the first ReadAll stop
  // after "one" and leaves "two" for the read after the half close.
  auto inner = std::make_shared<ScriptedConn>(std::vector<ScriptedConn::Entry>{std::string("\x00"
                                                                                           "one",
                                                                                           4),
                                                                               common::errors::ErrEOF,
                                                                               std::string("\x00"
                                                                                           "two",
                                                                                           4)});
  auto s = NewSnell(inner);
  auto one = ReadAll(*s);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "one");
  auto half = testkit::RunCo([&]() -> Task<Result<void>> { co_return co_await HalfClose(*s); });
  ASSERT_TRUE(half);
  ASSERT_EQ(inner->writes.size(), 1u);
  EXPECT_EQ(inner->writes[0], "");
  // HalfClose must clear this flag. If it stayed set, the next read would skip reply handling and
  // hand out the 00 byte in front of "two" as data.
  EXPECT_FALSE(s->Reply());
  auto two = ReadAll(*s);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "two");
}

TEST(Snell, HeadersAreOneWriteAndRefusedOnesWriteNothing) {
  auto inner = std::make_shared<ScriptedConn>();
  auto run = [&](auto make) { return testkit::RunCo(make); };
  ASSERT_TRUE(run([&]() -> Task<Result<void>> { co_return co_await WriteHeader(*inner, "a.b", 443, 2); }));
  ASSERT_TRUE(run([&]() -> Task<Result<void>> { co_return co_await WriteUDPHeader(*inner, 3); }));
  ASSERT_EQ(inner->writes.size(), 2u);
  EXPECT_EQ(Hex(Bytes(inner->writes[0])), "01 05 00 03 61 2E 62 01 BB");
  EXPECT_EQ(Hex(Bytes(inner->writes[1])), "01 06 00");
  const std::string too_long(256, 'h');
  EXPECT_TRUE(
      IsError(run([&]() -> Task<Result<void>> { co_return co_await WriteHeader(*inner, too_long, 1, 2); }),
              ErrHostTooLong));
  EXPECT_TRUE(IsError(run([&]() -> Task<Result<void>> { co_return co_await WriteUDPHeader(*inner, 2); }),
                      ErrUnsupportUDPVersion));
  // The count is still two, so both refusals came before any byte was sent. A partly written
  // header would leave the stream unusable for the next request.
  EXPECT_EQ(inner->writes.size(), 2u);
}

TEST(SnellPacket, LongPayloadsAreCutWithTheSameTarget) {
  const std::string target("\x01\x7f\x00\x00\x01\x00\x35", 7);
  const std::string header("\x01\x00\x04\x7f\x00\x00\x01\x00\x35", 9);
  // The lengths sit around the limit of 16383 payload bytes for each packet: nothing, exactly
  // full, one byte over, and several packets.
  for (size_t len : {size_t{0}, size_t{16383}, size_t{16384}, size_t{40000}}) {
    auto inner = std::make_shared<ScriptedConn>();
    const std::string payload(len, 'p');
    auto n = testkit::RunCo([&]() -> Task<Result<size_t>> {
      co_return co_await WritePacket(*inner, Bytes(target), Bytes(payload));
    });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, len);
    // Rounds up: for 40000 bytes, (40000 + 16382) / 16383 gives 3. The formula gives 0 for an
    // empty payload, which needs its own case because an empty datagram still goes out as one
    // packet holding only the header.
    const size_t pieces = len == 0 ? 1 : (len + 16382) / 16383;
    ASSERT_EQ(inner->writes.size(), pieces) << len;
    size_t total = 0;
    for (const auto& w : inner->writes) {
      EXPECT_EQ(w.substr(0, header.size()), header);
      EXPECT_LE(w.size() - header.size(), 16383u);
      // The repeated header is left out of the sum, just as WritePacket's result counts payload
      // bytes only. The pieces have to add up to the original length.
      total += w.size() - header.size();
    }
    EXPECT_EQ(total, len);
  }
}

TEST(SnellPacket, PacketConnRefusesTargetsWithoutSocksForm) {
  auto inner = std::make_shared<ScriptedConn>();
  PacketConn pc(inner);
  // An empty address has nothing to encode, and a name of 256 characters does not fit the one-byte
  // length of the SOCKS form. Both must fail before the stream is touched.
  const common::net::Socksaddr bad[] = {
      {},
      common::net::Socksaddr::FromFqdn(std::string(256, 'n'), 53),
  };
  for (const auto& to : bad) {
    auto n = testkit::RunCo([&]() -> Task<Result<size_t>> { co_return co_await pc.WriteTo(Bytes("x"), to); });
    EXPECT_TRUE(IsError(n, ErrNoSocksForm)) << to.String();
  }
  EXPECT_TRUE(inner->writes.empty());
  // An IPv4-mapped address goes out as IPv4.
  auto mapped = common::net::Socksaddr::Parse("::ffff:10.0.0.1", 53);
  auto n =
      testkit::RunCo([&]() -> Task<Result<size_t>> { co_return co_await pc.WriteTo(Bytes("x"), mapped); });
  ASSERT_TRUE(n);
  EXPECT_EQ(Hex(Bytes(inner->writes.at(0))), "01 00 04 0A 00 00 01 00 35 78");
}

TEST(SnellPacket, AMalformedPacketFailsOnlyItsRead) {
  auto inner = std::make_shared<ScriptedConn>();
  inner->Push(std::string("\x00", 1));  // the reply
  // Six bytes, one short of the smallest IPv4 packet: the second port byte is missing.
  inner->Push(std::string("\x04\x7f\x00\x00\x01\x00", 6));
  inner->Push(
      std::string("\x04\x7f\x00\x00\x01\x00\x35"
                  "abcdef",
                  13));
  PacketConn pc(std::make_shared<Snell>(inner));
  auto read = [&](size_t cap) {
    return testkit::RunCo([&]() -> Task<Result<std::pair<std::string, std::string>>> {
      std::vector<uint8_t> b(cap);
      auto r = co_await pc.ReadFrom(b);
      if (!r) co_return common::Fail(r.error());
      co_return std::pair{Str(std::span(b).first(r->n)), r->from.String()};
    });
  };
  // This first read takes the tunnel reply and then fails on the short packet. The error must not
  // stick to the connection, since the next read has to return the following packet.
  EXPECT_TRUE(IsError(read(64), ErrInsufficientUDPLength));
  auto ok = read(3);  // the rest of a longer payload is dropped
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->first, "abc");
  EXPECT_EQ(ok->second, "127.0.0.1:53");
}

TEST(SnellCipher, KeysAreTheFrontOfArgon2id) {
  ASSERT_GE(sodium_init(), 0);
  const std::string psk = "snell pre-shared key";
  std::array<uint8_t, 16> salt;
  // Gives each salt byte a different value, so a wrong order or a shortened salt would change the
  // key. The last one, 15 * 17 + 3 = 258, wraps to 2 in the cast.
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 17 + 3);
  // libsodium's Argon2id (one lane) with 3 passes over 8 KiB as the reference.
  std::array<uint8_t, 32> want;
  // Always derives 32 bytes, even for the versions with 16-byte keys. Argon2 mixes the output
  // length into its hash, so asking for 16 bytes would give other bytes than the first half of
  // this result.
  ASSERT_EQ(crypto_pwhash(want.data(), want.size(), psk.data(), psk.size(), salt.data(), 3, 8192,
                          crypto_pwhash_ALG_ARGON2ID13),
            0);
  const std::string plain = "sealed under the derived key";
  for (int version : {kVersion1, kVersion2, kVersion3}) {
    auto cipher = NewCipher(Bytes(psk), version);
    EXPECT_EQ(cipher->SaltSize(), 16u);
    const size_t key_size = version == kVersion1 ? 32 : 16;
    EXPECT_EQ(cipher->KeySize(), key_size);
    auto enc = cipher->Encrypter(salt);
    ASSERT_TRUE(enc);
    // Version 1 uses the whole 32 bytes with ChaCha20-Poly1305; versions 2 and 3 use the first 16
    // with AES-GCM.
    auto ref = version == kVersion1 ? lib::crypto::NewChacha20Poly1305(want)
                                    : aesGCM(std::span(want).first(key_size));
    ASSERT_TRUE(ref);
    const std::array<uint8_t, 12> nonce{};
    std::vector<uint8_t> a(plain.size() + 16), b(plain.size() + 16);
    ASSERT_TRUE((*enc)->Seal(nonce, {}, Bytes(plain), a));
    ASSERT_TRUE((*ref)->Seal(nonce, {}, Bytes(plain), b));
    // Sealing is deterministic for a given key, nonce and input, so equal output, 28 bytes of text
    // plus the 16-byte tag, shows that both the key and the algorithm match the reference.
    EXPECT_EQ(a, b) << version;
    auto dec = cipher->Decrypter(salt);
    ASSERT_TRUE(dec);
    std::vector<uint8_t> opened(plain.size());
    ASSERT_TRUE((*dec)->Open(nonce, {}, a, opened));
  }
}

// The version 2 pool over scripted streams: each factory call hands out the next stream.
class SnellPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory records each stream it makes, so the size of inners_ is the number of dials, and
    // a test can tell reuse from a new stream by it. The manual clock lets the tests move idle
    // time without waiting.
    pool_ = NewPool(
        [this](common::Context) -> Task<Result<std::shared_ptr<Snell>>> {
          auto inner = std::make_shared<ScriptedConn>();
          inners_.push_back(inner);
          co_return NewSnell(inner);
        },
        clock_.Fn());
  }

  Result<ConnPtr> Get() {
    // The lambda is called at once and its closure is a temporary. The coroutine reaches its
    // captures through that closure, so the task has to finish inside this expression, which
    // RunTask ensures by returning its result.
    return testkit::RunTask(io_, [this]() -> Task<Result<ConnPtr>> { co_return co_await pool_->Get(); }());
  }
  // Closes a request and lets the hand-back run.
  void Close(const ConnPtr& c) {
    ASSERT_TRUE(c->Close());
    // An io_context that ran out of work stays stopped, and run() would return at once without the
    // restart. The hand-back would then still be pending when the test looks at the pool.
    io_.restart();
    io_.run();
  }
  Result<std::string> ReadOnce(const ConnPtr& c) {
    return testkit::RunTask(
        io_, [c]() -> Task<Result<std::string>> { co_return co_await testkit::ReadText(c, 64); }());
  }

  // Members are destroyed in reverse order, so the pool reference is dropped before the clock and
  // the io_context. Keep pool_ declared after both.
  asio::io_context io_;
  testkit::ManualClock<> clock_;
  std::shared_ptr<Pool> pool_;
  std::vector<std::shared_ptr<ScriptedConn>> inners_;
};

TEST_F(SnellPool, StaleEndMarkerBeforeTheNextReplyIsSkipped) {
  auto first = Get();
  ASSERT_TRUE(first);
  ASSERT_EQ(inners_.size(), 1u);
  auto& wire = *inners_[0];
  wire.Push(
      std::string("\x00"
                  "first",
                  6));
  auto a = ReadOnce(*first);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "first");
  Close(*first);  // before the server's end marker arrived
  ASSERT_EQ(wire.writes.size(), 1u);
  EXPECT_EQ(wire.writes[0], "");  // our end marker

  // The previous response's end marker, then the new reply and data.
  wire.Push(ErrZeroChunk);
  wire.Push(
      std::string("\x00"
                  "second",
                  7));
  auto second = Get();
  ASSERT_TRUE(second);
  EXPECT_EQ(inners_.size(), 1u);  // reused
  // The wire now holds the old end marker, then 00 and "second". The read has to pass over the
  // marker because no reply was taken yet for this request; the same marker after the reply is
  // passed on to the caller, as the last check shows.
  auto b = ReadOnce(*second);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*b, "second");
  // A zero chunk after the reply ends the request.
  wire.Push(ErrZeroChunk);
  EXPECT_TRUE(IsError(ReadOnce(*second), ErrZeroChunk));
}

TEST_F(SnellPool, IdleStreamsExpireAfterFifteenSeconds) {
  const struct {
    std::chrono::milliseconds idle;
    // The limit is inclusive: a stream idle for exactly 15000 ms is still handed out, and one
    // millisecond more makes it stale.
    bool reused;
  } cases[] = {{std::chrono::milliseconds(15000), true}, {std::chrono::milliseconds(15001), false}};
  for (const auto& c : cases) {
    // Restarts the dial count for each case. This relies on the pool holding nothing usable: if
    // the first Get reused an older stream, inners_ would stay empty and inners_[0] below would be
    // out of range.
    inners_.clear();
    auto first = Get();
    ASSERT_TRUE(first);
    Close(*first);
    clock_.Advance(c.idle);
    auto next = Get();
    ASSERT_TRUE(next);
    EXPECT_EQ(inners_.size(), c.reused ? 1u : 2u) << c.idle.count();
    // By the time the second Get has returned, an expired stream must be closed and not merely
    // passed over, or its connection would leak.
    EXPECT_EQ(inners_[0]->closed, !c.reused) << c.idle.count();
    Close(*next);
    clock_.Advance(std::chrono::seconds(20));  // leave nothing usable for the next case
  }
}

TEST_F(SnellPool, OnlyTenIdleStreamsAreKept) {
  std::vector<ConnPtr> open;
  // All eleven are taken before one is given back, which forces eleven separate dials. They are
  // then closed in the same order, so the first ten fill the pool and the last finds no room.
  for (int i = 0; i < 11; ++i) {
    auto c = Get();
    ASSERT_TRUE(c);
    open.push_back(*c);
  }
  for (auto& c : open) Close(c);
  int closed = 0;
  for (auto& w : inners_) closed += w->closed;
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(inners_.back()->closed);
}

TEST_F(SnellPool, StreamWhoseEndMarkerFailsIsClosed) {
  auto c = Get();
  ASSERT_TRUE(c);
  // Makes the write of the end marker fail during the hand-back. Close itself still succeeds, as
  // the helper checks; the failure shows only in the stream being closed and the next Get dialling
  // again.
  inners_[0]->write_error = common::errors::ErrClosed;
  Close(*c);
  EXPECT_TRUE(inners_[0]->closed);
  auto next = Get();
  ASSERT_TRUE(next);
  EXPECT_EQ(inners_.size(), 2u);
}

TEST_F(SnellPool, CloseWriteEndsTheUploadOnceAndTheDownloadGoesOn) {
  auto c = Get();
  ASSERT_TRUE(c);
  auto& wire = *inners_[0];
  auto half = testkit::RunTask(io_, [&]() -> Task<Result<void>> {
    auto w = co_await (*c)->Write(Bytes("request"));
    if (!w) co_return common::Fail(w.error());
    // This already sends the end marker, so the later Close must not send another. The server
    // would take a second empty chunk as the end of a further request.
    co_return co_await (*c)->CloseWrite();
  }());
  ASSERT_TRUE(half);
  wire.Push(
      std::string("\x00"
                  "response",
                  9));
  auto got = ReadOnce(*c);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "response");
  Close(*c);
  ASSERT_EQ(wire.writes.size(), 2u);  // the request and one end marker
  EXPECT_EQ(wire.writes[1], "");
  // The stream is still open after the hand-back, so a request ended by CloseWrite leaves it as
  // reusable as one ended by Close alone.
  EXPECT_FALSE(wire.closed);
  wire.Push(
      std::string("\x00"
                  "again",
                  6));
  auto next = Get();
  ASSERT_TRUE(next);
  EXPECT_EQ(inners_.size(), 1u);
  auto again = ReadOnce(*next);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "again");
}

// A stream that holds every read until it is closed.
class HoldingConn : public ScriptedConn {
 public:
  Task<Result<size_t>> Read(std::span<uint8_t>) override {
    auto ex = co_await asio::this_coro::executor;
    // The timer stands in for a peer that sends nothing. It lives in the coroutine frame, so the
    // member pointer is valid only while the read is suspended and is cleared before the frame
    // goes. Only one read may be pending at a time, as a second would overwrite the pointer.
    asio::steady_timer wait(ex, std::chrono::hours(1));
    timer = &wait;
    // With as_tuple a cancelled wait comes back as an error code instead of an exception, so the
    // read goes on to return ErrClosed.
    auto woken = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)woken;
    timer = nullptr;
    co_return common::Fail(common::errors::ErrClosed);
  }
  Result<void> Close() override {
    closed = true;
    if (timer) timer->cancel();
    return {};
  }
  asio::steady_timer* timer = nullptr;
};

TEST(SnellPoolBusy, CloseDuringAPendingReadClosesTheStreamInsteadOfPoolingIt) {
  asio::io_context io;
  std::vector<std::shared_ptr<HoldingConn>> made;
  auto pool = NewPool([&](common::Context) -> Task<Result<std::shared_ptr<Snell>>> {
    made.push_back(std::make_shared<HoldingConn>());
    co_return NewSnell(made.back());
  });
  auto c = testkit::RunTask(io, [&]() -> Task<Result<ConnPtr>> { co_return co_await pool->Get(); }());
  ASSERT_TRUE(c);
  std::optional<Result<std::string>> read;
  // The lambda captures nothing and takes its values as parameters. Parameters are copied into the
  // coroutine frame, whereas captures would die with the closure while the read is still pending.
  common::SpawnOn(io, [](ConnPtr c, std::optional<Result<std::string>>* out) -> Task<void> {
    *out = co_await testkit::ReadText(c, 16);
  }(*c, &read));
  io.restart();
  // Runs only the handlers that are ready, which starts the read and leaves it waiting. Using
  // run() here would block until the one-hour timer fired.
  io.poll();
  ASSERT_FALSE(read);
  ASSERT_TRUE((*c)->Close());
  io.restart();
  // Delivers the cancelled wait and whatever Close queued, so the read has its result before it is
  // checked.
  io.run();
  ASSERT_TRUE(read);
  EXPECT_TRUE(IsError(*read, common::errors::ErrClosed));
  EXPECT_TRUE(made[0]->closed);
  auto next = testkit::RunTask(io, [&]() -> Task<Result<ConnPtr>> { co_return co_await pool->Get(); }());
  ASSERT_TRUE(next);
  // A second dial shows that the stream was not pooled. Reusing it would let the old read and the
  // next request compete for the same bytes.
  EXPECT_EQ(made.size(), 2u);
}

// Version 2 end to end over a loopback TCP pair: the Snell AEAD stream on both sides, the server
// scripted. The first request is closed before its end marker arrives; the second request on the
// same stream meets that marker first.
TEST(SnellPoolStream, SecondRequestSkipsTheFirstResponsesEndMarker) {
  asio::io_context io;
  auto [client_tcp, server_tcp] = testkit::ConnPair(io);
  const std::string psk = "psk";
  auto server = std::make_shared<shadowsocks::shadowaead::Conn>(server_tcp, NewCipher(Bytes(psk), kVersion2));
  int dials = 0;
  // Each dial would wrap the same TCP connection, so a second one would not fail by itself. The
  // dials counter is what shows that both requests used one Snell stream.
  auto pool = NewPool([&, tcp = client_tcp](common::Context) -> Task<Result<std::shared_ptr<Snell>>> {
    ++dials;
    co_return NewSnell(
        std::make_shared<shadowsocks::shadowaead::Conn>(tcp, NewCipher(Bytes(psk), kVersion2)));
  });

  auto run = [&]() -> Task<Result<std::string>> {
    // First request.
    auto c1 = co_await pool->Get();
    if (!c1) co_return common::Fail(c1.error());
    auto h = co_await WriteHeader(**c1, "a.b", 80, kVersion2);
    if (!h) co_return common::Fail(h.error());
    auto w = co_await (*c1)->Write(Bytes("GET1"));
    if (!w) co_return common::Fail(w.error());
    std::array<uint8_t, 13> req1;
    // Nine header bytes plus the four of "GET1". The client sent them in two writes, so a single
    // read could return the header alone; ReadFull gathers both.
    auto got_req = co_await socks5::ReadFull(*server, req1);
    if (!got_req) co_return common::Fail(got_req.error());
    if (Hex(req1) != "01 05 00 03 61 2E 62 00 50 47 45 54 31")
      co_return common::Fail("request 1: " + Hex(req1));
    auto r =
        co_await server->Write(Bytes(std::string("\x00"
                                                 "resp1",
                                                 6)));
    if (!r) co_return common::Fail(r.error());
    auto got1 = co_await testkit::ReadText(*c1, 64);
    if (!got1 || *got1 != "resp1") co_return common::Fail("response 1");
    (void)(*c1)->Close();
    // The client's end marker ends request 1 at the server, which then ends its response.
    std::array<uint8_t, 16> b;
    // On this side the client's empty chunk appears as ErrZeroChunk from the read, not as zero
    // bytes of data.
    auto marker = co_await server->Read(b);
    if (!IsError(marker, ErrZeroChunk)) co_return common::Fail("no end marker from the client");
    const std::span<const uint8_t> nothing;
    r = co_await server->Write(nothing);
    if (!r) co_return common::Fail(r.error());
    // Let the hand-back finish before the next request.
    auto ex = co_await asio::this_coro::executor;
    // Each post gives way once to the handlers already queued on this executor. Without the pause,
    // Get could run before the stream is back in the pool and would dial again.
    for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);

    // Second request on the same stream.
    auto c2 = co_await pool->Get();
    if (!c2) co_return common::Fail(c2.error());
    h = co_await WriteHeader(**c2, "a.b", 80, kVersion2);
    if (!h) co_return common::Fail(h.error());
    auto hdr = co_await server->Read(b);
    if (!hdr) co_return common::Fail(hdr.error());
    r =
        co_await server->Write(Bytes(std::string("\x00"
                                                 "resp2",
                                                 6)));
    if (!r) co_return common::Fail(r.error());
    // The client still has the first response's empty chunk ahead of 00 "resp2". Only "resp2" may
    // come out; stopping at the leftover chunk would make this read fail.
    auto got2 = co_await testkit::ReadText(*c2, 64);
    if (!got2) co_return common::Fail(got2.error());
    co_return *got2;
  };
  auto got = testkit::RunTask(io, run());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "resp2");
  EXPECT_EQ(dials, 1);
}

// Version 3 UDP end to end over a loopback TCP pair, the server scripted: the request header, one
// packet each way, the reply in a chunk of its own.
TEST(SnellUDPStream, PacketsTravelAsOneChunkEach) {
  asio::io_context io;
  auto [client_tcp, server_tcp] = testkit::ConnPair(io);
  const std::string psk = "udp";
  auto cipher = NewCipher(Bytes(psk), kVersion3);
  auto server = std::make_shared<shadowsocks::shadowaead::Conn>(server_tcp, cipher);
  auto snell = NewSnell(std::make_shared<shadowsocks::shadowaead::Conn>(client_tcp, cipher));
  PacketConn pc(snell);
  auto run = [&]() -> Task<Result<std::string>> {
    auto h = co_await WriteUDPHeader(*snell, kVersion3);
    if (!h) co_return common::Fail(h.error());
    const auto to = common::net::Socksaddr::Parse("127.0.0.1", 53);
    auto w = co_await pc.WriteTo(Bytes("query"), to);
    if (!w) co_return common::Fail(w.error());
    std::array<uint8_t, 3> header;
    auto got = co_await socks5::ReadFull(*server, header);
    if (!got) co_return common::Fail(got.error());
    std::array<uint8_t, 64> packet;
    // One Read instead of ReadFull, because the chunk boundary is the packet boundary. It returns
    // 14 bytes, 9 of header and 5 of "query", even though the buffer has room for 64.
    auto n = co_await server->Read(packet);  // one chunk
    if (!n) co_return common::Fail(n.error());
    const std::string seen = Hex(header) + " | " + Hex(std::span(packet).first(*n));
    // The reply travels alone, so the client's first ReadFrom has to take it and then go on to the
    // next chunk for the packet.
    auto r = co_await server->Write(Bytes(std::string("\x00", 1)));
    if (!r) co_return common::Fail(r.error());
    r =
        co_await server->Write(Bytes(std::string("\x04\x7f\x00\x00\x01\x00\x35"
                                                 "answer",
                                                 13)));
    if (!r) co_return common::Fail(r.error());
    std::array<uint8_t, 64> b;
    auto back = co_await pc.ReadFrom(b);
    if (!back) co_return common::Fail(back.error());
    co_return seen + " | " + back->from.String() + " " + Str(std::span(b).first(back->n));
  };
  auto got = testkit::RunTask(io, run());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "01 06 00 | 01 00 04 7F 00 00 01 00 35 71 75 65 72 79 | 127.0.0.1:53 answer");
}

}  // namespace
}  // namespace transport::snell

namespace testkit {
namespace {

// The server's side of a Snell stream for the contract: the tunnel reply goes before its first data.
class SnellServerSide final : public common::net::ForwardingConn {
 public:
  explicit SnellServerSide(common::net::ConnPtr conn) : common::net::ForwardingConn(std::move(conn)) {}
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // A local reference keeps the inner connection alive while the write is suspended, even if
    // this wrapper is destroyed meanwhile.
    std::shared_ptr<common::net::Conn> conn = conn_;
    // The exchange lets exactly one write see false, so the reply byte goes out once. It is set
    // before the write completes, so a failed first write does not bring the reply back.
    if (!replied_.exchange(true)) {
      // Fills the whole vector with the reply byte and then copies the data over it from index 1,
      // which leaves the reply only in front. Sending both in one write keeps them in order.
      std::vector<uint8_t> first(1 + buf.size(), transport::snell::kReplyTunnel);
      std::copy(buf.begin(), buf.end(), first.begin() + 1);
      auto w = co_await conn->Write(first);
      if (!w) co_return common::Fail(w.error());
      // Reports the caller's bytes only. Returning the inner count would include the reply byte
      // and exceed the size of the buffer passed in.
      co_return buf.size();
    }
    co_return co_await conn->Write(buf);
  }
  common::net::Task<common::Result<void>> CloseWrite() override { return conn_->CloseWrite(); }

 private:
  std::atomic<bool> replied_{false};
};

struct OverSnell {
  static StreamPair Pair(common::net::ConnPtr a, common::net::ConnPtr b) {
    const std::string psk = "contract";
    // Both ends have to use the same key and version to read each other, so they share one cipher
    // object. The salts belong to the streams, not to it.
    auto cipher = transport::snell::NewCipher(Bytes(psk), transport::snell::kVersion2);
    auto client = std::make_shared<transport::shadowsocks::shadowaead::Conn>(std::move(a), cipher);
    auto server = std::make_shared<transport::shadowsocks::shadowaead::Conn>(std::move(b), cipher);
    return {transport::snell::NewSnell(client), std::make_shared<SnellServerSide>(server)};
  }
};

// Runs the general connection contract with a Snell client on one end of a TCP pair and the
// scripted server side on the other.
INSTANTIATE_TYPED_TEST_SUITE_P(Snell, ConnContract, ::testing::Types<OverTcpPair<OverSnell>>);

}  // namespace
}  // namespace testkit
