/*
 * Checks the Trojan codec against fixed byte strings and by decoding what it encoded. Truncated
 * input must yield a request for more bytes, never an error, while malformed input must fail with
 * the matching sentinel. The tests share no state; each builds its own key, address and wire
 * bytes.
 */
#include "transport/trojan/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transport::trojan {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

TEST(TrojanCodec, Key) {
  // SHA-224 of no bytes and of "password".
  EXPECT_EQ(Text(Key("")), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(Text(Key("password")), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
}

TEST(TrojanCodec, HeaderBytes) {
  const KeyBytes key = Key("password");
  const auto addr = *socks5::ParseAddr("1.2.3.4:443");
  const Bytes h = EncodeHeader(kCommandTCP, addr, key);
  // 56 key bytes, 2 for the line end, 1 command, 7 for the IPv4 address and 2 for the closing line
  // end.
  ASSERT_EQ(h.size(), 68u);
  EXPECT_EQ(Text(std::span(h).first(56)), Text(key));
  // After the key come the line end, command 1, address type 1, the four address bytes, port 443
  // as 0x01BB and the line end.
  EXPECT_EQ(Bytes(h.begin() + 56, h.end()),
            (Bytes{0x0D, 0x0A, 0x01, 0x01, 1, 2, 3, 4, 0x01, 0xBB, 0x0D, 0x0A}));

  const Bytes udp = EncodeHeader(kCommandUDP, *socks5::ParseAddr("example.com:53"), key);
  // Offset 58 follows the key and its line end; the address type comes right after the command.
  EXPECT_EQ(udp[58], kCommandUDP);
  EXPECT_EQ(udp[59], socks5::AtypDomainName);
}

TEST(TrojanCodec, HeaderDecoding) {
  const KeyBytes key = Key("secret");
  // One target per address type, as each has its own length and only the domain carries a length
  // byte.
  for (const char* target : {"1.2.3.4:443", "[2001:db8::1]:8443", "example.com:80"}) {
    const auto addr = *socks5::ParseAddr(target);
    Bytes wire = EncodeHeader(kCommandUDP, addr, key);
    const size_t header = wire.size();
    wire.push_back('!');  // payload after the header is not the decoder's
    // Every proper prefix has to ask for more than it holds, or a reader would loop without
    // progress, and for no more than the header, or it would wait for payload that may not come.
    for (size_t n = 0; n < header; ++n) {
      auto d = DecodeHeader(std::span(wire).first(n));
      ASSERT_TRUE(d) << target << " " << n;
      ASSERT_FALSE(d->value);
      EXPECT_GT(d->need, n);
      EXPECT_LE(d->need, header);
    }
    auto d = DecodeHeader(wire);
    ASSERT_TRUE(d && d->value) << target;
    // The extra '!' must not be counted, so that the caller finds the payload right behind the
    // header.
    EXPECT_EQ(d->consumed, header);
    EXPECT_EQ(d->value->key, key);
    EXPECT_EQ(d->value->command, kCommandUDP);
    EXPECT_EQ(d->value->addr, addr);
  }
  Bytes good = EncodeHeader(kCommandTCP, *socks5::ParseAddr("1.2.3.4:443"), key);
  ASSERT_EQ(good.size(), 68u);
  Bytes no_crlf = good;
  // Offset 56 is the first byte after the key, the CR of the first line end.
  no_crlf[56] = 'x';
  Bytes bad_tail = good;
  bad_tail[67] = 'x';  // the closing CR LF
  Bytes bad_type = good;
  // Offset 59 holds the address type, and 9 is not a known one.
  bad_type[59] = 9;
  for (const Bytes& bad : {no_crlf, bad_tail, bad_type}) {
    auto d = DecodeHeader(bad);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(ErrHeaderInvalid));
  }
}

// The server's request after the key: the line end is counted, not compared, and absent in a
// multiplexed stream.
TEST(TrojanCodec, RequestDecoding) {
  const Bytes ipv4 = {1, 1, 127, 0, 0, 1, 0, 80};
  struct Case {
    const char* name;
    Bytes in;
    bool in_mux;
    bool fails;
    // The expected `consumed` when the case decodes, or the expected `need` when input is missing;
    // unused for failing cases. In "domain length first" it is 3: command, type and the length
    // byte still to come.
    size_t need_or_consumed;
  } cases[] = {
      {"empty", {}, false, false, 1},
      {"CONNECT with CR LF", Bytes{1, 1, 127, 0, 0, 1, 0, 80, '\r', '\n'}, false, false, 10},
      {"any two bytes", Bytes{3, 1, 127, 0, 0, 1, 0, 80, 'x', 'y'}, false, false, 10},
      {"line end missing", ipv4, false, false, 10},
      {"in a multiplexed stream", ipv4, true, false, 8},
      {"domain length first", Bytes{0x7F, 3}, false, false, 3},
      {"unknown command", Bytes{2, 1, 127, 0, 0, 1, 0, 80, '\r', '\n'}, false, true, 0},
      {"unknown address type", Bytes{1, 9, 0}, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeRequest(c.in, c.in_mux);
    if (c.fails) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), "trojan: invalid header");
      // A failed result holds no Decoded to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(d);
    if (d->value) {
      EXPECT_EQ(d->consumed, c.need_or_consumed);
      EXPECT_EQ(d->value->command, c.in[0]);
    } else {
      EXPECT_EQ(d->need, c.need_or_consumed);
    }
  }
}

TEST(TrojanCodec, Packets) {
  const auto addr = *socks5::ParseAddr("8.8.8.8:53");
  Bytes wire;
  EncodePacket(wire, addr, Bytes{'a', 'b', 'c'});
  EXPECT_EQ(wire, (Bytes{1, 8, 8, 8, 8, 0, 53, 0, 3, 0x0D, 0x0A, 'a', 'b', 'c'}));
  auto d = DecodePacketHeader(wire);
  ASSERT_TRUE(d && d->value);
  // 7 address bytes, 2 length bytes and 2 for the line end; the three payload bytes stay with the
  // caller.
  EXPECT_EQ(d->consumed, 11u);
  EXPECT_EQ(d->value->length, 3);
  EXPECT_EQ(socks5::AddrString(d->value->addr), "8.8.8.8:53");
  // With five bytes the type is known but the address is not complete, so the decoder asks for its
  // 7 bytes first and not yet for the full 11.
  EXPECT_EQ(DecodePacketHeader(std::span(wire).first(5))->need, 7u);

  // EncodePacket accepts a domain address but DecodePacketHeader refuses it, so this pair does not
  // round-trip.
  Bytes domain;
  EncodePacket(domain, *socks5::ParseAddr("example.com:53"), Bytes{'x'});
  auto dd = DecodePacketHeader(domain);
  ASSERT_FALSE(dd);
  EXPECT_EQ(dd.error().Text(), "parse addr error");
  // The type alone decides here: three bytes are too few for a packet header, yet the result is an
  // error and not a request for more.
  auto unknown = DecodePacketHeader(Bytes{9, 0, 0});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "read addr error");
}

}  // namespace
}  // namespace transport::trojan
