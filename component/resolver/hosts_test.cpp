/*
 * Tests the static host tables in three layers: values built from texts, a configured table
 * searched by name, and a hosts file read through a cache. The table tests fill a Hosts object and
 * follow aliases from key to key until addresses or a dead end are reached. The cache tests hand
 * in their own clock, so time moves without sleeping. The last test joins both layers through the
 * process-wide system hosts path and switches, which it sets back at its end.
 */
#include "component/resolver/hosts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test/kit/testdata.h"

namespace component::resolver {
namespace {

using common::IP;
using Strings = std::vector<std::string>;

// Dereferences the parse result unchecked, so pass only literals that parse.
IP Ip(std::string_view s) { return *IP::Parse(s); }

std::string Fixture(const char* name) { return testkit::TestDataPath(name); }

TEST(HostValue, Construction) {
  auto mapped = NewHostValue({"::ffff:10.1.2.3"});
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->IPs, std::vector<IP>{Ip("10.1.2.3")});
  EXPECT_FALSE(mapped->IsDomain);

  // Dots at either end are dropped, so both spellings store the same alias target.
  for (const char* text : {"example.com", ".example.com."}) {
    auto alias = NewHostValue({text});
    ASSERT_TRUE(alias.has_value()) << text;
    EXPECT_TRUE(alias->IsDomain);
    EXPECT_EQ(alias->Domain, "example.com");
  }

  struct Bad {
    Strings value;
    const char* text;  // empty: the address parser's own text
  } bad[] = {{{"localhost"}, "invalid domain"}, {{}, "value is empty"}, {{"10.0.0.1", "example.com"}, ""}};
  // A lone name without a dot is no alias, an empty list is no value, and in a list of several the
  // second entry has to be an address too.
  for (const auto& b : bad) {
    auto v = NewHostValue(b.value);
    ASSERT_FALSE(v.has_value());
    if (*b.text) {
      EXPECT_EQ(v.error().Text(), b.text);
    }
  }
  EXPECT_EQ(NewHostValueByIPs({}).error().Text(), "ip list is empty");

  auto two = NewHostValue({"10.0.0.1", "2001:db8::1"});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->IPs.size(), 2u);
  auto pick = two->RandIP();
  ASSERT_TRUE(pick.has_value());
  // The choice is random, so the test can only ask that it is one of the two.
  EXPECT_TRUE(*pick == two->IPs[0] || *pick == two->IPs[1]);
  EXPECT_EQ(NewHostValue({"example.com"})->RandIP().error().Text(), "value type is error");
}

// Values are dereferenced unchecked and must be valid; a refused key is reported with its name,
// and the remaining entries are still inserted.
Hosts Table(std::initializer_list<std::pair<const char*, Strings>> entries) {
  Hosts h;
  for (const auto& [k, v] : entries) EXPECT_TRUE(h.Insert(k, *NewHostValue(v)).has_value()) << k;
  return h;
}

TEST(Hosts, SearchFollowsAliases) {
  // Holds three kinds of loop: a name aliased to itself, a pair aliased to each other, and a
  // wildcard whose target matches the same wildcard. An address search has to end on each of them
  // without a value.
  Hosts h = Table({{"a.example", {"b.example"}},
                   {"b.example", {"10.0.0.1"}},
                   {"dangling.example", {"c.example"}},
                   {"self.example", {"self.example"}},
                   {"ping.example", {"pong.example"}},
                   {"pong.example", {"ping.example"}},
                   {"*.loop.example", {"x.loop.example"}},
                   {"+.wild.example", {"10.0.0.2"}},
                   {"*.star.example", {"10.0.0.3"}},
                   {".sub.example", {"10.0.0.4"}}});
  struct Case {
    const char* name;
    bool domain;
    bool found;        // a value came back
    bool ok;           // of the kind asked for
    const char* what;  // alias target or first address
  } cases[] = {
      {"a.example", false, true, true, "10.0.0.1"},
      {"A.Example", false, true, true, "10.0.0.1"},
      {"a.example", true, true, true, "b.example"},
      {"b.example", true, true, false, "10.0.0.1"},
      {"dangling.example", false, true, false, "c.example"},
      {"self.example", false, false, false, ""},
      {"ping.example", false, false, false, ""},
      {"ping.example", true, true, true, "pong.example"},
      {"y.loop.example", false, false, false, ""},
      {"wild.example", false, true, true, "10.0.0.2"},
      {"deep.down.wild.example", false, true, true, "10.0.0.2"},
      {"one.star.example", false, true, true, "10.0.0.3"},
      {"two.one.star.example", false, false, false, ""},
      {"star.example", false, false, false, ""},
      {"sub.example", false, false, false, ""},
      {"x.sub.example", false, true, true, "10.0.0.4"},
      {"b.example.", false, false, false, ""},
      {"", false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto [v, ok] = h.Search(c.name, c.domain);
    SCOPED_TRACE(std::string(c.name) + (c.domain ? " alias" : " addresses"));
    EXPECT_EQ(v.has_value(), c.found);
    EXPECT_EQ(ok, c.ok);
    if (v && *c.what) {
      EXPECT_EQ(v->IsDomain ? v->Domain : v->IPs.at(0).String(), c.what);
    }
  }
}

TEST(StaticHosts, ParsesTheFile) {
  StaticHostsCache cache(Fixture("hosts"));
  // HOST2 and host.example share one canonical name, given with a final dot; case and a final dot
  // in the looked-up name make no difference.
  struct Case {
    const char* host;
    Strings addrs;
    const char* canonical;
  } cases[] = {
      {"host.example", {"10.0.0.5"}, "host.example."},
      {"HOST2", {"10.0.0.5"}, "host.example."},
      {"Host.Example.", {"10.0.0.5"}, "host.example."},
      {"dup.example", {"10.0.0.7", "10.0.0.8"}, "dup.example."},
      {"zoned.example", {"fe80::1%eth0"}, "zoned.example."},
      {"last.example", {"10.0.0.9"}, "last.example."},  // no final line feed
      {"bad.example", {}, ""},
      {"10.0.0.6", {}, ""},
      {"nowhere.example", {}, ""},
  };
  for (const auto& c : cases) {
    auto [addrs, cname] = cache.Lookup(c.host);
    EXPECT_EQ(addrs, c.addrs) << c.host;
    EXPECT_EQ(cname, c.canonical) << c.host;
  }
}

class TempFile {
 public:
  // mkstemp replaces the X's in place, so the template must be a writable array; it also creates
  // the file, and only the name is kept.
  TempFile() {
    char tmpl[] = "/tmp/korvex_hosts_XXXXXX";
    int fd = mkstemp(tmpl);
    ::close(fd);
    path_ = tmpl;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  // The temporary stream is destroyed at the end of the statement, which flushes it, so a lookup
  // after Write sees the whole text.
  void Write(const std::string& text) const {
    std::ofstream(path_, std::ios::trunc | std::ios::binary) << text;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(StaticHosts, RereadsOnChangeAtMostEveryFiveSeconds) {
  TempFile file;
  file.Write("10.0.0.1 one.example\n");
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock lambda holds `now` by reference: each addition below moves the cache's time.
  StaticHostsCache cache(file.Path(), [&] { return now; });

  EXPECT_EQ(cache.Lookup("one.example").first, Strings{"10.0.0.1"});
  EXPECT_EQ(cache.Reads(), 1);
  // The text grows from 21 to 33 bytes, so the change shows in the size even if both writes get
  // the same file time.
  file.Write("10.0.0.2 one.example two.example\n");
  now += std::chrono::seconds(4);
  EXPECT_EQ(cache.Lookup("one.example").first, Strings{"10.0.0.1"});  // not looked at yet
  EXPECT_EQ(cache.Reads(), 1);
  // Exactly five seconds after the first read, so the limit itself already counts as due.
  now += std::chrono::seconds(1);
  EXPECT_EQ(cache.Lookup("two.example").first, Strings{"10.0.0.2"});
  EXPECT_EQ(cache.Reads(), 2);
  // Unchanged after another 5 seconds: only its time and size are read.
  now += std::chrono::seconds(6);
  EXPECT_EQ(cache.Lookup("two.example").first, Strings{"10.0.0.2"});
  EXPECT_EQ(cache.Reads(), 2);

  // An empty or missing file is looked at on every lookup.
  file.Write("");
  now += std::chrono::seconds(6);
  EXPECT_TRUE(cache.Lookup("two.example").first.empty());
  file.Write("10.0.0.3 three.example\n");
  // The clock has not moved since the empty read; the new text is found only because an empty
  // result does not start the five-second wait.
  EXPECT_EQ(cache.Lookup("three.example").first, Strings{"10.0.0.3"});
}

TEST(StaticHosts, OverlongLineEndsReading) {
  TempFile file;
  for (size_t len : {size_t{65535}, size_t{65536}}) {
    // The address and space take 9 bytes, so len - 9 letters make a line of exactly len bytes
    // before its line feed.
    file.Write("10.0.0.1 before.example\n10.0.0.9 " + std::string(len - 9, 'x') +
               "\n10.0.0.2 after.example\n");
    // A new cache in each round has nothing stored, so its first lookup reads the file just
    // written.
    StaticHostsCache cache(file.Path());
    EXPECT_EQ(cache.Lookup("before.example").first, Strings{"10.0.0.1"});
    // A line of 65535 bytes still fits the 64 KiB buffer with its line feed; one more does not.
    EXPECT_EQ(cache.Lookup("after.example").first.empty(), len == 65536) << len;
  }
  StaticHostsCache missing("/nonexistent/korvex/hosts");
  EXPECT_TRUE(missing.Lookup("localhost").first.empty());
}

TEST(Hosts, FallsBackToSystemHosts) {
  SetSystemHostsPath(Fixture("hosts"));
  Hosts h = Table({{"configured.example", {"10.9.9.9"}}});
  UseSystemHosts.store(true);
  auto [v, ok] = h.Search("host.example", false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(v->IPs, std::vector<IP>{Ip("10.0.0.5")});
  // A trailing dot misses the configured table but not the system file.
  EXPECT_TRUE(h.Search("host.example.", false).second);
  // Shows that the final dot is not stripped for the configured table, since this name would be
  // found without it.
  EXPECT_FALSE(h.Search("configured.example.", false).second);
  // The file supplies addresses, so a search for an alias is not satisfied by it.
  EXPECT_FALSE(h.Search("host.example", true).second);

  // Both switches are on here, and the disabling one wins.
  DisableSystemHosts.store(true);
  EXPECT_FALSE(h.Search("host.example", false).second);
  DisableSystemHosts.store(false);
  UseSystemHosts.store(false);
  EXPECT_FALSE(h.Search("host.example", false).second);
  SetSystemHostsPath("/etc/hosts");
}

}  // namespace
}  // namespace component::resolver
