/*
 * Checks the readers, the shared instances and the file check against small databases that the
 * test writer builds in memory and that are then saved in a temporary home directory. Table-driven
 * cases pair a database and an address with the expected answer, covering odd records as well as
 * good ones. The instance test depends on its order of steps, since the slots it exercises belong
 * to the whole process and carry state from one step to the next.
 */
#include "component/mmdb/mmdb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "component/geodata/loader/geodat_testutil.h"
#include "component/mmdb/mmdb_testutil.h"
#include "test/kit/log_capture.h"

namespace component::mmdb {
namespace {

using geodata::loader::testutil::TempHome;
using testutil::Value;
using testutil::Writer;
using Codes = std::vector<std::string>;

// Each IPv4 network is inserted as a /24, so one tree can hold a different record shape under each
// of them.
const std::vector<uint8_t> kNet1{1, 0, 1, 0}, kNet2{1, 0, 2, 0}, kNet3{1, 0, 3, 0}, kNet4{1, 0, 4, 0},
    kNet5{1, 0, 5, 0}, kNet6{1, 0, 6, 0};
const std::vector<uint8_t> kV6{0x24, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

std::vector<uint8_t> Host(std::vector<uint8_t> net, uint8_t last) {
  net.back() = last;
  return net;
}

// Writes the same file name each time. The error text is evaluated only when the expectation
// fails, so error() is not called on a success; the caller must check for null.
std::shared_ptr<const IPReader> OpenIP(const TempHome& home, const Writer& w) {
  auto r = IPReader::Open(home.Write("Country.mmdb", w.Bytes()));
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : nullptr;
}

TEST(IPReader, EachLayoutAnswersItsOwnWay) {
  TempHome home;
  Writer maxmind("GeoLite2-Country");
  maxmind.Insert(kNet1, 24, Value::Map({{"country", Value::Map({{"iso_code", Value::Str("CN")}})}}));
  maxmind.Insert(kNet2, 24, Value::Map({{"country", Value::Map({{"iso_code", Value::Str("")}})}}));
  maxmind.Insert(kNet3, 24, Value::Map({{"country", Value::Str("CN")}}));
  // Twenty bits cover the first two bytes and the upper half of the third, which makes this
  // 2408:8000::/20.
  maxmind.Insert(kV6, 20, Value::Map({{"country", Value::Map({{"iso_code", Value::Str("HK")}})}}));
  Writer sing(kSingGeoIPType);
  sing.Insert(kNet1, 24, Value::Str("CN"));
  sing.Insert(kNet2, 24, Value::Str(""));
  sing.Insert(kNet3, 24, Value::Map({{"x", Value::Str("CN")}}));
  Writer quorv(kQuorvGeoIPType);
  quorv.Insert(kNet1, 24, Value::Str("CN"));
  quorv.Insert(kNet2, 24, Value::Str(""));
  quorv.Insert(kNet3, 24, Value::Array({Value::Str("CN"), Value::Str("hk")}));
  // The number and the map stand between two texts to show that skipping goes on to the later
  // elements instead of ending the list.
  quorv.Insert(kNet4, 24, Value::Array({Value::Str("CN"), Value::U32(7), Value::Map({}), Value::Str("MO")}));
  quorv.Insert(kNet5, 24, Value::Map({{"a", Value::Str("b")}}));
  quorv.Insert(kNet6, 24, Value::Array({}));

  struct Case {
    const Writer* db;
    IPLayout layout;
    std::vector<uint8_t> ip;
    Codes want;
  } cases[] = {
      {&maxmind, IPLayout::MaxMind, Host(kNet1, 9), {"cn"}},
      {&maxmind, IPLayout::MaxMind, Host(kNet2, 9), {}},
      {&maxmind, IPLayout::MaxMind, Host(kNet3, 9), {}},  // country is no map
      {&maxmind, IPLayout::MaxMind, {8, 8, 8, 8}, {}},
      {&maxmind, IPLayout::MaxMind, Host(kV6, 0x99), {"hk"}},
      {&maxmind, IPLayout::MaxMind, {1, 0, 1}, {}},  // neither 4 nor 16 bytes
      {&sing, IPLayout::Sing, Host(kNet1, 1), {"CN"}},
      {&sing, IPLayout::Sing, Host(kNet2, 1), {}},
      {&sing, IPLayout::Sing, Host(kNet3, 1), {}},
      {&quorv, IPLayout::Quorv, Host(kNet1, 1), {"CN"}},
      {&quorv, IPLayout::Quorv, Host(kNet2, 1), {""}},  // one text is the answer even when empty
      {&quorv, IPLayout::Quorv, Host(kNet3, 1), {"CN", "hk"}},
      {&quorv, IPLayout::Quorv, Host(kNet4, 1), {"CN", "MO"}},  // elements other than texts are skipped
      {&quorv, IPLayout::Quorv, Host(kNet5, 1), {}},
      {&quorv, IPLayout::Quorv, Host(kNet6, 1), {}},
      {&quorv, IPLayout::Quorv, {9, 9, 9, 9}, {}},
  };
  for (const Case& c : cases) {
    // Local to the loop body, so this reader is released before the next round writes the same
    // file name again.
    auto reader = OpenIP(home, *c.db);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Layout(), c.layout);
    EXPECT_EQ(reader->LookupCode(c.ip), c.want) << static_cast<int>(c.layout) << " " << int(c.ip.back());
  }

  // An IPv4 tree starts at the first address bit, without the 96 leading zero bits that the
  // default writer puts in front of IPv4 networks.
  Writer v4_only("GeoLite2-Country", 4);
  v4_only.Insert(kNet1, 24, Value::Map({{"country", Value::Map({{"iso_code", Value::Str("JP")}})}}));
  auto reader = OpenIP(home, v4_only);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->LookupCode(Host(kNet1, 5)), Codes{"jp"});
  EXPECT_EQ(reader->LookupCode(kV6), Codes{});  // an IPv6 address in an IPv4 tree
}

TEST(ASNReader, EachTypeAnswersItsOwnWay) {
  TempHome home;
  // Both types share one record layout, so the same records are written under either name.
  auto geolite = [](std::string_view type) {
    Writer w(type);
    w.Insert(kNet1, 24,
             Value::Map({{"autonomous_system_number", Value::U32(13335)},
                         {"autonomous_system_organization", Value::Str("Example Net")}}));
    // A narrower integer type and no organisation: the number must still be read and the name must
    // come out empty.
    w.Insert(kNet2, 24, Value::Map({{"autonomous_system_number", Value::U16(7)}}));
    w.Insert(kNet3, 24, Value::Map({{"autonomous_system_number", Value::Str("13335")}}));
    return w;
  };
  Writer ipinfo(kIPInfoASNType);
  ipinfo.Insert(kNet1, 24, Value::Map({{"asn", Value::Str("AS13335")}, {"name", Value::Str("Example Net")}}));
  // "A" is shorter than the prefix to be cut, so the number comes out empty while the name is
  // kept.
  ipinfo.Insert(kNet2, 24, Value::Map({{"asn", Value::Str("A")}, {"name", Value::Str("Short")}}));
  Writer other("Something-Else");
  other.Insert(kNet1, 24, Value::Map({{"asn", Value::Str("AS1")}}));

  using Answer = std::pair<std::string, std::string>;
  // Named variables because the cases below store pointers to them; a temporary would be gone by
  // the time the loop runs.
  const Writer lite = geolite(kGeoLite2ASNType);
  const Writer dbip = geolite(kDBIPASNType);
  struct Case {
    const Writer* db;
    std::vector<uint8_t> ip;
    Answer want;
  } cases[] = {
      {&lite, Host(kNet1, 1), {"13335", "Example Net"}},
      {&lite, Host(kNet2, 1), {"7", ""}},
      {&lite, Host(kNet3, 1), {"0", ""}},  // a number stored as text is no number
      {&lite, {8, 8, 8, 8}, {"0", ""}},
      {&dbip, Host(kNet1, 1), {"13335", "Example Net"}},
      {&ipinfo, Host(kNet1, 1), {"13335", "Example Net"}},
      {&ipinfo, Host(kNet2, 1), {"", "Short"}},
      {&ipinfo, {8, 8, 8, 8}, {"", ""}},
  };
  for (const Case& c : cases) {
    auto r = ASNReader::Open(home.Write("ASN.mmdb", c.db->Bytes()));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->LookupASN(c.ip), c.want) << (*r)->DatabaseType() << " " << int(c.ip[2]);
  }

  auto r = ASNReader::Open(home.Write("ASN.mmdb", other.Bytes()));
  ASSERT_TRUE(r.has_value());
  testkit::LogCapture log;
  EXPECT_EQ((*r)->LookupASN(Host(kNet1, 1)), Answer("", ""));
  EXPECT_EQ((*r)->LookupASN(Host(kNet1, 2)), Answer("", ""));
  size_t warnings = 0;
  // Each exact match adds one. Two lookups must give two warnings, as the warning is repeated for
  // every lookup.
  for (const auto& line : log.Lines()) warnings += line == "Unsupported ASN type: Something-Else";
  EXPECT_EQ(warnings, 2u);
}

// A database that cannot be opened is an error the caller sees and logs; the next call tries again,
// and a reload opens the file anew while readers handed out stay usable.
TEST(Instances, FailedOpenIsRetriedAndReloadReopens) {
  TempHome home;
  // Empties both slots first: a reader left by another test in the same process would be returned
  // without looking at this home directory.
  ReloadIP();
  ReloadASN();
  Writer w("GeoLite2-Country");
  w.Insert(kNet1, 24, Value::Map({{"country", Value::Map({{"iso_code", Value::Str("CN")}})}}));
  const std::string good = w.Bytes();

  {
    testkit::LogCapture log;
    auto missing = IPInstance();
    ASSERT_FALSE(missing.has_value());
    auto lines = log.Lines();
    // One line before the open and one after its failure, with nothing else logged in between.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Load MMDB file: " + home.path() + "/geoip.quorvdb");
    EXPECT_EQ(lines[1], "Can't load MMDB: " + missing.error().Text());
  }
  home.Write("Country.mmdb", good.substr(0, good.size() / 2));  // cut short: no metadata
  // This second failure must also leave the slot empty, or the whole file written next would not
  // be picked up.
  EXPECT_FALSE(IPInstance().has_value());
  home.Write("Country.mmdb", good);
  // Concurrent first callers share one opening.
  std::vector<const IPReader*> seen(8);
  {
    // The threads join when this vector is destroyed at the end of the block, so all results are
    // in before they are compared. Each thread writes only its own element.
    std::vector<std::jthread> threads;
    // A failed open is stored as null, which then fails the comparison below instead of being
    // dereferenced.
    for (auto& s : seen) threads.emplace_back([&s] { s = IPInstance().value_or(nullptr).get(); });
  }
  auto first = IPInstance();
  ASSERT_TRUE(first.has_value());
  for (const IPReader* s : seen) EXPECT_EQ(s, first->get());
  ReloadIP();
  // With the file gone, a success on the next call could only come from a reader still held in the
  // slot.
  std::filesystem::remove(home.path() + "/Country.mmdb");
  EXPECT_FALSE(IPInstance().has_value());
  EXPECT_EQ((*first)->LookupCode(Host(kNet1, 1)), Codes{"cn"});  // still usable

  // No ASN file exists yet. The later success, with no reload in between, shows that the failure
  // was not kept.
  EXPECT_FALSE(ASNInstance().has_value());
  Writer asn(kGeoLite2ASNType);
  asn.Insert(kNet1, 24, Value::Map({{"autonomous_system_number", Value::U32(1)}}));
  home.Write("ASN.mmdb", asn.Bytes());
  auto a = ASNInstance();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->LookupASN(Host(kNet1, 1)).first, "1");
  // Leaves no reader of this temporary directory behind for tests that run later in the process.
  ReloadIP();
  ReloadASN();
}

TEST(Verify, OnlyWholeDatabases) {
  TempHome home;
  Writer w("GeoLite2-Country");
  // A bare text fits no MaxMind country record, yet the file passes, since only the opening is
  // checked and not the layout.
  w.Insert(kNet1, 24, Value::Str("x"));
  const std::string good = w.Bytes();
  EXPECT_TRUE(Verify(home.Write("good.mmdb", good)));
  EXPECT_FALSE(Verify(home.path() + "/absent.mmdb"));
  EXPECT_FALSE(Verify(home.Write("empty.mmdb", "")));
  // The last 20 bytes hold the 14-byte record_size pair and part of the node_count pair, so the
  // metadata is found but breaks off.
  EXPECT_FALSE(Verify(home.Write("cut.mmdb", good.substr(0, good.size() - 20))));
  EXPECT_FALSE(Verify(home.Write("text.mmdb", "<html>not found</html>")));
  std::string bad_record = good;  // a record size of 25 bits
  const size_t at = bad_record.rfind("record_size");
  // Past the 11 letters of the key comes one control byte, then the value: 0x18 is 24. Checking it
  // first makes sure the right byte is changed.
  ASSERT_EQ(bad_record[at + 11 + 1], '\x18');
  bad_record[at + 11 + 1] = '\x19';
  EXPECT_FALSE(Verify(home.Write("record.mmdb", bad_record)));
}

}  // namespace
}  // namespace component::mmdb
