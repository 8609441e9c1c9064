/*
 * Builds ECHConfigList bytes by hand and checks the parsed records, or the field named by the
 * error. Helpers stack the input from the inside out: fields join into contents, a record header
 * goes in front, then the list length. Both lengths are computed from the real sizes, so a framing
 * fault appears only where a test puts one.
 */
#include "component/ech/echparser/echparser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace component::ech::echparser {
namespace {

using Bytes = std::vector<uint8_t>;

// High byte first, the wire order; bits above the low 16 are dropped, so sizes must stay below
// 65536.
void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The contents of a 0xfe0d record, field by field, with the size each field takes on the wire.
std::vector<std::pair<std::string, Bytes>> ContentFields() {
  Bytes key{0xaa, 0xbb, 0xcc};
  Bytes suites{0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03};
  Bytes name{'p', 'u', 'b', 'l', 'i', 'c', '.', 'n', 'a', 'm', 'e'};
  Bytes exts{0x12, 0x34, 0x00, 0x02, 0x56, 0x78};
  // The name's length prefix is one byte (11 here); the key, suites and extensions take two-byte
  // prefixes.
  Bytes k, s, n{static_cast<uint8_t>(name.size())}, e;
  Put16(k, key.size());
  Append(k, key);
  Put16(s, suites.size());
  Append(s, suites);
  Append(n, name);
  Put16(e, exts.size());
  Append(e, exts);
  // Order and names both matter: Contents() joins the fields as listed, and the truncation test
  // derives offsets from their sizes and expects these exact names in errors.
  return {{"config_id", {0x07}},           {"kem_id", {0x00, 0x20}}, {"public_key", k}, {"cipher_suites", s},
          {"maximum_name_length", {0x40}}, {"public_name", n},       {"extensions", e}};
}

Bytes Contents() {
  Bytes b;
  for (auto& [_, f] : ContentFields()) Append(b, f);
  return b;
}

Bytes Record(uint16_t version, const Bytes& contents) {
  Bytes b;
  Put16(b, version);
  Put16(b, contents.size());
  Append(b, contents);
  return b;
}

Bytes List(const std::vector<Bytes>& records) {
  Bytes body;
  for (auto& r : records) Append(body, r);
  Bytes b;
  Put16(b, body.size());
  Append(b, body);
  return b;
}

std::string FieldOf(const common::Error& e) {
  auto* d = e.As<EchConfigErr>();
  return d ? d->field : "<none>";
}

TEST(ECHParser, ReadsVersionFe0dAndSkipsOthers) {
  Bytes good = Record(0xfe0d, Contents());
  Bytes other = Record(0xfe0a, {1, 2, 3, 4, 5});
  // Skipped records on both sides of the good one show that skipping lands exactly on the next
  // record.
  auto list = ParseECHConfigList(List({other, good, other}));
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const ECHConfig& c = (*list)[0];
  EXPECT_EQ(c.raw, good);
  EXPECT_EQ(c.Version, 0xfe0d);
  // The fields take 1+2+5+10+1+12+8 = 39 bytes, so the whole record is 43.
  EXPECT_EQ(c.Length, good.size() - 4);
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, 0x20);
  EXPECT_EQ(c.PublicKey, (Bytes{0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(c.SymmetricCipherSuite, (std::vector<ECHCipher>{{1, 1}, {1, 3}}));
  EXPECT_EQ(c.MaxNameLength, 0x40);
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "public.name");
  EXPECT_EQ(c.Extensions, (std::vector<ECHExtension>{{0x1234, {0x56, 0x78}}}));

  auto only_other = ParseECHConfigList(List({other}));
  ASSERT_TRUE(only_other.has_value());
  EXPECT_TRUE(only_other->empty());
  EXPECT_TRUE(ParseECHConfigList(Bytes{0, 0}).value().empty());
}

TEST(ECHParser, BytesAfterTheExtensionsAreIgnoredAndEmptyFieldsAccepted) {
  Bytes contents = Contents();
  // Added before Record() computes the length, so the record declares 42 bytes while the
  // extensions prefix still says 6.
  contents.insert(contents.end(), {9, 9, 9});
  auto one = ParseECHConfig(Record(0xfe0d, contents));
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_FALSE(one->first);
  EXPECT_EQ(one->second.Extensions.size(), 1u);

  // id, kem, empty key, empty suites, max length, empty name, no extensions.
  auto bare = ParseECHConfig(Record(0xfe0d, {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  EXPECT_TRUE(bare->second.PublicName.empty());
  EXPECT_TRUE(bare->second.SymmetricCipherSuite.empty());
}

TEST(ECHParser, ListFraming) {
  Bytes good = Record(0xfe0d, Contents());
  Bytes list = List({good});
  Bytes short_len = list;
  short_len[1] -= 1;
  Bytes long_len = list;
  long_len[1] += 1;
  // The list length counts the three stray bytes, so the list framing holds and the fault is a
  // remainder too short for a record header.
  Bytes trailing = List({good, {0xfe, 0x0d, 0x00}});
  // Bytes 0-1 are the list length, 2-3 the version and 4-5 the record length, so index 5 raises 39
  // to 40.
  Bytes past_end = List({Record(0xfe0d, Contents())});
  past_end[5] += 1;  // the record's length now runs one past the input

  struct Case {
    const char* name;
    Bytes input;
    std::string text;
    std::string field;
  } cases[] = {
      {"empty", {}, "tls: malformed ECHConfigList", "<none>"},
      {"one byte", {0}, "tls: malformed ECHConfigList", "<none>"},
      {"list length one short", short_len, "tls: malformed ECHConfigList", "<none>"},
      {"list length one long", long_len, "tls: malformed ECHConfigList", "<none>"},
      {"three bytes left", trailing, "tls: malformed ECHConfig", ""},
      {"record past the end", past_end, "tls: malformed ECHConfig, invalid length field", "length"},
  };
  for (auto& c : cases) {
    auto r = ParseECHConfigList(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    EXPECT_EQ(FieldOf(r.error()), c.field) << c.name;
  }
  EXPECT_TRUE(ParseECHConfigList(short_len).error().Is(ErrMalformedECHConfigList));
}

TEST(ECHParser, CipherSuiteLists) {
  // `declared` is separate from the entries so the two can disagree. Nothing follows the suites: 8
  // declared over 4 bytes fails the list itself, while 6 over 6 leaves a second KDF id without its
  // AEAD id.
  auto with_suites = [](size_t declared, const Bytes& entries) {
    Bytes c{1, 0, 0x20, 0, 0};
    Put16(c, declared);
    Append(c, entries);
    return Record(0xfe0d, c);
  };
  struct Case {
    Bytes record;
    std::string field;
  } cases[] = {
      {with_suites(8, {0, 1, 0, 1}), "cipher_suites"},
      {with_suites(6, {0, 1, 0, 1, 0, 2}), "cipher_suites aead_id"},
      {with_suites(5, {0, 1, 0, 1, 0}), "cipher_suites kdf_id"},
  };
  for (auto& c : cases) {
    auto r = ParseECHConfig(c.record);
    ASSERT_FALSE(r.has_value()) << c.field;
    EXPECT_EQ(FieldOf(r.error()), c.field);
    EXPECT_EQ(r.error().Text(), "tls: malformed ECHConfig, invalid " + c.field + " field");
  }
}

// A record whose declared length ends inside a field fails on that field, even when the bytes of the
// next record would complete it: the contents never reach past the record.
TEST(ECHParser, EveryTruncationOfTheContentsNamesItsField) {
  Bytes full = Contents();
  Bytes next = Record(0xfe0d, full);
  size_t start = 0;
  for (auto& [field, bytes] : ContentFields()) {
    // Starting at `start` covers a wholly missing field, stopping before its end a partial one:
    // public_key fills offsets 3 to 7, so cuts at 3 through 7 must all name it.
    for (size_t k = start; k < start + bytes.size(); ++k) {
      Bytes cut(full.begin(), full.begin() + static_cast<long>(k));
      auto r = ParseECHConfigList(List({Record(0xfe0d, cut), next}));
      ASSERT_FALSE(r.has_value()) << "contents cut at " << k;
      EXPECT_EQ(FieldOf(r.error()), field) << "contents cut at " << k;
    }
    start += bytes.size();
  }
  EXPECT_EQ(start, full.size());
}

TEST(ECHParser, EveryPrefixOfARecordFails) {
  Bytes rec = Record(0xfe0d, Contents());
  // One byte lacks the version, two or three lack the length, and from four on the declared 39
  // bytes exceed what is left. Zero is left out because an empty list is valid.
  for (size_t n = 1; n < rec.size(); ++n) {
    Bytes cut(rec.begin(), rec.begin() + static_cast<long>(n));
    auto one = ParseECHConfig(cut);
    ASSERT_FALSE(one.has_value()) << n;
    EXPECT_EQ(FieldOf(one.error()), n < 2 ? "version" : "length") << n;
    EXPECT_FALSE(ParseECHConfigList(List({cut})).has_value()) << n;
  }
}

}  // namespace
}  // namespace component::ech::echparser
