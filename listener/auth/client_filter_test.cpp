/*
 * Checks the address lists with IPv4, IPv6, mapped, zoned and IP-less clients, and then reads one
 * list while another thread replaces it. The lists belong to the process, so the fixture empties
 * them after each test and a test starts from empty lists.
 */
#include "listener/auth/client_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace listener::auth {
namespace {

using common::net::Addr;

// Takes literals alone, since a text that does not parse would be dereferenced unchecked.
std::vector<common::Prefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<common::Prefix> out;
  for (auto t : texts) out.push_back(*common::Prefix::Parse(t));
  return out;
}

Addr Tcp(std::string_view s) { return Addr::Tcp(*common::AddrPort::Parse(s)); }

class ClientFilter : public ::testing::Test {
 protected:
  void TearDown() override {
    SetAllowedIPs({});
    SetDisAllowedIPs({});
    SetSkipAuthPrefixes({});
  }
};

TEST_F(ClientFilter, AllowedAndDisallowedLists) {
  SetAllowedIPs(Prefixes({"0.0.0.0/0", "::/0"}));
  // Both disallowed entries also lie inside the allowed ranges, so their refusal shows that the
  // disallowed list wins.
  SetDisAllowedIPs(Prefixes({"192.168.1.100/32", "fd00::/8"}));
  struct Case {
    Addr addr;
    bool allowed;
  } cases[] = {
      {Tcp("192.168.1.100:5000"), false},
      {Tcp("[::ffff:192.168.1.100]:5000"), false},  // mapped taken as IPv4
      {Tcp("[::ffff:192.168.1.101]:5000"), true},
      {Tcp("192.168.1.101:5000"), true},
      {Tcp("[2001:db8::1]:5000"), true},
      {Tcp("[fd00::1]:5000"), false},
      {Tcp("[fe80::1%eth0]:5000"), true},
      {Addr("tcp", common::net::Socksaddr::FromFqdn("host.example", 80)), false},  // no IP
      {Addr::Custom("pipe", "garbage"), false},                                    // unreadable
      {Addr{}, false},
  };
  for (const auto& c : cases) {
    // Names the address in a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.addr.String());
    EXPECT_EQ(IsRemoteAddrDisAllowed(c.addr), c.allowed);
  }
}

TEST_F(ClientFilter, EmptyAllowedListRefusesEveryone) {
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Tcp("127.0.0.1:1")));
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Tcp("[::1]:1")));
  // Only an IPv6 prefix: an IPv4 client (mapped or not) is not in it.
  SetAllowedIPs(Prefixes({"::/0"}));
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Tcp("[::ffff:10.0.0.1]:1")));
  EXPECT_TRUE(IsRemoteAddrDisAllowed(Tcp("[::1]:1")));
}

TEST_F(ClientFilter, SkipAuthPrefixes) {
  // Before a prefix is set, not even loopback may skip authentication.
  EXPECT_FALSE(SkipAuthRemoteAddr(Tcp("127.0.0.1:1")));
  SetSkipAuthPrefixes(Prefixes({"127.0.0.0/8", "fe80::/10"}));
  struct Case {
    Addr addr;
    bool skip;
  } cases[] = {
      {Tcp("127.0.0.1:1"), true},
      {Tcp("[::ffff:127.0.0.2]:1"), true},
      {Tcp("128.0.0.1:1"), false},
      {Tcp("[::1]:1"), false},
      {Tcp("[fe80::1%lo]:1"), true},  // zone dropped
      {Addr("tcp", common::net::Socksaddr::FromFqdn("localhost", 80)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr.String());
    EXPECT_EQ(SkipAuthRemoteAddr(c.addr), c.skip);
  }
  EXPECT_EQ(SkipAuthPrefixes().size(), 2u);
}

// Readers racing a setter always see one complete list.
TEST_F(ClientFilter, ReplacedListsAreSeenWhole) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Alternates between an empty list and one of two prefixes, so a size of 1 could come only
      // from a half-replaced list.
      SetSkipAuthPrefixes(i % 2 ? Prefixes({"10.0.0.0/8", "::/0"}) : Prefixes({}));
    }
    stop = true;
  });
  // Reads until the writer has finished its 2000 replacements, checking a copy and also running a
  // lookup on the live list.
  while (!stop) {
    auto list = SkipAuthPrefixes();
    EXPECT_TRUE(list.empty() || list.size() == 2);
    (void)SkipAuthRemoteAddr(Tcp("10.1.2.3:1"));
  }
  // The thread has to be joined before it is destroyed, otherwise the program terminates.
  writer.join();
}

}  // namespace
}  // namespace listener::auth
