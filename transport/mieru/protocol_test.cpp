// The mieru wire format: derived keys, the user hint, the metadata layouts, the segment reader fed
// in every split, the UDP datagrams, the traffic-pattern text and the datagram frames.
#include "transport/mieru/protocol.h"

#include <gtest/gtest.h>

#include "transport/mieru/client.h"
#include "transport/mieru/pattern.h"
#include "transport/mieru/server.h"
#include "transport/mieru/udp_frame.h"

namespace transport::mieru {
namespace {

// Writes the high four bits of each byte first, so 0x0a becomes "0a". Every byte gives exactly two
// lowercase digits, which lets expected wire images be written as plain text.
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Reads two digits per byte. The bound i + 1 < size keeps the last pair inside the text and drops
// a lone trailing digit.
std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Pins the key derivation to fixed digests: any change to the hash input order, the iteration
// count or the encoding of the slot time gives another key and fails here.
TEST(MieruKeys, PublishedDerivationAndUserHint) {
  const auto hashed = HashPassword("alice", "secret");
  EXPECT_EQ(Hex(hashed), "67b378bdeeeb08cba0d9b00d6087d4b5873da34042df8d02a50a30d22982780c");
  EXPECT_EQ(Hex(DeriveKey(hashed, 1700000040)),
            "5a6f31e64d069e26a69872e574c1fac00d5bad8595de4f01744b11ea596c315a");
  Nonce n{};
  // Each byte holds its own index, so the expected text shows that bytes 16 to 19 (10111213) stay
  // as they were and only the last four are replaced by the hint.
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(i);
  ApplyUserHint(n, "alice");
  EXPECT_EQ(Hex(n), "000102030405060708090a0b0c0d0e0f101112134e3b9a70");
  EXPECT_TRUE(MatchesUserHint(n, "alice"));
  EXPECT_FALSE(MatchesUserHint(n, "bob"));
}

// Slots are 120 seconds long and a tie goes up. 1700000099 is 59 seconds past its slot and rounds
// down; 1700000100 is exactly 60 past and moves on to 1700000160.
TEST(MieruKeys, SlotsRoundToTheNearestTwoMinutes) {
  struct Case {
    int64_t t, slot;
  } cases[] = {
      {1700000040, 1700000040}, {1700000099, 1700000040}, {1700000100, 1700000160}, {59, 0}, {60, 120}};
  for (const auto& c : cases) EXPECT_EQ(RoundToSlot(c.t), c.slot) << c.t;
  // The order is checked too: 1700000050 belongs to slot 1700000040, which comes first, then the
  // slot 120 seconds earlier, then the one 120 seconds later.
  EXPECT_EQ(CandidateSlots(1700000050), (std::array<int64_t, 3>{1700000040, 1699999920, 1700000160}));
}

// Both layouts share bytes 0 to 13: type, a zero byte, then timestamp, session id and sequence
// number, all big-endian. The session layout goes on with status at 14, payload length at 15 and
// suffix length at 17; the data layout has its payload length at 22 and its suffix length at 24.
// Zeros fill both to 32 bytes.
TEST(MieruMetadata, FixedLayouts) {
  Metadata s;
  s.type = ProtocolType::OpenSessionRequest;
  s.timestamp = 0x01020304;
  s.session_id = 0x0a0b0c0d;
  s.seq = 7;
  s.status = 9;
  s.payload_len = 0x0102;
  s.suffix_len = 0x33;
  EXPECT_EQ(Hex(EncodeMetadata(s)),
            "0200"
            "01020304"
            "0a0b0c0d"
            "00000007"
            "09"
            "0102"
            "33"
            "0000000000000000000000000000");
  Metadata d;
  d.type = ProtocolType::DataServerToClient;
  d.timestamp = 1;
  d.session_id = 2;
  d.seq = 3;
  d.unack_seq = 4;
  d.window = 0x0506;
  d.fragment = 7;
  d.prefix_len = 8;
  // 0x8000 is 32768, equal to kMaxDataPayload, so the round trip below also shows that the bound
  // itself is accepted. The refusal test uses 32769.
  d.payload_len = 0x8000;
  d.suffix_len = 9;
  EXPECT_EQ(Hex(EncodeMetadata(d)),
            "0700"
            "00000001"
            "00000002"
            "00000003"
            "00000004"
            "0506"
            "07"
            "08"
            "8000"
            "09"
            "00000000000000");
  // The comparison covers all fields of the record, so a value decoded into a field that the
  // layout lacks would also fail.
  for (const auto& m : {s, d}) {
    auto back = DecodeMetadata(EncodeMetadata(m));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, m);
  }
}

// The zero runs place the length where its layout keeps it: one type byte and 14 zero bytes put
// 0401 (1025) at offset 15, while one type byte and 21 zero bytes put 8001 (32769) at offset 22.
TEST(MieruMetadata, RefusedForms) {
  struct Case {
    std::string hex;
    std::string error;
  } cases[] = {
      {"01", "mieru: unknown protocol type 1"},
      {"0c", "mieru: unknown protocol type 12"},
      {"0a", "mieru: low-entropy data segments are not supported"},
      // Session payload 1025, data payload 32769.
      {"02" + std::string(28, '0') + "0401", "mieru: session payload length 1025 is over 1024"},
      {"06" + std::string(42, '0') + "8001", "mieru: data payload length 32769 is over 32768"},
  };
  for (const auto& c : cases) {
    auto b = Unhex(c.hex);
    // Pads the short rows with zeros. The span below has a fixed extent of 32, so the buffer must
    // really hold that many bytes.
    b.resize(kMetadataSize);
    auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(b.data(), kMetadataSize));
    ASSERT_FALSE(m) << c.hex;
    EXPECT_EQ(m.error().Text(), c.error);
  }
}

// The slot time is fixed instead of taken from the clock, so the writer and the reader in these
// tests derive the same key on every run.
Key TestKey() { return DeriveKey(HashPassword("alice", "secret"), 1700000040); }

// Three segments of one direction: an open with a request, data with padding, a close.
std::vector<uint8_t> ThreeSegments(const Nonce& nonce) {
  // One cipher seals all three segments, because the nonce steps with each sealed message. The
  // stream holds five: metadata and payload for the first two segments, and metadata alone for the
  // close.
  Cipher c(TestKey(), nonce);
  std::vector<uint8_t> out;
  Metadata open;
  open.type = ProtocolType::OpenSessionRequest;
  open.session_id = 5;
  const std::vector<uint8_t> request{5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
  const std::vector<uint8_t> pad(7, 0xee);
  // Only this call passes the nonce, as it goes on the wire once per direction. The prefix is
  // empty because the session layout has no field for a prefix length.
  AppendSegment(c, nonce, open, request, {}, pad, out);
  Metadata data;
  data.type = ProtocolType::DataClientToServer;
  data.session_id = 5;
  const std::vector<uint8_t> payload(3000, 0x42);
  AppendSegment(c, std::nullopt, data, payload, pad, pad, out);
  Metadata close;
  close.type = ProtocolType::CloseSessionRequest;
  close.session_id = 5;
  AppendSegment(c, std::nullopt, close, {}, {}, {}, out);
  return out;
}

TEST(MieruSegments, ReaderTakesAnySplit) {
  Nonce nonce{};
  nonce.fill(3);
  const auto wire = ThreeSegments(nonce);
  // The terms are the nonce, then each segment as sealed metadata (32 + 16), prefix, payload with
  // its 16-byte tag, and suffix: 24 + 81 + 3078 + 48 = 3231. The close has no payload and so no
  // second tag.
  ASSERT_EQ(wire.size(), 24 + (48 + 10 + 16 + 7) + (48 + 7 + 3000 + 16 + 7) + 48);
  // The cuts fall on and around stage borders: inside the nonce (1 and 23), right after it (24),
  // one byte before the first metadata is complete at 72 (71), two bytes into the first suffix
  // (100), and before the very last byte.
  for (size_t split : {size_t{1}, size_t{23}, size_t{24}, size_t{71}, size_t{100}, wire.size() - 1}) {
    SegmentReader r(TestKey());
    std::vector<Segment> segs;
    ASSERT_TRUE(r.Feed(std::span(wire).first(split), segs));
    ASSERT_TRUE(r.Feed(std::span(wire).subspan(split), segs));
    ASSERT_EQ(segs.size(), 3u) << split;
    EXPECT_EQ(segs[0].meta.type, ProtocolType::OpenSessionRequest);
    EXPECT_EQ(segs[0].payload, (std::vector<uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
    EXPECT_EQ(segs[1].payload, std::vector<uint8_t>(3000, 0x42));
    EXPECT_EQ(segs[1].meta.prefix_len, 7);
    EXPECT_EQ(segs[2].meta.type, ProtocolType::CloseSessionRequest);
    EXPECT_FALSE(r.MidSegment());
  }
  // Byte by byte, with the reader mid-segment until the last byte.
  SegmentReader r(TestKey());
  std::vector<Segment> segs;
  for (size_t i = 0; i < wire.size(); ++i) {
    ASSERT_TRUE(r.Feed(std::span(wire).subspan(i, 1), segs));
    if (i + 1 < wire.size()) {
      // Between two segments nothing need be held, so MidSegment may be false there. The segment
      // count covers those positions, since the third segment can't be complete before the last
      // byte.
      EXPECT_TRUE(r.MidSegment() || segs.size() < 3) << i;
    }
  }
  EXPECT_EQ(segs.size(), 3u);
}

TEST(MieruSegments, TamperedOrForeignBytesFail) {
  Nonce nonce{};
  const auto wire = ThreeSegments(nonce);
  struct Case {
    const char* name;
    size_t flip;  // byte to change
  } cases[] = {
      {"nonce", 0}, {"metadata", 30}, {"payload", 24 + 48 + 3}, {"later segment", 24 + 81 + 48 + 7 + 100}};
  // The offsets hit the nonce itself, the first sealed metadata (bytes 24 to 71), the first sealed
  // payload (byte 75), and the second segment's payload (byte 260), which is reached only after
  // earlier messages have opened correctly.
  for (const auto& c : cases) {
    auto bad = wire;
    bad[c.flip] ^= 1;
    SegmentReader r(TestKey());
    std::vector<Segment> segs;
    auto f = r.Feed(bad, segs);
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().Is(ErrAuthFailed)) << c.name;
    // The failure is final.
    EXPECT_FALSE(r.Feed(wire, segs)) << c.name;
  }
  // This is the same user's key for the next slot. A reader built with a key uses just that one
  // and doesn't try neighbouring slots, so the first metadata fails to open.
  SegmentReader other(DeriveKey(HashPassword("alice", "secret"), 1700000160));
  std::vector<Segment> segs;
  EXPECT_FALSE(other.Feed(wire, segs));
}

// The finder is needed for the first segment alone: the key it returns serves the rest of the
// stream, hence one call for three segments. A finder that returns nothing makes Feed fail.
TEST(MieruSegments, FinderLearnsTheUser) {
  Nonce nonce{};
  const auto wire = ThreeSegments(nonce);
  int calls = 0;
  SegmentReader r([&](auto, auto) -> std::optional<FoundKey> {
    ++calls;
    return FoundKey{TestKey(), "alice"};
  });
  std::vector<Segment> segs;
  ASSERT_TRUE(r.Feed(wire, segs));
  EXPECT_EQ(segs.size(), 3u);
  EXPECT_EQ(r.User(), "alice");
  EXPECT_EQ(calls, 1);
  SegmentReader refused([](auto, auto) { return std::optional<FoundKey>(); });
  EXPECT_FALSE(refused.Feed(wire, segs));
}

TEST(MieruDatagrams, OneSegmentPerDatagram) {
  Key key{};
  key.fill(7);
  Nonce nonce{};
  nonce.fill(1);
  Metadata m;
  m.type = ProtocolType::DataClientToServer;
  m.session_id = 9;
  m.seq = 4;
  m.unack_seq = 2;
  m.window = 64;
  const std::vector<uint8_t> payload{1, 2, 3, 4, 5};
  const std::vector<uint8_t> prefix{0xaa, 0xbb}, suffix{0xcc};
  const auto d = SealDatagram(key, nonce, m, payload, prefix, suffix);
  // 24 + 48 + 2 + 5 + 16 + 1 = 96 bytes. The cases below are cut from or added to this size.
  ASSERT_EQ(d.size(), kNonceSize + kSealedMetadataSize + 2 + 5 + kTagSize + 1);
  auto seg = OpenDatagram(key, d);
  ASSERT_TRUE(seg) << seg.error().Text();
  EXPECT_EQ(seg->payload, payload);
  EXPECT_EQ(seg->meta.seq, 4u);
  EXPECT_EQ(seg->meta.unack_seq, 2u);
  // A session segment without payload.
  Metadata open;
  open.type = ProtocolType::OpenSessionResponse;
  // With an empty payload the datagram ends after the sealed metadata, at 72 bytes, and has no
  // payload tag to check.
  auto bare = OpenDatagram(key, SealDatagram(key, nonce, open, {}, {}, {}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->payload.empty());

  Key other = key;
  other[0] ^= 1;
  auto flipped = d;
  // The sealed payload starts at 74, after the two prefix bytes, so offset 75 is its second byte.
  // The length still matches, which leaves the tag to catch the change.
  flipped[kNonceSize + kSealedMetadataSize + 3] ^= 0x40;  // inside the sealed payload
  auto longer = d;
  longer.push_back(0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Key key;
    std::string error;
  } cases[] = {
      {"too short for the metadata", std::vector<uint8_t>(d.begin(), d.begin() + 60), key,
       "mieru: datagram is too short"},
      {"cut in the payload", std::vector<uint8_t>(d.begin(), d.end() - 4), key,
       "mieru: datagram length does not match its metadata"},
      {"a byte more", longer, key, "mieru: datagram length does not match its metadata"},
      {"payload changed", flipped, key, "mieru: segment authentication failed"},
      {"another key", d, other, "mieru: segment authentication failed"},
  };
  // 60 bytes can't hold the 72 of nonce and sealed metadata. The 92-byte and 97-byte rows do hold
  // them, so their metadata opens and its announced lengths are what disagree with the size.
  for (const auto& c : cases) {
    auto r = OpenDatagram(c.key, c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

TEST(MieruPattern, StrictBase64AndRecord) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
    // Read only for rows that decode, so the failing rows leave it at zero.
    size_t fields = 0;
  } cases[] = {
      {"CAE=", "", 1},                                  // field 1 varint 1
      {"CAESAggB", "", 2},                              // 1 varint, 2 length-delimited {08 01}
      {"CAE", "illegal base64 data at input byte 0"},   // not a multiple of 4
      {"CA E", "illegal base64 data at input byte 2"},  // whitespace
      {"CAF=", "illegal base64 data at input byte 2"},  // non-zero unused bits
      {"C=E=", "illegal base64 data at input byte 1"},  // padding inside
      {"CAE-", "illegal base64 data at input byte 3"},  // URL alphabet
      {"Cg==", "malformed traffic pattern record"},     // length-delimited without length
      {"EgUB", "malformed traffic pattern record"},     // length 5 over 1 byte
      {"Bw==", "malformed traffic pattern record"},     // wire type 7
      {"AAE=", "malformed traffic pattern record"},     // field number 0
  };
  for (const auto& c : cases) {
    auto p = DecodeTrafficPattern(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.text << ": " << p.error().Text();
      EXPECT_EQ(p->fields.size(), c.fields) << c.text;
      // Decoding and acceptance are separate steps: a well-formed record with fields still gets
      // refused here, while the empty pattern at the end of the test passes.
      EXPECT_EQ(ValidateTrafficPattern(*p).error().Text(),
                "mieru: traffic pattern settings are not supported");
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().Text(), c.error) << c.text;
    }
  }
  EXPECT_TRUE(ValidateTrafficPattern(TrafficPattern{}));
}

TEST(MieruFrames, AssociateRecordsAndFrames) {
  std::vector<uint8_t> framed;
  ASSERT_TRUE(AppendFrame(std::vector<uint8_t>{1, 2, 3}, framed));
  // A frame is a zero byte, the length as a big-endian 16-bit number (0003), the bytes themselves
  // and a closing ff.
  EXPECT_EQ(Hex(framed),
            "00000301020"
            "3ff");
  // 65536 is the first length that two bytes can't express.
  EXPECT_EQ(AppendFrame(std::vector<uint8_t>(65536), framed).error().Text(),
            "packet length 65536 is larger than maximum length 65535");

  // An IPv4-mapped address is written in the four-byte form, type 01 with 0a000001, and not as
  // sixteen bytes. Port 53 follows as 0035, then the data.
  const auto mapped = common::net::Socksaddr{*common::IP::Parse("::ffff:10.0.0.1"), {}, 53};
  EXPECT_EQ(Hex(*EncodeAssociateRecord(mapped, std::vector<uint8_t>{0xaa})), "000000010a0000010035aa");
  const auto v6 = common::net::Socksaddr{*common::IP::Parse("2001:db8::1"), {}, 443};
  EXPECT_EQ(Hex(*EncodeAssociateRecord(v6, {})),
            "00000004"
            "20010db8000000000000000000000001"
            "01bb");
  // The name length is a single byte, so 255 is the longest name that fits.
  EXPECT_FALSE(EncodeAssociateRecord(common::net::Socksaddr::FromFqdn(std::string(256, 'a'), 1), {}));

  const auto wire = Unhex("000000010a0000010035aabb");
  auto rec = DecodeAssociateRecord(wire);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->addr.String(), "10.0.0.1:53");
  EXPECT_EQ(Hex(rec->data), "aabb");
  struct Case {
    std::string hex, error;
  } bad[] = {
      {"000000010a00", "packet size 6 is too short to hold UDP associate header"},
      {"000000010a0000", "packet size 7 is too short to hold UDP associate header"},
      {"000100010a0000010035", "invalid UDP header"},
      {"000001010a0000010035", "UDP fragment is not supported"},
      {"00000003016100350000", "peer used FQDN in UDP associate header, which is unsupported"},
  };
  // The last three rows are long enough to pass the size check, so each reaches its own refusal: a
  // non-zero reserved byte, a non-zero fragment byte, and address type 3.
  for (const auto& c : bad) EXPECT_EQ(DecodeAssociateRecord(Unhex(c.hex)).error().Text(), c.error) << c.hex;
}

TEST(MieruRequest, SocksFormBothWays) {
  NetAddrSpec name{"example.test", {}, 443, "tcp"};
  auto b = EncodeRequest(1, name);
  ASSERT_TRUE(b);
  // The name form is version 5, the command, a zero byte, type 3, the length 0c (12), the name and
  // the port: 443 is 01bb.
  EXPECT_EQ(Hex(*b), "050100030c" + Hex(std::vector<uint8_t>(name.fqdn.begin(), name.fqdn.end())) + "01bb");
  auto r = DecodeRequest(*b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, 1);
  EXPECT_EQ(r->domain, "example.test");
  EXPECT_EQ(r->port, 443);
  auto ip = DecodeRequest(*EncodeRequest(3, NetAddrSpec{{}, {10, 0, 0, 1}, 53, "udp"}));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->ip, (std::vector<uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(ip->command, 3);
  EXPECT_FALSE(EncodeRequest(1, NetAddrSpec{std::string(256, 'a'), {}, 1, "tcp"}));
  // Three bytes are neither an IPv4 nor an IPv6 address, so there is no type byte to write for
  // them.
  EXPECT_FALSE(EncodeRequest(1, NetAddrSpec{{}, {1, 2, 3}, 1, "tcp"}));
  // In order: an IPv4 address cut after one byte, a wrong version, a name announced as 5 bytes
  // with 1 present, and an otherwise complete IPv4 request with one byte too many.
  for (const char* hex : {"0501000101",
                          "0401000100000000"
                          "0000",
                          "050100030561", "0501000100000000000000"}) {
    EXPECT_FALSE(DecodeRequest(Unhex(hex))) << hex;
  }
}

}  // namespace
}  // namespace transport::mieru
