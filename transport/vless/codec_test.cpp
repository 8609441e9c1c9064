/*
 * Checks the codec against literal wire bytes, then against itself by decoding what it encoded.
 * The byte tables pin the layout, so a mistake made alike in encoder and decoder still shows.
 * Other tests feed short, malformed or oversized input and look at the error or at the byte count
 * the decoder asks for.
 */
#include "transport/vless/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transport::vless {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const common::utils::UUID kId = *common::utils::ParseUUID("b831381d-6324-4d53-ad4f-8cda48b30811");
// Built from kId, so it must stay below it: globals in one source file are initialised in order of
// definition.
const Bytes kIdBytes(kId.bytes.begin(), kId.bytes.end());

DstAddr Dst(std::string_view host, uint16_t port, bool udp = false) {
  // The result is dereferenced unchecked, so pass just destinations that DstAddrOf accepts.
  return *DstAddrOf(common::net::Socksaddr::Parse(host, port), udp);
}

TEST(VlessCodec, RequestBytes) {
  const Bytes vision = EncodeAddons({.Flow = std::string(XRV)});
  DstAddr mux;
  // UDP is set as well to show that Mux wins: the wanted command byte is 3, not 2.
  mux.UDP = true;
  mux.Mux = true;
  struct Case {
    const char* name;
    Bytes addons;
    DstAddr dst;
    Bytes payload;
    Bytes want;
  };
  // After the id, a row gives the add-ons length, the add-ons, the command, the port with its high
  // byte first (443 is 0x01, 0xBB), the address type, the address and the payload. In the vision
  // row, 18 is a key byte, a length byte and the 16 bytes of the flow name.
  const Case cases[] = {
      {"ipv4 tcp",
       {},
       Dst("1.2.3.4", 443),
       B("GET"),
       Cat({{0}, kIdBytes, {0, 1, 0x01, 0xBB, 1, 1, 2, 3, 4}, B("GET")})},
      {"ipv4-mapped is ipv4",
       {},
       Dst("::ffff:1.2.3.4", 80),
       {},
       Cat({{0}, kIdBytes, {0, 1, 0, 80, 1, 1, 2, 3, 4}})},
      {"domain",
       {},
       Dst("example.com", 80),
       {},
       Cat({{0}, kIdBytes, {0, 1, 0, 80, 2, 11}, B("example.com")})},
      {"ipv6 udp",
       {},
       Dst("2001:db8::1", 53, true),
       {},
       Cat({{0}, kIdBytes, {0, 2, 0, 53, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})},
      {"vision flow",
       vision,
       Dst("1.2.3.4", 443),
       {},
       Cat({{0}, kIdBytes, {18, 0x0A, 0x10}, B(XRV), {1, 0x01, 0xBB, 1, 1, 2, 3, 4}})},
      {"mux has no address", {}, mux, B("x"), Cat({{0}, kIdBytes, {0, 3}, B("x")})},
  };
  for (const auto& c : cases) {
    Bytes out;
    EncodeRequest(out, kId, c.addons, c.dst, c.payload);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(RequestHeaderSize(c.dst, c.addons.size()) + c.payload.size(), out.size()) << c.name;
  }
  Bytes ipv4;
  EncodeRequest(ipv4, kId, {}, Dst("1.2.3.4", 443), {});
  EXPECT_EQ(ipv4.size(), 26u);
  // A mux header leaves out port, type and address, so only the add-ons add to the fixed 19 bytes.
  EXPECT_EQ(RequestHeaderSize(mux, 18), 19u + 18u);
}

TEST(VlessCodec, DestinationForms) {
  // 256 is the first length that no longer fits the one-byte prefix.
  EXPECT_FALSE(DstAddrOf(common::net::Socksaddr::FromFqdn(std::string(256, 'a'), 1)).has_value());
  EXPECT_FALSE(DstAddrOf(common::net::Socksaddr{}).has_value());
  for (const char* host : {"1.2.3.4", "2001:db8::1", "example.com"}) {
    auto back = SocksaddrOf(Dst(host, 8080));
    ASSERT_TRUE(back) << host;
    EXPECT_EQ(back->String(), common::net::Socksaddr::Parse(host, 8080).String());
  }
  DstAddr bad = Dst("example.com", 1);
  // The name has 11 bytes, so SocksaddrOf compares 3 with 12 - 1 and returns nothing.
  bad.Addr[0] = 3;  // length byte disagrees with the name
  EXPECT_FALSE(SocksaddrOf(bad).has_value());
}

TEST(VlessCodec, Addons) {
  EXPECT_TRUE(EncodeAddons({}).empty());
  const Addons full{.Flow = "xtls-qvzt-vision", .Seed = {1, 2, 3}};
  auto back = DecodeAddons(EncodeAddons(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  // Unknown fields of every wire type are skipped.
  const Bytes unknown = Cat({{0x18, 0x96, 0x01},
                             {0x21, 1, 2, 3, 4, 5, 6, 7, 8},
                             {0x2D, 1, 2, 3, 4},
                             {0x32, 2, 'h', 'i'},
                             {0x0A, 1, 'f'}});
  // The keys name field 3 as a varint (0x96 0x01 is 150), field 4 with 8 fixed bytes, field 5 with
  // 4 and field 6 with a 2-byte string. Flow comes last, so it is read correctly only if each skip
  // moved by the exact size.
  auto u = DecodeAddons(unknown);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Flow, "f");
  // In order: a length of 5 with one byte left, a missing length, a varint that never ends, wire
  // type 3, field 1 sent as a complete varint, and field number 0.
  for (const Bytes& bad :
       {Bytes{0x0A, 5, 'a'}, Bytes{0x0A}, Bytes{0x08, 0x80}, Bytes{0x0B}, Bytes{0x08, 1}, Bytes{0x00, 1}}) {
    EXPECT_FALSE(DecodeAddons(bad).has_value()) << testing::PrintToString(bad);
  }
}

TEST(VlessCodec, Response) {
  auto skip = DecodeResponse(Bytes{0, 3, 'a', 'b', 'c', 'D'});
  ASSERT_TRUE(skip);
  ASSERT_TRUE(skip->value);
  EXPECT_EQ(skip->consumed, 5u);  // the next byte is the first data byte

  auto partial = DecodeResponse(Bytes{0, 3, 'a'});
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->value);
  EXPECT_EQ(partial->need, 5u);
  // With one byte the add-ons length is still unknown, so the decoder can ask for no more than 2.
  EXPECT_EQ(DecodeResponse(Bytes{0})->need, 2u);

  auto bad = DecodeResponse(Bytes{1, 0});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrUnexpectedResponseVersion));
  EXPECT_EQ(bad.error().Text(), "unexpected response version");
}

TEST(VlessCodec, RequestRoundTripAndIncrementalNeeds) {
  const Bytes vision = EncodeAddons({.Flow = std::string(XRV)});
  DstAddr mux;
  mux.Mux = true;
  // The four destinations take the different paths through the address step: fixed 4 bytes,
  // length-prefixed name, fixed 16 bytes, and none at all for mux.
  for (const auto& [addons, dst] : std::vector<std::pair<Bytes, DstAddr>>{{{}, Dst("1.2.3.4", 443)},
                                                                          {vision, Dst("example.com", 80)},
                                                                          {{}, Dst("::1", 53, true)},
                                                                          {{}, mux}}) {
    Bytes wire;
    EncodeRequest(wire, kId, addons, dst, B("tail"));
    // The four bytes of "tail" follow the header and must not be consumed.
    const size_t header = wire.size() - 4;
    // Every prefix asks for more, never past the header.
    for (size_t n = 0; n < header; ++n) {
      // For IPv4 without add-ons the needs step through 1, 18, 19, 22 and 26 as the prefix grows.
      auto d = DecodeRequest(std::span(wire).first(n));
      ASSERT_TRUE(d) << n;
      ASSERT_FALSE(d->value) << n;
      EXPECT_GT(d->need, n);
      EXPECT_LE(d->need, header);
    }
    auto d = DecodeRequest(wire);
    ASSERT_TRUE(d && d->value);
    EXPECT_EQ(d->consumed, header);
    EXPECT_EQ(d->value->id, kId);
    EXPECT_EQ(d->value->command, CommandOf(dst));
    // A mux request carries no port or address to compare.
    if (!dst.Mux) {
      EXPECT_EQ(d->value->dst.Addr, dst.Addr);
      EXPECT_EQ(d->value->dst.Port, dst.Port);
    }
    EXPECT_EQ(d->value->addons.Flow, addons.empty() ? "" : std::string(XRV));
  }
}

TEST(VlessCodec, RequestErrors) {
  auto v1 = DecodeRequest(Cat({{1}, kIdBytes, {0, 1}}));
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().Text(), "unknown version: 1");
  // Type 4 is the first value past the known ones; the input ends right there, so the error must
  // come before any address byte is requested.
  auto atyp = DecodeRequest(Cat({{0}, kIdBytes, {0, 1, 0, 80, 4}}));
  ASSERT_FALSE(atyp);
  EXPECT_TRUE(atyp.error().Is(ErrUnknownAddressType));
  // The two add-ons bytes announce a 7-byte flow with nothing behind it. The trailing 1 stands for
  // the command, without which the decoder would ask for another byte before it parsed the
  // add-ons.
  auto addons = DecodeRequest(Cat({{0}, kIdBytes, {2, 0x0A, 7, 1}}));
  EXPECT_FALSE(addons);
  // The command is the server's to judge: command 4 still carries an address.
  auto cmd4 = DecodeRequest(Cat({{0}, kIdBytes, {0, 4, 0, 80, 1, 1, 2, 3, 4}}));
  ASSERT_TRUE(cmd4 && cmd4->value);
  EXPECT_EQ(cmd4->value->command, 4);
}

TEST(VlessCodec, Packets) {
  // The value is a view into a temporary that is gone after this statement, so only its size may
  // be examined.
  auto empty = DecodePacket(Bytes{0, 0, 9});
  ASSERT_TRUE(empty && empty->value);
  EXPECT_TRUE(empty->value->empty());
  EXPECT_EQ(empty->consumed, 2u);
  auto part = DecodePacket(Bytes{0, 3, 'a'});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->need, 5u);
  // 65535 is the largest length two bytes can express, and the packet must still come back whole.
  Bytes big(2 + 65535, 7);
  PutPacketLength(std::span(big).first<2>(), 65535);
  auto whole = DecodePacket(big);
  ASSERT_TRUE(whole && whole->value);
  EXPECT_EQ(whole->value->size(), 65535u);
}

}  // namespace
}  // namespace transport::vless
