/*
 * Runs both built-in loaders over generated list files in a temporary home directory and checks
 * that they find the same entries and fail with the expected texts. Further tests drive the
 * registry, the framing scan and the record decoder directly. The loader tests write their files
 * through TempHome before any lookup, because that write also makes the finders record the names
 * that LoadGeoIP and LoadGeoSite open. Results are mostly compared as strings made by Texts.
 */
#include "component/geodata/loader/loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "component/geodata/loader/geodat_testutil.h"
#include "component/geodata/loader/scan.h"
#include "component/geodata/loader/standard.h"
#include "component/geodata/loader/wire.h"
#include "test/kit/log_capture.h"

namespace component::geodata::loader {
namespace {

using namespace testutil;

// The span only borrows the string's storage. A temporary string will do for a single call, but
// whatever keeps the span, such as a MemorySource, needs a named string that outlives it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The entry at index 1 is the one most tests look up. It has reverse_match set and mixes a 4-byte
// address with a 16-byte one.
std::vector<GeoIP> SampleIPs() {
  return {
      {"private", {V4(10, 0, 0, 0, 8), V4(192, 168, 0, 0, 16)}, false},
      {"cn", {V4(1, 0, 1, 0, 24), {std::string(16, '\x20'), 32}}, true},
      {"CN", {V4(9, 9, 9, 9, 32)}, false},  // a later duplicate: the first match wins
  };
}

std::vector<GeoSite> SampleSites() {
  // The two attributes cover both alternatives of the value, a bool and a negative integer.
  Domain ads{Domain::Type::Domain, "ads.example", {{"ads", true}, {"weight", int64_t{-3}}}};
  return {
      {"google", {{Domain::Type::Full, "www.google.com", {}}, {Domain::Type::Plain, "goog", {}}}},
      {"category-ads", {ads, {Domain::Type::Regex, "^ad[0-9]+\\.", {}}}},
  };
}

// The ip field holds raw address bytes, so these strings serve for comparison and are not readable
// addresses.
std::vector<std::string> Texts(const std::vector<CIDR>& cidrs) {
  std::vector<std::string> out;
  for (const CIDR& c : cidrs) out.push_back(c.ip + "/" + std::to_string(c.prefix));
  return out;
}

// Only attribute keys go into the text. A test that cares about attribute values has to check them
// itself, as FindEntriesByCodeWithoutCase does.
std::vector<std::string> Texts(const std::vector<Domain>& domains) {
  std::vector<std::string> out;
  for (const Domain& d : domains) {
    std::string t = std::to_string(static_cast<int>(d.type)) + ":" + d.value;
    for (const auto& a : d.attribute) t += "@" + a.key;
    out.push_back(t);
  }
  return out;
}

// EXPECT is used because the ASSERT macros return without a value and so work only in void
// functions.
std::unique_ptr<Loader> Get(std::string_view name) {
  auto l = GetGeoDataLoader(name);
  EXPECT_TRUE(l.has_value());
  return std::move(*l);
}

class Loaders : public ::testing::TestWithParam<std::string_view> {};

TEST_P(Loaders, FindEntriesByCodeWithoutCase) {
  TempHome home;
  home.Write("GeoIP.dat", EncodeGeoIPList(SampleIPs()));
  home.Write("GeoSite.dat", EncodeGeoSiteList(SampleSites()));
  auto loader = Get(GetParam());

  auto cn = loader->LoadGeoIP("Cn");
  ASSERT_TRUE(cn.has_value()) << cn.error().Text();
  // "Cn" matches both "cn" and the later "CN", so equality with index 1 also shows that the first
  // match wins.
  EXPECT_EQ(Texts(*cn), Texts(SampleIPs()[1].cidr));
  auto priv = loader->LoadIPByPath("GeoIP.dat", "PRIVATE");
  ASSERT_TRUE(priv.has_value());
  EXPECT_EQ(Texts(*priv), Texts(SampleIPs()[0].cidr));

  auto ads = loader->LoadGeoSite("CATEGORY-ADS");
  ASSERT_TRUE(ads.has_value()) << ads.error().Text();
  ASSERT_EQ(ads->size(), 2u);
  EXPECT_EQ(Texts(*ads), Texts(SampleSites()[1].domain));
  // std::get throws when the variant holds the other alternative, so this checks the kind of value
  // as well as the value.
  EXPECT_EQ(std::get<bool>((*ads)[0].attribute[0].typed_value), true);
  EXPECT_EQ(std::get<int64_t>((*ads)[0].attribute[1].typed_value), -3);
}

TEST_P(Loaders, MissingFileAndMissingCode) {
  TempHome home;
  home.Write("GeoIP.dat", EncodeGeoIPList(SampleIPs()));
  home.Write("GeoSite.dat", EncodeGeoSiteList(SampleSites()));
  auto loader = Get(GetParam());
  // The loaders word their failures differently: the standard one gives the bare reason, the
  // memory-conserving one wraps it with the file name.
  const bool standard = GetParam() == kStandardLoader;

  auto ip = loader->LoadGeoIP("xx");
  ASSERT_FALSE(ip.has_value());
  EXPECT_EQ(ip.error().Text(), standard
                                   ? "country xx not found"
                                   : "failed to decode geodata file: GeoIP.dat, base error: country code xx "
                                     "not found in GeoIP.dat");
  auto site = loader->LoadGeoSite("yy");
  ASSERT_FALSE(site.has_value());
  EXPECT_EQ(site.error().Text(), standard
                                     ? "list yy not found"
                                     : "failed to decode geodata file: GeoSite.dat, base error: list yy not "
                                       "found in GeoSite.dat");

  auto absent = loader->LoadIPByPath("absent.dat", "cn");
  ASSERT_FALSE(absent.has_value());
  // The memory-conserving loader reports the full path twice here, once from the scan's own open
  // error and once from the system's, while the standard one names the file as it was asked for.
  const std::string path = home.path() + "/absent.dat";
  EXPECT_EQ(absent.error().Text(),
            standard
                ? "failed to open file: absent.dat, base error: open " + path + ": no such file or directory"
                : "failed to decode geodata file: absent.dat, base error: failed to open file: " + path +
                      ", base error: open " + path + ": no such file or directory");
}

// Files the scan cannot follow: the memory-conserving loader falls back to the full decode (with a
// warning) or ends at the end of the data; either way both loaders agree on what they find.
TEST_P(Loaders, DamagedAndHostileFiles) {
  const std::string good = EncodeGeoIPList(SampleIPs());
  std::string prefixed;  // a valid list that begins with another field: the scan's first byte is wrong
  // This key is the byte 0x38 (7 * 8 + 0), where a list normally begins with 0x0A, field 1 with
  // wire type 2.
  PutUint(prefixed, 7, 1);
  prefixed += good;
  std::string huge_entry;  // an entry claiming 2^40 bytes
  PutKey(huge_entry, 1, 2);
  PutVarint(huge_entry, uint64_t{1} << 40);
  huge_entry += EncodeGeoIP(SampleIPs()[1]);
  std::string huge_code = good;  // after the good entries, one whose code claims 2^60 bytes
  // The entry's own length, 0x0c, is right: one key byte, nine length bytes and "ab" make 12. In
  // the inner length the ninth byte adds 0x10 << 56, which is 2^60. "ab" is a literal of its own
  // because a and b are hex digits and would be read into the \x10 escape.
  huge_code += std::string("\x0a\x0c\x0a") + std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x10", 9) + "ab";
  // Forty bytes with the continuation bit set run far past the ten that a 64-bit varint can take.
  std::string long_varint = "\x0a" + std::string(40, '\xff') + "\x01";

  const char* kNotFound =
      "failed to decode geodata file: GeoIP.dat, base error: country code {} not found in GeoIP.dat";
  // Cutting three bytes takes the last address byte and the prefix field from the third entry. The
  // scan meets "private" before the damage and succeeds, while a decode of the whole list fails.
  // With "xx" the scan reaches the cut and reports a missing code, so no fallback is made.
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
    bool standard_finds;  // the standard loader decodes the whole list, so any damage fails it
    bool memc_finds;
    bool warns;  // the memory-conserving loader falls back to the full decode
  } cases[] = {
      {"prefixed", prefixed, "cn", true, true, true},
      {"cut in an entry", good.substr(0, good.size() - 3), "private", false, true, false},
      {"cut, code in the cut entry", good.substr(0, good.size() - 3), "xx", false, false, false},
      {"huge entry", huge_entry, "cn", false, false, true},
      {"huge code length", huge_code, "ab", false, false, true},
      {"varint too long", long_varint, "cn", false, false, true},
      {"empty", "", "cn", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new home and a new loader, so an entry kept from an earlier case cannot
    // answer this one.
    TempHome home;
    home.Write("GeoIP.dat", c.bytes);
    testkit::LogCapture log;
    auto r = Get(GetParam())->LoadGeoIP(c.code);
    // A separate full decode of the same bytes supplies the expected error text.
    auto full = DecodeGeoIPList(Bytes(c.bytes));
    if (GetParam() == kStandardLoader) {
      ASSERT_EQ(r.has_value(), c.standard_finds);
      if (!r) {
        // When the whole list decodes, as the empty file does, the only failure left is a missing
        // code; otherwise the decoder's error comes through unwrapped.
        EXPECT_EQ(r.error().Text(), full ? fmt::format("country {} not found", c.code) : full.error().Text());
      }
      continue;
    }
    ASSERT_EQ(r.has_value(), c.memc_finds) << (r ? "" : r.error().Text());
    bool warned = false;
    for (const std::string& line : log.Lines()) {
      warned |= line == "failed to decode geoip file: GeoIP.dat, fallback to the original ReadFile method";
    }
    EXPECT_EQ(warned, c.warns);
    if (r) continue;
    if (c.warns) {
      // The full decode's error, wrapped.
      ASSERT_FALSE(full.has_value());
      EXPECT_EQ(r.error().Text(),
                "failed to decode geodata file: GeoIP.dat, base error: " + full.error().Text());
    } else {
      // The format string is chosen at run time, so fmt needs the runtime wrapper to accept it.
      EXPECT_EQ(r.error().Text(), fmt::format(fmt::runtime(kNotFound), c.code));
    }
  }
}

// On a generated pair of lists (codes repeated in other cases, entries of every size) both loaders
// give the same entry for every code asked.
TEST(Loaders, BothGiveTheSameEntries) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  // Gives a number from 0 to n - 1. n must be at least 1, since n - 1 would wrap round for zero.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<GeoIP> ips;
  std::vector<GeoSite> sites;
  std::vector<std::string> codes;
  for (int i = 0; i < 150; ++i) {
    // With 150 codes drawn from 100 numbers, at least 50 repeat an earlier number, and about a
    // third start with a capital, so duplicates that differ only in case are sure to be plentiful
    // enough to test the first-match rule.
    std::string code = "c" + std::to_string(pick(100));
    if (pick(3) == 0) code[0] = 'C';
    codes.push_back(code);
    GeoIP ip{code, {}, pick(2) == 0};
    // pick runs once, for the start value. Each range encodes to 10 bytes, so entries go from no
    // ranges to about 1190 bytes and their lengths need both one-byte and two-byte varints.
    for (size_t n = pick(120); n > 0; --n) {
      ip.cidr.push_back(V4(static_cast<uint8_t>(pick(256)), static_cast<uint8_t>(pick(256)), 0, 0,
                           static_cast<uint32_t>(8 + pick(17))));
    }
    ips.push_back(ip);
    GeoSite site{code, {}};
    for (size_t n = pick(80); n > 0; --n) {
      site.domain.push_back(
          {static_cast<Domain::Type>(pick(4)), "d" + std::to_string(pick(100000)) + ".example",
           pick(4) == 0 ? std::vector<Domain::Attribute>{{"cn", true}} : std::vector<Domain::Attribute>{}});
    }
    sites.push_back(site);
  }
  // No generated code can equal this one, as they all have a digit after the first letter.
  codes.push_back("absent");
  TempHome home;
  home.Write("GeoIP.dat", EncodeGeoIPList(ips));
  home.Write("GeoSite.dat", EncodeGeoSiteList(sites));
  auto standard = Get(kStandardLoader);
  auto memc = Get(kMemConservativeLoader);
  for (const std::string& code : codes) {
    auto a = standard->LoadGeoIP(code);
    auto b = memc->LoadGeoIP(code);
    // Only success or failure is compared, because the error texts differ by design. For a
    // repeated code the memory-conserving loader answers from its kept entries, so that path is
    // compared too.
    ASSERT_EQ(a.has_value(), b.has_value()) << code;
    if (a) {
      EXPECT_EQ(Texts(*a), Texts(*b)) << code;
    }
    auto c = standard->LoadGeoSite(code);
    auto d = memc->LoadGeoSite(code);
    ASSERT_EQ(c.has_value(), d.has_value()) << code;
    if (c) {
      EXPECT_EQ(Texts(*c), Texts(*d)) << code;
    }
  }
}

// The loader's name becomes the test's suffix; gtest takes only letters, digits and underscores
// there, which a newly added loader name must respect.
INSTANTIATE_TEST_SUITE_P(Both, Loaders, ::testing::Values(kStandardLoader, kMemConservativeLoader),
                         [](const auto& info) { return std::string(info.param); });

TEST(LoaderRegistry, NewLoaderPerCallAndUnknownName) {
  auto a = GetGeoDataLoader("standard");
  auto b = GetGeoDataLoader("standard");
  ASSERT_TRUE(a && b);
  // Separate instances matter because the memory-conserving loader keeps its entries per instance.
  EXPECT_NE(a->get(), b->get());
  auto bad = GetGeoDataLoader("fancy");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unable to locate GeoData loader fancy");

  // The registry lives as long as the process, so "fancy" stays known from here on and the
  // unknown-name check has to come first.
  RegisterGeoDataLoaderImplementationCreator("fancy", NewStandardLoader);
  EXPECT_TRUE(GetGeoDataLoader("fancy").has_value());
}

TEST(MemConservative, KeepsEntriesPerInstanceAndRefusesBytes) {
  TempHome home;
  home.Write("GeoIP.dat", EncodeGeoIPList(SampleIPs()));
  auto first = Get(kMemConservativeLoader);
  ASSERT_TRUE(first->LoadGeoIP("cn").has_value());
  // With the file gone, a further success can come only from the entries this instance has kept; a
  // new instance has to fail.
  std::filesystem::remove(home.path() + "/GeoIP.dat");
  auto again = first->LoadGeoIP("CN");  // the key is lower-cased
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Texts(*again), Texts(SampleIPs()[1].cidr));
  EXPECT_FALSE(Get(kMemConservativeLoader)->LoadGeoIP("cn").has_value());

  auto ip = first->LoadIPByBytes(Bytes(EncodeGeoIPList(SampleIPs())), "cn");
  ASSERT_FALSE(ip.has_value());
  EXPECT_EQ(ip.error().Text(), "memConservative do not support LoadIPByBytes");
  auto site = first->LoadSiteByBytes({}, "cn");
  ASSERT_FALSE(site.has_value());
  EXPECT_EQ(site.error().Text(), "memConservative do not support LoadSiteByBytes");
}

TEST(Scan, ReturnsTheEntryBytesAndSkipsOthersByPosition) {
  const std::string list = EncodeGeoSiteList(SampleSites());
  MemorySource src(Bytes(list));
  auto entry = Decode(src, "Category-Ads");
  ASSERT_TRUE(entry.has_value());
  const std::string want = EncodeGeoSite(SampleSites()[1]);
  // The result is the entry's content without its outer key and length, the form that
  // DecodeGeoSite takes.
  EXPECT_EQ(std::string(entry->begin(), entry->end()), want);
  auto missing = Decode(src, "nope");
  EXPECT_TRUE(missing.error().Is(ErrCodeNotFound));

  // An entry whose length is shorter than its code's framing still moves the scan forward.
  const std::string tight("\x0a\x00\x0a\x01x", 5);
  MemorySource t(Bytes(tight));
  EXPECT_TRUE(Decode(t, "y").error().Is(ErrInvalidGeodataFile));
}

// The wire decoder: unknown fields (every wire type, groups included) and fields of the wrong wire
// type are skipped; malformed framing and text fails.
TEST(Records, DecodeSkipsUnknownAndRejectsMalformed) {
  std::string site;
  PutBytes(site, 1, "x");
  PutKey(site, 9, 3);  // a group holding a varint and a nested group
  // Field 1 inside the group must not touch the country code, which is still "x" at the end.
  PutUint(site, 1, 5);
  PutKey(site, 2, 3);
  PutKey(site, 2, 4);
  PutKey(site, 9, 4);
  // Wire type 1 carries eight fixed bytes and wire type 5, below, carries four.
  PutKey(site, 10, 1);
  site += std::string(8, '\0');
  PutKey(site, 11, 5);
  site += std::string(4, '\0');
  PutUint(site, 2, 3);  // domain as a varint: the wrong wire type
  // A type number of 7 is kept as it came and does not fail the decode.
  Domain odd{static_cast<Domain::Type>(7), "v", {}};
  PutBytes(site, 2, EncodeDomain(odd));
  auto decoded = DecodeGeoSite(Bytes(site));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(decoded->country_code, "x");
  // A size of one shows that the varint sent as field 2 added no domain.
  ASSERT_EQ(decoded->domain.size(), 1u);
  EXPECT_EQ(static_cast<int>(decoded->domain[0].type), 7);

  std::string bad_utf8;
  // An overlong form of U+0000, which UTF-8 forbids.
  PutBytes(bad_utf8, 1, "\xc0\x80");
  std::string open_group;
  PutKey(open_group, 4, 3);
  std::string deep;
  // Each start key is one byte, so the error at offset 101 comes once the 101st key has been read.
  for (int i = 0; i < 200; ++i) PutKey(deep, 4, 3);
  std::string stray_end;
  PutKey(stray_end, 4, 4);
  std::string long_field;
  PutKey(long_field, 1, 2);
  // Key and length take one byte each, hence offset 2 in the error, with the five bytes of "short"
  // left.
  PutVarint(long_field, 100);
  long_field += "short";
  // In the overflow case nine 0xff bytes fill 63 bits, so the tenth may add only bit 63; its value
  // 2 would stand for 2^64.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"bad utf-8", bad_utf8, "proto: invalid UTF-8 in a text field at offset 1"},
      {"open group", open_group, "proto: truncated varint at offset 1"},
      {"deep groups", deep, "proto: groups nested too deep at offset 101"},
      {"stray end", stray_end, "proto: unmatched end of group at offset 1"},
      {"long field", long_field, "proto: field length 100 exceeds the 5 bytes left at offset 2"},
      {"field zero", std::string("\x00\x00", 2), "proto: invalid field number at offset 1"},
      {"wire type 7", "\x0f", "proto: invalid wire type 7 at offset 1"},
      {"varint overflow", "\x08" + std::string(9, '\xff') + "\x02",
       "proto: varint overflows 64 bits at offset 1"},
  };
  for (const Case& c : cases) {
    auto r = DecodeGeoSite(Bytes(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  // The largest value that fits: 63 bits from nine bytes and the last one from the tenth.
  EXPECT_EQ(ParseVarint(Bytes(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"))), ~uint64_t{0});
  EXPECT_EQ(ParseVarint(Bytes(std::string("\x80\x00", 2))), 0u);  // a padded zero is still a varint
  // The continuation bit promises another byte that is not there.
  EXPECT_FALSE(ParseVarint(Bytes(std::string("\x81"))).has_value());
}

}  // namespace
}  // namespace component::geodata::loader
