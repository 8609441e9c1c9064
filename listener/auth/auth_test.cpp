/*
 * Tests the password table, the separation of the stores and the admission decision. The admission
 * fixture fills the three process-wide address lists before a test and empties them afterwards,
 * because other tests in the same process read the same lists.
 */
#include "listener/auth/auth.h"

#include <gtest/gtest.h>

#include "listener/auth/client_filter.h"

namespace listener::auth {
namespace {

using common::net::Addr;

// Dereferences the parse result unchecked, so it is meant for valid literals.
Addr Tcp(std::string_view s) { return Addr::Tcp(*common::AddrPort::Parse(s)); }
common::Prefix P(std::string_view s) { return *common::Prefix::Parse(s); }

TEST(Authenticator, VerifiesExactPairsAndLaterPasswordWins) {
  EXPECT_EQ(NewAuthenticator({}), nullptr);
  // "alice" appears twice: the name list keeps both entries in order, while the password table
  // keeps "two". "bob" has an empty password, which must match an empty one and nothing else.
  auto a = NewAuthenticator({{"alice", "one"}, {"bob", ""}, {"alice", "two"}});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
  struct Case {
    std::string user, pass;
    bool ok;
  } cases[] = {
      {"alice", "two", true},   {"alice", "one", false}, {"Alice", "two", false}, {"alice", "tw", false},
      {"alice", "twoo", false}, {"bob", "", true},       {"bob", "x", false},     {"carol", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a->Verify(c.user, c.pass), c.ok) << c.user << ":" << c.pass;
  EXPECT_TRUE(transport::socks5::AlwaysValid().Verify("", ""));
  EXPECT_TRUE(transport::socks5::AlwaysValid().Users().empty());
}

TEST(AuthStore, NilStoreIgnoresSetAndStoresAreSeparate) {
  auto a = NewAuthenticator({{"u", "p"}});
  NilAuthStore()->SetAuthenticator(a);
  EXPECT_EQ(NilAuthStore()->Authenticator(), nullptr);
  auto own = NewAuthStore(a);
  EXPECT_EQ(own->Authenticator(), a);
  // Holds as long as no earlier test in the process has set the default store; setting `own` must
  // not have changed it.
  EXPECT_EQ(DefaultAuthStore()->Authenticator(), nullptr);
}

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    listener::auth::SetAllowedIPs({P("127.0.0.0/8")});
    listener::auth::SetDisAllowedIPs({P("127.0.0.9/32")});
    listener::auth::SetSkipAuthPrefixes({P("127.0.0.2/32"), P("10.0.0.0/8")});
  }
  void TearDown() override {
    listener::auth::SetAllowedIPs({});
    listener::auth::SetDisAllowedIPs({});
    listener::auth::SetSkipAuthPrefixes({});
  }
};

TEST_F(Admission, LanListsFirstThenSkipAuthOnlyForDefaultListeners) {
  auto own = NewAuthStore(NewAuthenticator({{"u", "p"}}));
  const auto& def = DefaultAuthStore();
  // Stores are compared by pointer, so a row expects one particular store and not merely one with
  // equal users.
  struct Case {
    const char* remote;
    AuthStorePtr store;
    bool default_listener;
    AuthStorePtr want;
  } cases[] = {
      {"127.0.0.1:1", own, true, own},
      {"[::ffff:127.0.0.1]:1", own, true, own},  // mapped taken as IPv4
      {"127.0.0.9:1", own, true, nullptr},       // disallowed
      {"10.0.0.1:1", own, true, nullptr},        // skip-auth but outside the allowed list
      {"127.0.0.2:1", own, true, NilAuthStore()},
      {"127.0.0.2:1", def, false, NilAuthStore()},  // named listener sharing the default store
      {"10.0.0.1:1", own, false, own},              // named listener with its own users: no lists
      {"127.0.0.2:1", own, false, own},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Admit(Tcp(c.remote), c.store, c.default_listener), c.want) << c.remote;
  // A default-constructed address gives the lists nothing to match, so the client is refused
  // although it has a store.
  EXPECT_EQ(Admit(Addr(), own, true), nullptr);  // no IP
}

}  // namespace
}  // namespace listener::auth
